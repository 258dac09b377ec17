#!/bin/sh
# lintian finds nothing above info in the Debian packages: no error, no
# warning (its own notice about running as root aside).
#   lintian_test.sh PACKAGE_DIR
set -eu
status=0
report="$(lintian --fail-on error,warning "$1"/*.deb 2>&1)" || status=$?
printf '%s\n' "$report" | grep -v '^running with root privileges is not recommended!$' || true
[ "$status" -eq 0 ] || { echo "lintian: errors or warnings (status $status)" >&2; exit 1; }
echo "lintian: no error and no warning in $(ls "$1"/*.deb | wc -l) packages"
