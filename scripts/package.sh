#!/usr/bin/env bash
# Builds the Debian packages libdevesk1, libdevesk-dev and dvkdll from the
# debian/ directory with debhelper (dpkg-buildpackage, Debian's build flags),
# from a copy of the source tree in the build directory, since
# dpkg-buildpackage writes its packages beside the tree it builds.  Prints
# the .deb files' paths.
#   scripts/package.sh            (PACKAGE_BUILD_DIR, default build-package)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PACKAGE_BUILD_DIR:-$root/build-package}"
"$root/scripts/setup-deps.sh" build package
version="$(dpkg-parsechangelog -l "$root/debian/changelog" -S Version)"
source="$build/dvkdll-$version"
rm -rf "$source" "$build"/*.deb "$build"/*.buildinfo "$build"/*.changes
mkdir -p "$source"
# The working tree as it is, without build trees or the repository.
tar -C "$root" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$source" -xf -
(cd "$source" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -b -us -uc >"$build/build.log" 2>&1) ||
  { tail -n 40 "$build/build.log" >&2; exit 1; }
ls "$build"/*.deb
