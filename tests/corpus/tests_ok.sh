#!/bin/sh
# `dvkdll T ARCHIVE` ends with status 0, having tested at least one entry,
# and says " Ok" after every one.
#   tests_ok.sh DVKDLL ARCHIVE
set -u
output="$("$1" T "$2")"
status=$?
output="$(printf '%s\n' "$output" | tr -d '\r')"
printf '%s\n' "$output"
tested="$(printf '%s\n' "$output" | grep -c '^Testing ')"
failed="$(printf '%s\n' "$output" | grep '^Testing ' | grep -vc ' Ok$')"
if [ "$status" -ne 0 ] || [ "$tested" -eq 0 ] || [ "$failed" -ne 0 ]; then
  echo "tests_ok.sh: $2: status $status, $tested entries tested, $failed not Ok" >&2
  exit 1
fi
