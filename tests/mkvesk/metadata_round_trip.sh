#!/usr/bin/env bash
# A tree with one of each kind of metadata made by root (a set-uid file, a
# capability, access lists, extended attributes, files of another owner, a
# sticky directory) through mkvesk and dvkdll X: as root it comes back with
# no difference in find's modes and owners, getfattr or getfacl; as the
# user nobody the files are nobody's, set-id bits and capabilities left
# out, the rest as stored.
#   metadata_round_trip.sh MKVESK DVKDLL LIBRARY LIBDIR
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root: skipped"; exit 77; }
for tool in setfacl getfacl setfattr getfattr setcap setpriv; do
  command -v "$tool" >/dev/null || { echo "no $tool: skipped"; exit 77; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
# Copies nobody can run, wherever the build tree is.
mkdir -p bin "$4"
cp "$1" "$2" bin/ && cp "$3" "$4"/
chmod 0755 "$work" bin "$4"

mkdir -p src/tree/sticky src/tree/acl-dir
printf 'binary\n' > src/tree/suid && chmod 4755 src/tree/suid
printf 'group\n' > src/tree/sgid && chmod 2750 src/tree/sgid
printf 'raw\n' > src/tree/cap && setcap cap_net_raw+ep src/tree/cap
printf 'acl\n' > src/tree/acl && setfacl -m u:nobody:rw,g:users:r src/tree/acl
setfacl -d -m g:users:rx src/tree/acl-dir && setfacl -m u:nobody:rwx src/tree/acl-dir
printf 'note\n' > src/tree/noted && setfattr -n user.note -v hello src/tree/noted && setfattr -n user.empty src/tree/noted
printf 'theirs\n' > src/tree/theirs && chown nobody:nogroup src/tree/theirs
chown 4321:4322 src/tree/acl-dir
chmod 1777 src/tree/sticky
ln -s suid src/tree/link && chown -h nobody:nogroup src/tree/link
bin/mkvesk -q a.vsk -C src tree

# What each tool says of the tree below $1, in one order.
describe() {
  (cd "$1" && find . -mindepth 1 -printf '%p %y %m %U %G %u %g %s %T@ %l\n' | sort &&
    find . -mindepth 1 ! -type l | sort | xargs getfattr -d -m - --absolute-names 2>/dev/null &&
    find . -mindepth 1 ! -type l | sort | xargs getfacl 2>/dev/null)
}

mkdir root-out
(cd root-out && "$work/bin/dvkdll" X ../a.vsk >/dev/null)
diff <(describe src) <(describe root-out) || { echo "root's round trip differs" >&2; exit 1; }

# As nobody, into a directory of nobody's: nothing fails, and the tree is
# what the user could have made of it: its files the user's, no set-id
# bit, no capability, the umask's bits taken away but where an access list
# is stored (its mask is the group's bits); the rest as stored.
umask 022
mkdir user-out && chown nobody user-out && chmod 0755 a.vsk
(cd user-out && setpriv --reuid=nobody --regid=nogroup --clear-groups "$work/bin/dvkdll" X ../a.vsk >/dev/null) ||
  { echo "extraction as nobody failed" >&2; exit 1; }
cp -a src expected
chown -R -h nobody:nogroup expected
# cp keeps no capability; one it kept would go here.
[ -z "$(getcap expected/tree/cap)" ] || setcap -r expected/tree/cap
find expected ! -type l ! -name 'acl*' -exec chmod u-s,g-s,go-w {} +
diff <(describe expected) <(describe user-out) ||
  { echo "nobody's round trip differs from what an ordinary user keeps" >&2; exit 1; }
echo ok
