#!/bin/sh
# The Debian package holds exactly the expected files, with their modes,
# libraries in the multiarch directory, and depends on the libzstd and
# libxxhash packages that dpkg-shlibdeps found for the binaries.
#   package_contents_test.sh PACKAGE_DIR
set -eu
deb="$(ls "$1"/*.deb)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
lib="usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
cat > "$work/expected" <<END
drwxr-xr-x ./usr/
drwxr-xr-x ./usr/bin/
-rwxr-xr-x ./usr/bin/dvkdll
-rwxr-xr-x ./usr/bin/mkvesk
drwxr-xr-x ./usr/include/
-rw-r--r-- ./usr/include/devesk.h
drwxr-xr-x ./usr/lib/
drwxr-xr-x ./$lib/
drwxr-xr-x ./$lib/cmake/
drwxr-xr-x ./$lib/cmake/devesk/
-rw-r--r-- ./$lib/cmake/devesk/deveskConfig.cmake
-rw-r--r-- ./$lib/cmake/devesk/deveskConfigVersion.cmake
-rw-r--r-- ./$lib/cmake/devesk/deveskTargets-release.cmake
-rw-r--r-- ./$lib/cmake/devesk/deveskTargets.cmake
lrwxrwxrwx ./$lib/libdevesk.so -> libdevesk.so.1
lrwxrwxrwx ./$lib/libdevesk.so.1 -> libdevesk.so.1.2.0
-rw-r--r-- ./$lib/libdevesk.so.1.2.0
drwxr-xr-x ./$lib/pkgconfig/
-rw-r--r-- ./$lib/pkgconfig/devesk.pc
drwxr-xr-x ./usr/share/
drwxr-xr-x ./usr/share/man/
drwxr-xr-x ./usr/share/man/man1/
-rw-r--r-- ./usr/share/man/man1/dvkdll.1.gz
-rw-r--r-- ./usr/share/man/man1/mkvesk.1.gz
END
# Mode, then the name (and a link's target): no owner, size or date.
dpkg-deb -c "$deb" | awk '{ $2 = $3 = $4 = $5 = ""; print }' | tr -s ' ' > "$work/listed"
status=0
diff "$work/expected" "$work/listed" || { echo "$deb holds other files than expected" >&2; status=1; }
dpkg-deb -c "$deb" | awk '$2 != "root/root"' | grep . && { echo "files not owned by root" >&2; status=1; }

depends="$(dpkg-deb -f "$deb" Depends)"
for package in libzstd1 libxxhash0; do
  case ", $depends," in
    *", $package "*|*", $package,"*) ;;
    *) echo "Depends names no $package: $depends" >&2; status=1 ;;
  esac
done
[ "$(dpkg-deb -f "$deb" Package)" = dvkdll ] || { echo "package name is not dvkdll" >&2; status=1; }
[ "$status" -eq 0 ] && echo "$deb: the expected files; depends on $depends"
exit "$status"
