#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$root/build}"
"$root/scripts/setup-deps.sh" test abi32
"$root/scripts/build.sh" -DVESK_BUILD_TESTS=ON
"$root/scripts/check-abi32.sh"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
