#!/bin/sh
# Builds the C example twice, as a user of an installed libdevesk would:
# with pkg-config into OUT/example-pkg-config, with CMake's find_package
# into OUT/example-cmake.  With PREFIX, only that prefix's devesk.pc and
# CMake package are looked at; without, the system's.  CC and CFLAGS, when
# set, are the compiler and the extra flags (a sanitized libdevesk needs
# its callers built with the same sanitizers).
#   [CC=... CFLAGS=...] build_example.sh SOURCE_DIR OUT [PREFIX LIBDIR]
set -eu
source="$1"
out="$2"
cc="${CC:-cc}"
extra_flags="${CFLAGS:-}"
if [ $# -ge 4 ]; then
  PKG_CONFIG_LIBDIR="$3/$4/pkgconfig"
  export PKG_CONFIG_LIBDIR
  prefix_path="-DCMAKE_PREFIX_PATH=$3"
else
  prefix_path="-UCMAKE_PREFIX_PATH"
fi
pkg-config --exists --print-errors devesk
flags="$(pkg-config --cflags --libs devesk)"
# shellcheck disable=SC2086 # the flags are words
"$cc" -std=c11 -Wall -Wextra -Werror -pedantic $extra_flags -o "$out/example-pkg-config" \
  "$source/examples/devesk_example.c" $flags

cmake -S "$source/examples" -B "$out/example-cmake-build" "$prefix_path" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="-Wall -Wextra -Werror $extra_flags" >/dev/null
cmake --build "$out/example-cmake-build" >/dev/null
cp "$out/example-cmake-build/devesk_example" "$out/example-cmake"
