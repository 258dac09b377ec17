#!/bin/sh
# The man pages pass mandoc's checks at warning level, each names the
# release's VERSION in its title line, and mkvesk's page has every option
# that `mkvesk --help` lists, short and long.
#   man_pages_test.sh MKVESK VERSION PAGE...
set -eu
mkvesk="$1"
version="$2"
shift 2
status=0
for page in "$@"; do
  mandoc -T lint -W warning "$page" || status=1
  name="$(basename "$page" .1)"
  head -n 1 "$page" | grep -qF " \"$name $version\" " ||
    { echo "$page: its title line does not name $name $version: $(head -n 1 "$page")" >&2; status=1; }
done
mkvesk_page=
for page in "$@"; do
  case "$page" in */mkvesk.1) mkvesk_page="$page" ;; esac
done
[ -n "$mkvesk_page" ] || { echo "no mkvesk.1 among the pages" >&2; exit 1; }
# An option line of the help starts with "  -x, --name" or "      --name";
# the page writes each dash as \-.
options="$("$mkvesk" --help | grep -E '^ {2,6}-' |
  awk '{ for (i = 1; i <= 2; i++) if ($i ~ /^-/) { sub(/,$/, "", $i); print $i } }')"
[ -n "$options" ] || { echo "no option found in mkvesk --help" >&2; exit 1; }
# Whole options: -q must not match inside \-\-quiet, nor --comment at the
# start of \-\-comment\-file.
for option in $options; do
  escaped="$(printf '%s' "$option" | sed 's/-/\\\\-/g')"
  grep -Eq -- "(^|[^-])$escaped([^A-Za-z\\-]|\$)" "$mkvesk_page" ||
    { echo "mkvesk.1 lacks $option" >&2; status=1; }
done
[ "$status" -eq 0 ] && echo "$# pages pass mandoc; mkvesk.1 has $(echo $options | wc -w) options"
exit "$status"
