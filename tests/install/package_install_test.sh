#!/bin/sh
# Installs the Debian packages (libdevesk1, libdevesk-dev, dvkdll) with
# apt-get, as a user would, and uses them: /usr/bin/mkvesk makes an
# archive, /usr/bin/dvkdll lists and tests it on the system's libdevesk,
# man finds both pages, and the C example builds against the system's
# devesk.pc and CMake package and runs.  Then purges them: nothing they
# brought is left.  They are purged also on a failure.  Skipped (77) when
# not root, or when a package of these names is installed already (it is
# not ours to replace).
#   package_install_test.sh PACKAGE_DIR SOURCE_DIR VERSION
set -eu
dir="$(cd "$1" && pwd)"
source="$2"
version="$3"
packages="libdevesk1 libdevesk-dev dvkdll"
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: installing a package needs root"
  exit 77
fi
# One install at a time on this machine, whichever build tree asks.
exec 9>"${TMPDIR:-/tmp}/dvkdll-package-test.lock"
flock 9
for package in $packages; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed"; then
    echo "skipped: a $package package is installed already"
    exit 77
  fi
done
work="$(mktemp -d)"
purge() { apt-get purge -y -qq -o DPkg::Lock::Timeout=300 $packages > "$work/purge.log" 2>&1; }
remove_packages() {
  purge || dpkg -P $packages >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap remove_packages EXIT
arch="$(dpkg-architecture -qDEB_HOST_ARCH)"
debs=""
for package in $packages; do debs="$debs $dir/${package}_${version}_$arch.deb"; done
# What the packages bring that is not there yet: all of it must go again.
for deb in $debs; do dpkg-deb -c "$deb"; done | awk '{ print substr($6, 2) }' | sort -u |
  while read -r path; do [ -e "$path" ] || [ -L "$path" ] || echo "$path"; done > "$work/brought"
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086 # the packages are words
apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=300 $debs > "$work/apt.log" 2>&1 ||
  { cat "$work/apt.log" >&2; exit 1; }

mkdir -p "$work/tree/docs"
printf 'installed\n' > "$work/tree/docs/note.txt"
(cd "$work" && /usr/bin/mkvesk -q -c "from the package" made.vsk tree)
printf '\r\nComment:\r\nfrom the package\r\n\r\n\r\n' > "$work/comment"
{
  cat "$work/comment"
  printf 'Testing %45s Ok\r\n' tree/docs/note.txt
  printf 'Testing %45s Ok\r\n' tree/docs
  printf 'Testing %45s Ok' tree
} > "$work/test.expected"
/usr/bin/dvkdll T "$work/made.vsk" > "$work/test.out"
cmp "$work/test.expected" "$work/test.out"
/usr/bin/dvkdll L "$work/made.vsk" | grep -q "tree/docs/note.txt 10 "
library="$(ldd /usr/bin/dvkdll | sed -n 's/.*libdevesk[^ ]* => \([^ ]*\) .*/\1/p')"
[ -n "$library" ] && [ "$(readlink -f "$library")" = "$(readlink -f /usr/lib/"$(dpkg-architecture -qDEB_HOST_MULTIARCH)"/libdevesk.so.1)" ] ||
  { echo "/usr/bin/dvkdll loads '$library', not the package's libdevesk" >&2; exit 1; }

for page in dvkdll mkvesk; do
  case "$(man -w "$page")" in
    /usr/share/man/man1/"$page".1.gz) ;;
    *) echo "man does not find $page(1) in the package" >&2; exit 1 ;;
  esac
done

sh "$source/tests/install/build_example.sh" "$source" "$work"
for example in example-pkg-config example-cmake; do
  "$work/$example" "$work/made.vsk" > "$work/$example.out"
  grep -qxF "3 entries, all good" "$work/$example.out"
done
/usr/bin/mkvesk --version | grep -qxF "mkvesk $version (libdevesk $version)"
[ "$(pkg-config --modversion devesk)" = "$version" ]

purge || { cat "$work/purge.log" >&2; exit 1; }
left="$(while read -r path; do [ ! -e "$path" ] && [ ! -L "$path" ] || echo "$path"; done < "$work/brought")"
[ -z "$left" ] || { echo "the purge left: $left" >&2; exit 1; }
echo "$packages $version install, run, build the example, and purge leaving nothing"
