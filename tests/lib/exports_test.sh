#!/bin/sh
# libdevesk exports the operations devesk.h declares and nothing else, each
# under a version node of lib/devesk.map, and the map names no other; the
# Debian symbols file lists each with its node's release as the version
# that brought it.
#   exports_test.sh LIBRARY DEVESK_H DEVESK_MAP SYMBOLS_FILE
set -eu
library="$1"
header="$2"
map="$3"
symbols="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
sed -n 's/^VESK_API .* VESK_CALL \(VESK[A-Za-z]*\)(.*/\1/p' "$header" | sort > "$work/declared"
[ -s "$work/declared" ] || { echo "no operation found in $header" >&2; exit 1; }
sed -n 's/^    \(VESK[A-Za-z]*\);$/\1/p' "$map" | sort > "$work/listed"
# Defined symbols of the dynamic table: NAME VERSION, the nodes' own
# (absolute, no name of ours) left aside.
objdump -T "$library" | awk '$2 == "g" && $0 !~ /\*UND\*/ && $0 !~ /\*ABS\*/ { print $NF, $(NF - 1) }' |
  sort > "$work/exported"
status=0
diff "$work/declared" "$work/listed" >&2 || { echo "$map does not list the operations of $header" >&2; status=1; }
cut -d' ' -f1 "$work/exported" | diff "$work/declared" - >&2 ||
  { echo "$library exports other symbols than the operations of $header" >&2; status=1; }
nodes="$(sed -n 's/^\(DEVESK_[0-9.]*\) {$/\1/p' "$map" | tr '\n' ' ')"
while read -r name version; do
  case " $nodes" in
    *" $version "*) ;;
    *) echo "$name is exported as version '$version', no node of $map" >&2; status=1 ;;
  esac
  grep -qxF " $name@$version ${version#DEVESK_}.0" "$symbols" ||
    { echo "$symbols lacks ' $name@$version ${version#DEVESK_}.0'" >&2; status=1; }
done < "$work/exported"
[ "$(grep -c '^ VESK' "$symbols")" -eq "$(wc -l < "$work/exported")" ] ||
  { echo "$symbols lists other operations than the library exports" >&2; status=1; }
[ "$status" -eq 0 ] && echo "$(wc -l < "$work/exported") operations exported, each under a node of its release ($nodes)"
exit "$status"
