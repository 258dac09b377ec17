#!/usr/bin/env bash
# As root: a prepared tree of one of each of what an archive keeps (set-uid
# and set-gid files, a capability, access lists, extended attributes, a
# 1 GiB sparse file, a group of hard links, a FIFO, character and block
# devices, files of other owners, a sticky directory, a symbolic link of
# another owner, names with backslashes) beside copies of /usr and /etc,
# through mkvesk and dvkdll X.  What find, getfattr and getfacl say of the
# two trees, and du of the sparse file, must not differ: the lines that do
# are printed, and the status is 1.
#   tests/roundtrip/run.sh BIN_DIR
# ROUND_TRIP_SYSTEM: the directories copied beside the prepared tree
# (default "/usr /etc", empty for none); the work takes about three times their size, in
# a directory made in ROUND_TRIP_DIR (default TMPDIR, else /tmp) and
# removed at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$(cd "${1:?usage: run.sh BIN_DIR}" && pwd)"
[ "$(id -u)" -eq 0 ] || { echo "run.sh: needs root" >&2; exit 77; }
"$root/scripts/setup-deps.sh" roundtrip
read -r -a systems <<<"${ROUND_TRIP_SYSTEM-/usr /etc}"
work="$(mktemp -d "${ROUND_TRIP_DIR:-${TMPDIR:-/tmp}}/vesk-round-trip-XXXXXX")"
trap 'rm -rf "$work"' EXIT

# The copies, the archive and the extraction, and the sparse file filled
# in should its holes not come back.
kib=0
[ ${#systems[@]} -eq 0 ] || kib=$(du -skc "${systems[@]}" | tail -1 | cut -f1)
needed=$((3 * kib + (1 << 20) + (256 << 10)))
available=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$available" -lt "$needed" ]; then
  echo "run.sh: ${systems[*]} need about $((needed >> 20)) GiB in $work, $((available >> 20)) GiB are free" >&2
  exit 2
fi

src="$work/src"
tree="$src/special"
mkdir -p "$tree/sticky" "$tree/acl-dir" "$tree/links"
printf 'binary\n' >"$tree/suid" && chmod 4755 "$tree/suid"
printf 'group\n' >"$tree/sgid" && chmod 2750 "$tree/sgid"
printf 'raw\n' >"$tree/cap" && setcap cap_net_raw+ep "$tree/cap"
printf 'acl\n' >"$tree/acl" && setfacl -m u:nobody:rw,g:users:r "$tree/acl"
setfacl -d -m g:users:rx "$tree/acl-dir" && setfacl -m u:nobody:rwx "$tree/acl-dir"
printf 'note\n' >"$tree/noted" && setfattr -n user.note -v hello "$tree/noted" && setfattr -n user.empty "$tree/noted"
# One hole, three bytes, the rest hole.
truncate -s 1G "$tree/sparse" && printf 'abc' | dd of="$tree/sparse" bs=1 seek=$((512 << 20)) conv=notrunc status=none
printf 'shared\n' >"$tree/links/first" && ln "$tree/links/first" "$tree/links/second" &&
  ln "$tree/links/first" "$tree/third"
mkfifo -m 0640 "$tree/fifo" && chown nobody:nogroup "$tree/fifo"
mknod -m 0620 "$tree/null" c 1 3 && chown 4321:4322 "$tree/null"
mknod -m 0600 "$tree/loop" b 7 300
printf 'theirs\n' >"$tree/theirs" && chown nobody:nogroup "$tree/theirs"
printf 'unnamed\n' >"$tree/unnamed" && chown 4321:4322 "$tree/unnamed"
chmod 1777 "$tree/sticky"
ln -s suid "$tree/link" && chown -h nobody:nogroup "$tree/link"
# Names whose backslashes are bytes of their own, as systemd's units have.
mkdir "$tree/units" "$tree/units/d\\e" && printf 'slice\n' >"$tree/units/system-dir\\x2dname.slice" &&
  printf 'f\n' >"$tree/units/d\\e/f"
touch -h -d '2001-02-03 04:05:06.123456789' "$tree/link" "$tree/fifo" "$tree/noted"
# cp -a keeps owners, bits, times, attributes, access lists, hard links and holes.
names=(special)
for system in "${systems[@]}"; do
  cp -a "$system" "$src/"
  names+=("$(basename "$system")")
done

status=0
"$bin/mkvesk" -q "$work/a.vsk" -C "$src" "${names[@]}" || { echo "mkvesk: status $?" >&2; status=1; }
mkdir "$work/out"
(cd "$work/out" && "$bin/dvkdll" X ../a.vsk >../extraction) ||
  { echo "dvkdll X: status $?" >&2; grep -av ' Ok$' "$work/extraction" | head -20 >&2; status=1; }

# What each tool says of the tree below $1, in one order: getfattr -R and
# getfacl -R walk in the directories' order, which extraction does not keep.
# A directory's size is its file system's (ext4's grows with the names it
# ever held, temporaries included, and never shrinks): not shown.
describe() {
  cd "$1"
  local format='%p %y %m %U %G %u %g %n SIZE %T@ %l\n'
  find . -mindepth 1 \( -type d -printf "${format/SIZE/-}" \) -o -printf "${format/SIZE/%s}" | LC_ALL=C sort
  find . -mindepth 1 -print0 | LC_ALL=C sort -z | xargs -0 getfattr -h -d -m - --absolute-names 2>/dev/null
  find . -mindepth 1 ! -type l -print0 | LC_ALL=C sort -z | xargs -0 getfacl --absolute-names 2>/dev/null
  echo "du -s of the sparse file: $(du -s special/sparse | cut -f1)"
}
describe "$src" >"$work/src.description" || true
describe "$work/out" >"$work/out.description" || true
if ! diff "$work/src.description" "$work/out.description" >"$work/differences"; then
  echo "the round trip differs in $(grep -c '^[<>]' "$work/differences") lines (< as made, > as extracted):"
  head -200 "$work/differences"
  status=1
fi
entries=$(grep -c '' "$work/extraction" || true)
echo "$(du -sh "$work/a.vsk" | cut -f1) archive of $entries entries: ${names[*]}"
[ "$status" -eq 0 ] && echo "no difference"
exit "$status"
