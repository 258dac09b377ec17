#!/bin/sh
# Installs the build tree into a temporary prefix and runs the installed
# dvkdll there: it must find the installed libdevesk, not the build tree's.
#   installed_tool_test.sh BUILD_DIR
set -eu
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
library="$(ldd "$prefix/bin/dvkdll" | grep libdevesk)"
case "$library" in
  *"=> $prefix/"*) ;;
  *) echo "installed dvkdll loads the wrong libdevesk: $library" >&2; exit 1 ;;
esac
printf '\r\nDVKDLL.   This is a simple example of DEVESK.DLL usage\r\n\r\nSyntax:\r\n' > "$prefix/expected"
printf '\r\nDVKDLL X <Archive>     extract archive contents' >> "$prefix/expected"
printf '\r\nDVKDLL T <Archive>     test archive contents' >> "$prefix/expected"
printf '\r\nDVKDLL P <Archive>     print archive contents to stdout' >> "$prefix/expected"
printf '\r\nDVKDLL L <Archive>     view archive contents\r\n' >> "$prefix/expected"
"$prefix/bin/dvkdll" > "$prefix/usage"
cmp "$prefix/expected" "$prefix/usage"
echo "installed dvkdll runs on the installed libdevesk"
