#!/usr/bin/env bash
# Builds the Debian package: a Release build for the /usr prefix (so that
# the library goes to the multiarch directory, lib/<triplet>, as Debian's
# own packages have it), then CPack.  Prints the .deb's path.
#   scripts/package.sh            (PACKAGE_BUILD_DIR, default build-package)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PACKAGE_BUILD_DIR:-$root/build-package}"
"$root/scripts/setup-deps.sh" build package
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" >&2
# The file name carries the version and the architecture.
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
ls "$build"/*.deb
