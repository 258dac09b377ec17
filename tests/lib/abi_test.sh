#!/bin/sh
# libdevesk keeps the ABI of the last release (the newest baseline in
# lib/abi/, written by scripts/abi-baseline.sh): abidiff finds no operation
# removed or moved to another version node, and no change to one or to a
# type it takes (a record's fields, a callback's parameters).  Operations
# added are what a minor release may bring; const added to what a pointer
# parameter points to is harmless to callers, and abidiff says so.
#   abi_test.sh LIBRARY DEVESK_H BASELINE_DIR     (LIBRARY built with -g)
set -eu
library="$1"
header="$(cd "$(dirname "$2")" && pwd)/$(basename "$2")"
baseline="$(ls "$3"/libdevesk-*.abi | sort -V | tail -n 1)"
status=0
abidiff --exported-interfaces-only --no-added-syms --drop-private-types --header-file2 "$header" \
  "$baseline" "$library" || status=$?
if [ "$status" -ne 0 ]; then
  echo "$library breaks the ABI of $(basename "$baseline") (abidiff status $status)" >&2
  exit 1
fi
echo "$library keeps the ABI of $(basename "$baseline" .abi)"
