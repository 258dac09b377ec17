# zstd and xxhash as the targets vesk::zstd and vesk::xxhash: Debian's
# packages through pkg-config, or, in the Windows cross build (Debian has no
# MinGW build of either), static libraries from the sources in VESK_WIN_DEPS.
# Included by each directory that links them.
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows-deps.cmake)
  if(NOT TARGET vesk::zstd)
    add_library(vesk::zstd ALIAS vesk_zstd)
    add_library(vesk::xxhash ALIAS vesk_xxhash)
  endif()
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
  pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
  add_library(vesk::zstd ALIAS PkgConfig::ZSTD)
  add_library(vesk::xxhash ALIAS PkgConfig::XXHASH)
  # Debian's x86 build of xxhash also has XXH3 entry points that pick the
  # widest vector unit at run time: with AVX2 the checksum runs about
  # 2.7 times as fast, and the caller's thread checks every byte read.
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LIBRARIES PkgConfig::XXHASH)
  check_cxx_source_compiles(
    "#include <xxh_x86dispatch.h>\nint main() { return int(XXH3_64bits_dispatch(nullptr, 0)); }"
    VESK_XXH3_DISPATCH)
  unset(CMAKE_REQUIRED_LIBRARIES)
endif()
