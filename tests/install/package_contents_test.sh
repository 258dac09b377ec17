#!/bin/sh
# The Debian packages hold exactly the expected files, with their modes,
# the library in the multiarch directory, the shared library's symbols
# file and ldconfig trigger, the tools with no search path of their own,
# and dependencies from the binaries (dpkg-shlibdeps and the symbols file).
#   package_contents_test.sh PACKAGE_DIR VERSION
set -eu
dir="$1"
version="$2"
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
lib="usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "$*" >&2; status=1; }

# expect PACKAGE: its files as listed on standard input, beside its doc.
expect() {
  {
    cat
    printf '%s\n' "drwxr-xr-x ./usr/share/" "drwxr-xr-x ./usr/share/doc/" "drwxr-xr-x ./usr/share/doc/$1/" \
      "-rw-r--r-- ./usr/share/doc/$1/changelog.gz" "-rw-r--r-- ./usr/share/doc/$1/copyright"
  } | sort > "$work/$1.expected"
  deb="$dir/${1}_${version}_$arch.deb"
  [ -f "$deb" ] || { fail "no $deb"; return; }
  # Mode, then the name (and a link's target): no owner, size or date.
  dpkg-deb -c "$deb" | awk '{ $2 = $3 = $4 = $5 = ""; print }' | tr -s ' ' | grep -v ' ./$' | sort > "$work/$1.listed"
  diff "$work/$1.expected" "$work/$1.listed" >&2 || fail "$deb holds other files than expected"
  dpkg-deb -c "$deb" | awk '$2 != "root/root"' | grep . && fail "$deb has files not owned by root"
  :
}
# depends PACKAGE NAME...: its Depends names each NAME (with any version).
depends() {
  package="$1"
  shift
  field="$(dpkg-deb -f "$dir/${package}_${version}_$arch.deb" Depends)"
  for name in "$@"; do
    case ", $field," in
      *", $name "*|*", $name,"*) ;;
      *) fail "$package: Depends names no $name: $field" ;;
    esac
  done
}

expect libdevesk1 <<END
drwxr-xr-x ./usr/
drwxr-xr-x ./usr/lib/
drwxr-xr-x ./$lib/
-rw-r--r-- ./$lib/libdevesk.so.$version
lrwxrwxrwx ./$lib/libdevesk.so.1 -> libdevesk.so.$version
END
expect libdevesk-dev <<END
drwxr-xr-x ./usr/
drwxr-xr-x ./usr/include/
-rw-r--r-- ./usr/include/devesk.h
drwxr-xr-x ./usr/lib/
drwxr-xr-x ./$lib/
drwxr-xr-x ./$lib/cmake/
drwxr-xr-x ./$lib/cmake/devesk/
-rw-r--r-- ./$lib/cmake/devesk/deveskConfig.cmake
-rw-r--r-- ./$lib/cmake/devesk/deveskConfigVersion.cmake
-rw-r--r-- ./$lib/cmake/devesk/deveskTargets-none.cmake
-rw-r--r-- ./$lib/cmake/devesk/deveskTargets.cmake
lrwxrwxrwx ./$lib/libdevesk.so -> libdevesk.so.1
drwxr-xr-x ./$lib/pkgconfig/
-rw-r--r-- ./$lib/pkgconfig/devesk.pc
END
expect dvkdll <<END
drwxr-xr-x ./usr/
drwxr-xr-x ./usr/bin/
-rwxr-xr-x ./usr/bin/dvkdll
-rwxr-xr-x ./usr/bin/mkvesk
drwxr-xr-x ./usr/share/man/
drwxr-xr-x ./usr/share/man/man1/
-rw-r--r-- ./usr/share/man/man1/dvkdll.1.gz
-rw-r--r-- ./usr/share/man/man1/mkvesk.1.gz
END
[ "$status" -eq 0 ] || exit 1

depends libdevesk1 libc6 libstdc++6 libzstd1 libxxhash0
depends libdevesk-dev libdevesk1
depends dvkdll libdevesk1
# The library's control files: the symbols of every version node, the
# trigger that runs ldconfig, no maintainer script calling it.
dpkg-deb -e "$dir/libdevesk1_${version}_$arch.deb" "$work/control"
grep -qx 'activate-noawait ldconfig' "$work/control/triggers" || fail "libdevesk1 has no ldconfig trigger"
grep -q '^libdevesk.so.1 libdevesk1 #MINVER#$' "$work/control/symbols" || fail "libdevesk1 has no symbols file"
for script in postinst postrm; do
  [ ! -e "$work/control/$script" ] || fail "libdevesk1 has a $script"
done
dpkg-deb -x "$dir/dvkdll_${version}_$arch.deb" "$work/tools"
for tool in dvkdll mkvesk; do
  readelf -d "$work/tools/usr/bin/$tool" | grep -E 'R(UN)?PATH' >&2 && fail "/usr/bin/$tool has a search path of its own"
done
[ "$status" -eq 0 ] && echo "libdevesk1, libdevesk-dev and dvkdll $version: the expected files, symbols and trigger"
exit "$status"
