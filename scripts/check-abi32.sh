#!/usr/bin/env bash
# Compiles the binding header for a 32-bit target, so that the records'
# layout asserts are checked by a compiler, not assumed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# A private folder: a stray devesk.h beside the probe would be found first.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
probe="$scratch/probe.c"
printf '#include "devesk.h"\n#if UINTPTR_MAX != 0xFFFFFFFFu\n#error not a 32-bit target\n#endif\nint main(void) { return 0; }\n' > "$probe"
i686-w64-mingw32-gcc -std=c11 -fsyntax-only -I "$root/include" "$probe"
i686-w64-mingw32-g++ -std=c++17 -fsyntax-only -x c++ -I "$root/include" "$probe"
echo "devesk.h: 32-bit record layout checked"
