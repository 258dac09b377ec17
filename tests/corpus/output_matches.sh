#!/bin/sh
# `dvkdll COMMAND ARCHIVE` ends with status 0 and writes exactly the bytes
# of EXPECTED, CR LF line ends included.
#   output_matches.sh DVKDLL COMMAND ARCHIVE EXPECTED
set -u
got="$(mktemp)"
trap 'rm -f "$got"' EXIT
"$1" "$2" "$3" > "$got"
status=$?
if [ "$status" -ne 0 ] || ! cmp -s "$got" "$4"; then
  echo "output_matches.sh: $3 $2: status $status; the output differs from $4:" >&2
  diff "$4" "$got" | cat -A >&2
  exit 1
fi
