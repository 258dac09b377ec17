#!/usr/bin/env bash
# Installs the Debian packages a job needs, only when one is missing, so
# that a fresh machine is set up by the same command that builds.
#   scripts/setup-deps.sh build|test|roundtrip|abi32|abi|package|sanitize|tsan|bench|fuzz|windows|wine ...
set -euo pipefail

packages_for() {
  case "$1" in
    build)   echo "cmake make g++ pkg-config libzstd-dev libxxhash-dev" ;;
    # bindfs: a FUSE file system that keeps no times, for extraction onto one.
    # attr, acl and libcap2-bin: the round trip's extended attributes,
    # access lists and capabilities, set and compared with their own tools.
    test)    echo "$(packages_for build) $(packages_for abi) $(packages_for package) libgtest-dev googletest python3 mandoc bindfs attr acl libcap2-bin" ;;
    # The root round trip (tests/roundtrip): its tree made and compared
    # with the system's own tools.
    roundtrip) echo "$(packages_for build) attr acl libcap2-bin" ;;
    # The 32-bit compile of the binding header (scripts/check-abi32.sh).
    abi32)   echo "g++-mingw-w64-i686" ;;
    # The ABI against the last release's (scripts/check-abi.sh): abidiff.
    abi)     echo "abigail-tools" ;;
    # The Debian packages: debhelper (with dpkg-dev), lintian to check them.
    package) echo "debhelper dpkg-dev file lintian" ;;
    # The suite under ASan and UBSan, built with g++, whose runtimes come with it.
    sanitize) packages_for test ;;
    # The engine and writer tests under ThreadSanitizer, built with clang.
    tsan)    echo "$(packages_for test) clang libclang-rt-14-dev" ;;
    fuzz)    echo "$(packages_for build) clang libclang-rt-14-dev" ;;
    # e2fsprogs: the tiny files' own file system (mkfs.ext4); libarchive-tools:
    # bsdtar, a peer measured beside tar.
    bench)   echo "hyperfine zip unzip zstd xz-utils tar time e2fsprogs libarchive-tools" ;;
    # Debian's npm only where no npm came with the machine's own Node.
    windows) echo "g++-mingw-w64-i686 $(command -v npm >/dev/null || echo npm)" ;;
    wine)    echo "wine wine32:i386" ;;
    *) echo "setup-deps.sh: unknown job '$1'" >&2; exit 2 ;;
  esac
}

wanted=()
for job in "$@"; do
  for package in $(packages_for "$job"); do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      wanted+=("$package")
  done
done
[ ${#wanted[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-deps.sh: missing packages: ${wanted[*]} (run as root, or install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# 32-bit packages (wine32:i386) need their architecture known before the update.
case " ${wanted[*]}" in
  *:i386*) dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
esac
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${wanted[@]}"
