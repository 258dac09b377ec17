#!/usr/bin/env bash
# Runs the Windows programs of the cross build (scripts/windows-build.sh)
# under wine, in a private prefix, against a Linux build of the tests.
#   tests/windows/run.sh
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
windows="${WINDOWS_BUILD_DIR:-$root/build-windows}"
host="$windows/host-tests"

"$root/scripts/setup-deps.sh" test wine
[ -f "$windows/bin/dvkdll.exe" ] || { echo "run.sh: no cross build in $windows (make windows)" >&2; exit 1; }

export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX="$(mktemp -d)"
trap 'wineserver -k || true; rm -rf "$WINEPREFIX"' EXIT
# One server for the whole suite rather than one started for each program.
wineserver -p
wineboot --init >/dev/null 2>&1

cmake -S "$root" -B "$host" -DVESK_BUILD_TESTS=ON -DVESK_WINDOWS_BIN="$windows/bin" \
  -DVESK_WIN_DEPS="$windows/deps/package/deps/zstd" >/dev/null
cmake --build "$host" -j "$(nproc)" --target windows_tests windows_tool_on_linux_archives \
  windows_tool_on_windows_archives
ctest --test-dir "$host" -R '^windows' --output-on-failure -j "$(nproc)"
