#!/usr/bin/env bash
# Builds the tools, makes BUILD_DIR/demo/demo.vsk, a small archive with
# comments, and shows dvkdll listing, testing, printing and extracting it
# (into BUILD_DIR/demo/out).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export BUILD_DIR="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" -DVESK_BUILD_TESTS=OFF >/dev/null
export PATH="$BUILD_DIR/bin:$PATH"

# Kept after the run, for a look at the archive and what was extracted.
work="$BUILD_DIR/demo"
rm -rf "$work"
mkdir -p "$work/demo/docs"
printf 'Hello from a VESK archive.\n' > "$work/demo/hello.txt"
printf 'Line one\nLine two\n' > "$work/demo/docs/notes.txt"
seq 1 30 | paste -sd' ' > "$work/demo/docs/numbers.txt"

show() { echo; echo "\$ $(printf '%q ' "$@")"; "$@"; echo; }
cd "$work"
show mkvesk -q -c "Demo archive made by scripts/demo.sh" \
  --entry-comment "demo/hello.txt=The greeting" demo.vsk demo
show dvkdll L demo.vsk
show dvkdll T demo.vsk
show dvkdll P demo.vsk
mkdir out && cd out
show dvkdll X ../demo.vsk
diff -r "$work/demo" "$work/out/demo" && echo "extracted tree matches the original"
echo "demo.vsk and the extracted tree are in $work"
