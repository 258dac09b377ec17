#!/bin/sh
# No built program or library may search a relative directory for shared
# libraries: an empty entry, ".", or any path not under $ORIGIN or absolute
# makes the working directory (where an extraction may have just put a
# libzstd.so.1) a place to load code from.
#   runpath_test.sh FILE...
set -eu
status=0
for file in "$@"; do
  paths="$(readelf -d "$file" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]$/\2/p')"
  [ -n "$paths" ] || continue
  # An empty entry shows as a leading, trailing or doubled colon.
  case ":$paths:" in
    *::*) echo "$file: empty search path entry in '$paths'" >&2; status=1; continue ;;
  esac
  old_ifs="$IFS"; IFS=:
  for entry in $paths; do
    case "$entry" in
      '$ORIGIN'|'$ORIGIN/'*|/*) ;;
      *) echo "$file: relative search path entry '$entry'" >&2; status=1 ;;
    esac
  done
  IFS="$old_ifs"
done
[ "$status" -eq 0 ] && echo "no relative search path in $#" files
exit "$status"
