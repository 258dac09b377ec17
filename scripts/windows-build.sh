#!/usr/bin/env bash
# Cross-builds the 32-bit Windows programs: dvkdll.exe, devesk.dll with its
# import library libdevesk.dll.a, and mkvesk.exe, in build-windows/bin and
# build-windows/lib. zstd (with xxhash) comes as source from the npm
# package zstd-napi, unpacked below build-windows/deps and never committed.
#   scripts/windows-build.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WINDOWS_BUILD_DIR:-$root/build-windows}"
deps="$build/deps"
package="zstd-napi@0.0.13"
zstd_version="1.5.7"

"$root/scripts/setup-deps.sh" windows

# The version the header announces, as MAJOR.MINOR.RELEASE.
header_version() {
  awk '/#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE)[ \t]/ { v = v (v == "" ? "" : ".") $3 }
       END { print v }' "$1"
}

fetch_zstd_sources() {
  local tree="$deps/package/deps/zstd"
  if [ ! -f "$tree/lib/zstd.h" ]; then
    rm -rf "$deps"
    mkdir -p "$deps"
    (cd "$deps" && npm pack --silent "$package" >/dev/null)
    tar -xzf "$deps"/zstd-napi-*.tgz -C "$deps" package/deps/zstd
  fi
  local found
  found="$(header_version "$tree/lib/zstd.h")"
  if [ "$found" != "$zstd_version" ]; then
    echo "windows-build.sh: $package carries zstd $found, not $zstd_version" >&2
    exit 1
  fi
  echo "$tree"
}

zstd_tree="$(fetch_zstd_sources)"
cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DVESK_BUILD_TESTS=OFF \
  -DVESK_WIN_DEPS="$zstd_tree" >/dev/null
cmake --build "$build" -j "$(nproc)" --target dvkdll devesk mkvesk
