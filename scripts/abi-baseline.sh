#!/usr/bin/env bash
# Writes lib/abi/libdevesk-VERSION.abi, the ABI of a release as the ABI check
# (scripts/check-abi.sh) compares against: libdevesk built from COMMIT in a
# temporary worktree, with -g, described by abidw from its debug information
# (only what devesk.h declares, no path of this machine).
# Releases before 1.2 exported their operations without versions; their
# baseline is built with lib/devesk.map's nodes up to VERSION in place of
# the release's own export list, so that it holds the versions those
# operations have had ever since (a program linked against the unversioned
# library binds to them all the same).
#   scripts/abi-baseline.sh COMMIT VERSION      e.g. 00c4d66 1.1
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
commit="$1"
version="$2"
"$root/scripts/setup-deps.sh" build abi
work="$(mktemp -d)"
trap 'git -C "$root" worktree remove --force "$work/source" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
git -C "$root" worktree add --detach "$work/source" "$commit" >/dev/null
source="$work/source"
map="$(cd "$source" && git ls-files '*devesk.map')"
header="$(cd "$source" && git ls-files '*devesk.h')"
# The nodes up to VERSION's, each ending at its closing line.
awk -v last="DEVESK_$version" '{ print } /^}/ && node == last { exit } /^DEVESK_/ { node = $1 }' \
  "$root/lib/devesk.map" > "$source/$map"
cmake -S "$source" -B "$work/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build" -j "$(nproc)" --target devesk >/dev/null
library="$(find "$work/build" -name 'libdevesk.so.*.*.*' -type f | head -n 1)"
mkdir -p "$root/lib/abi"
abidw --exported-interfaces-only --drop-private-types --header-file "$source/$header" \
  --no-corpus-path --no-comp-dir-path --short-locs "$library" > "$root/lib/abi/libdevesk-$version.abi"
echo "lib/abi/libdevesk-$version.abi: from $commit ($(basename "$library"))"
