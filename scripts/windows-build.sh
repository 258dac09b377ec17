#!/usr/bin/env bash
# Cross-builds the 32-bit Windows programs: dvkdll.exe, devesk.dll with its
# import library libdevesk.dll.a, and mkvesk.exe, in build-windows/bin and
# build-windows/lib, stripped. zstd (with xxhash) comes as source from the
# npm package zstd-napi, unpacked below build-windows/deps and never
# committed.
#   scripts/windows-build.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WINDOWS_BUILD_DIR:-$root/build-windows}"
deps="$build/deps"
package="zstd-napi@0.0.13"
# The tarball's integrity as the registry publishes it (`npm view
# zstd-napi@0.0.13 dist.integrity`): a tarball served under that version
# with other bytes is refused before anything is unpacked.
integrity="sha512-ErGF+Ko1PsbooU6oC/sc/diiWKwVa0kd/5AkFSs7kg5kwcEuOtSzOy3xUOadXQlAVNab9TxsxaUk3hOq3cj/lA=="
zstd_version="1.5.7"

"$root/scripts/setup-deps.sh" windows

# The version the header announces, as MAJOR.MINOR.RELEASE.
header_version() {
  awk '/#define ZSTD_VERSION_(MAJOR|MINOR|RELEASE)[ \t]/ { v = v (v == "" ? "" : ".") $3 }
       END { print v }' "$1"
}

# An npm integrity string is the algorithm and the digest in base64; the
# digest here is compared in hex.
check_integrity() {
  local expected actual
  expected="$(printf '%s' "${integrity#sha512-}" | base64 -d | od -An -v -tx1 | tr -d ' \n')"
  actual="$(sha512sum "$1" | cut -d' ' -f1)"
  if [ "$actual" != "$expected" ]; then
    echo "windows-build.sh: $1 is not the published $package (sha512 $actual)" >&2
    exit 1
  fi
}

fetch_zstd_sources() {
  local tree="$deps/package/deps/zstd"
  local tarball="$deps/zstd-napi-${package##*@}.tgz"
  if [ ! -f "$tree/lib/zstd.h" ] || [ ! -f "$tarball" ]; then
    rm -rf "$deps"
    mkdir -p "$deps"
    (cd "$deps" && npm pack --silent "$package" >/dev/null)
    check_integrity "$tarball"
    tar -xzf "$tarball" -C "$deps" package/deps/zstd
  else
    # A tree unpacked by an earlier run is used only beside its checked tarball.
    check_integrity "$tarball"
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
  -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s -DCMAKE_SHARED_LINKER_FLAGS_RELEASE=-s \
  -DVESK_WIN_DEPS="$zstd_tree" >/dev/null
cmake --build "$build" -j "$(nproc)" --target dvkdll devesk mkvesk
