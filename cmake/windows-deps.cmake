# Static zstd and xxhash, as vesk_zstd and vesk_xxhash, built from zstd's
# own source tree given as -DVESK_WIN_DEPS=<tree with lib/zstd.h>
# (scripts/windows-build.sh fetches and checks it). The Windows build links
# them; the Windows tests build one Linux mkvesk on the same zstd.
include_guard(GLOBAL)

set(zstd_lib "${VESK_WIN_DEPS}/lib")
if(NOT VESK_WIN_DEPS OR NOT EXISTS "${zstd_lib}/zstd.h")
  message(FATAL_ERROR "VESK_WIN_DEPS must name a zstd source tree (scripts/windows-build.sh sets it)")
endif()

# Decompression for the engine, compression for mkvesk; one library, since
# the linker keeps only what each program calls. Worker threads as in
# Debian's build, so that mkvesk writes the same bytes on both systems.
file(GLOB zstd_sources "${zstd_lib}/common/*.c" "${zstd_lib}/compress/*.c" "${zstd_lib}/decompress/*.c")
add_library(vesk_zstd STATIC ${zstd_sources})
target_include_directories(vesk_zstd SYSTEM PUBLIC "${zstd_lib}")
target_compile_definitions(vesk_zstd PRIVATE ZSTD_MULTITHREAD ZSTD_DISABLE_ASM)
target_compile_options(vesk_zstd PRIVATE -O3)

# zstd ships xxhash's full header but, for its own use, cuts XXH3 out and
# renames every symbol; the format's checksum is XXH3, so the build takes a
# copy without those two local settings.
file(READ "${zstd_lib}/common/xxhash.h" xxhash_header)
set(zstd_settings
    "#ifndef XXH_NO_XXH3\n# define XXH_NO_XXH3\n#endif\n"
    "#ifndef XXH_NAMESPACE\n# define XXH_NAMESPACE ZSTD_\n#endif\n")
foreach(setting IN LISTS zstd_settings)
  string(FIND "${xxhash_header}" "${setting}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "xxhash.h in ${zstd_lib}/common no longer has zstd's local settings")
  endif()
  string(REPLACE "${setting}" "" xxhash_header "${xxhash_header}")
endforeach()
set(xxhash_dir "${CMAKE_BINARY_DIR}/xxhash")
file(WRITE "${xxhash_dir}/xxhash.h.new" "${xxhash_header}")
file(COPY_FILE "${xxhash_dir}/xxhash.h.new" "${xxhash_dir}/xxhash.h" ONLY_IF_DIFFERENT)
add_library(vesk_xxhash STATIC "${CMAKE_CURRENT_LIST_DIR}/xxhash.c")
target_include_directories(vesk_xxhash SYSTEM PUBLIC "${xxhash_dir}")
target_compile_options(vesk_xxhash PRIVATE -O3)
