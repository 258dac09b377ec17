#!/bin/sh
# The cross build's files as a Windows loader sees them: devesk.dll exports
# the operations of devesk.h under their plain names and nothing else, and no
# program needs a DLL beyond the system's and devesk.dll.
#   binaries_test.sh WINDOWS_BIN DEVESK_H
set -eu
bin="$1"
header="$2"
objdump=i686-w64-mingw32-objdump

exports="$($objdump -p "$bin/devesk.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
  awk '$1 == "[" && NF == 3 { print $3 }' | sort | tr '\n' ' ')"
# Every operation devesk.h declares, and nothing else.
expected="$(sed -n 's/^VESK_API .* VESK_CALL \(VESK[A-Za-z]*\)(.*/\1/p' "$header" | sort | tr '\n' ' ')"
[ -n "$expected" ] || { echo "no operation found in $header" >&2; exit 1; }
[ "$exports" = "$expected" ] || { echo "devesk.dll exports: $exports" >&2; exit 1; }

for file in dvkdll.exe devesk.dll mkvesk.exe; do
  for dll in $($objdump -p "$bin/$file" | awk '/DLL Name:/ { print $3 }'); do
    case "$dll" in
      KERNEL32.dll | msvcrt.dll) ;;
      devesk.dll) [ "$file" != devesk.dll ] || { echo "$file needs $dll" >&2; exit 1; } ;;
      *) echo "$file needs $dll, which does not come with Windows" >&2; exit 1 ;;
    esac
  done
done
echo "devesk.dll exports the operations of devesk.h; the programs need no other DLL"
