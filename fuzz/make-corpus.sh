#!/usr/bin/env bash
# Remakes the seed corpora from small archives made by mkvesk.
#   fuzz/make-corpus.sh BUILD_DIR   (a build holding bin/mkvesk)
set -euo pipefail
fuzz="$(cd "$(dirname "$0")" && pwd)"
mkvesk="$(cd "$1" && pwd)/bin/mkvesk"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"

mkdir -p tree/docs tree/empty
printf 'hello\n' > tree/hello.txt
for i in 1 2 3 4 5 6 7 8; do echo "line $i of a file that compresses well"; done > tree/docs/notes.txt
head -c 3000 /dev/zero | tr '\0' 'z' > tree/docs/zeros
touch tree/docs/nothing
chmod 0750 tree/docs

"$mkvesk" -q -l 0 --entry-comment hello.txt='a greeting' tree.stored.vsk -C tree hello.txt
"$mkvesk" -q -l 3 -c 'three entries and a comment' tree.zstd.vsk -C tree .
"$mkvesk" -q -c 'only a directory' empty.vsk -C tree empty
"$mkvesk" -q -l 0 nested.vsk tree/docs
# 1.1 records: a block of the small files with their directories, and a
# file of two chunks (4 MiB of zeros and a byte) that compresses to little.
"$mkvesk" -q --solid-size 4K blocks.vsk -C tree .
mkdir -p large
{ head -c 4194304 /dev/zero; printf 'x'; } > large/two-chunks
"$mkvesk" -q --solid-size 4K chunks.vsk -C large two-chunks

# Links: one to "..", one to an absolute path, and a file stored below
# the first, as a PATH's leading directories are followed as given.
mkdir -p linked
ln -s .. linked/up
ln -s /etc linked/abs
"$mkvesk" -q -l 0 links.vsk -C linked up abs up/tree/hello.txt

# 1.2 metadata: owners, a set-uid bit and extended attributes, in a block
# and in an entry of its own.
mkdir -p meta
printf 'set-uid\n' > meta/suid && chmod 4755 meta/suid
printf 'noted\n' > meta/noted && setfattr -n user.note -v hello meta/noted && setfattr -n user.empty meta/noted
"$mkvesk" -q --solid-size 4K metadata.vsk -C meta .
"$mkvesk" -q -l 0 metadata.own.vsk -C meta .
# 1.2 shared data: copies of a file in a later block share its data.
mkdir -p copies/a copies/b
seq 1 800 | head -c 3000 > copies/a/first
for i in 1 2 3 4; do seq "$i"000 9 99999 | head -c 3000 > "copies/a/n$i"; done
cp copies/a/first copies/b/copy
cp copies/a/first copies/b/copy2
"$mkvesk" -q --solid-size 16K shared.vsk -C copies .
# 1.2 hard links: two names each of a block member and of an entry of
# its own, the later ones shared entries naming their first (item 6).
mkdir -p hard/a hard/b
seq 1 200 > hard/a/small
seq 1 1000 > hard/a/own
ln hard/a/small hard/b/small2
ln hard/a/own hard/b/own2
"$mkvesk" -q --solid-size 4K hardlinks.vsk -C hard .

# 1.2 sparse files: runs of data at 0 and at 12 KiB in a file of 20,000
# bytes, and a file all hole, each with its map.
mkdir -p holes
printf 'data at the start' > holes/runs
printf 'and data later' | dd of=holes/runs bs=1 seek=12288 conv=notrunc status=none
truncate -s 20000 holes/runs
truncate -s 30000 holes/empty
"$mkvesk" -q sparse.vsk -C holes .

archives=(tree.stored.vsk tree.zstd.vsk empty.vsk nested.vsk blocks.vsk chunks.vsk links.vsk metadata.vsk metadata.own.vsk shared.vsk hardlinks.vsk sparse.vsk)
rm -rf "$fuzz/corpus"
mkdir -p "$fuzz/corpus/archive" "$fuzz/corpus/volumes" "$fuzz/corpus/round_trip"
for archive in "${archives[@]}"; do
  cp "$archive" "$fuzz/corpus/archive/${archive%.vsk}"
  # Control bytes: three volumes cut at 20 and 90 with the checksums
  # repaired, then two cut at 60 with the last volume a byte short.
  { printf '\011\024\000\132\000'; cat "$archive"; } > "$fuzz/corpus/volumes/${archive%.vsk}.three"
  { printf '\006\074\000\000\000'; cat "$archive"; } > "$fuzz/corpus/volumes/${archive%.vsk}.short"
done
# Options byte, then entries: shape, name, comment, size and data.
printf '\001\005hello\004\003a.txt\001!\012some bytes' > "$fuzz/corpus/round_trip/one-file"
printf '\006\000\007dir\003\004dir/f\000\003abc\002\002d2\000' > "$fuzz/corpus/round_trip/dirs-volumes"
head -c 600 "$fuzz/corpus/archive/tree.zstd" > "$fuzz/corpus/round_trip/archive-bytes"
# Solid blocks of 4 KiB (options 013), twelve files of 1000 bytes (shape
# 0104, a name of two bytes, size byte 0372): the blocks after the first
# have their files made ahead.
for i in 0 1 2 3 4 5 6 7 8 9 a b; do
  printf '\104\002f%s\000\372' "$i"
  head -c 1000 /dev/zero | tr '\0' "$i"
done | { printf '\013\000\000'; cat; } > "$fuzz/corpus/round_trip/blocks"
# The same with the first file of the second and third block a later name
# of the one before it (shape 0124), which the block before holds.
for i in 0 1 2 3 4 5 6 7 8 9 a b; do
  case "$i" in 4 | 8) shape='\124' ;; *) shape='\104' ;; esac
  printf "$shape"'\002f%s\000\372' "$i"
  head -c 1000 /dev/zero | tr '\0' "$i"
done | { printf '\013\000\000'; cat; } > "$fuzz/corpus/round_trip/shared"
