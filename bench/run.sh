#!/usr/bin/env bash
# Benchmarks dvkdll and mkvesk against unzip/zip and tar with zstd and xz on
# the same data, and against the machine's limits (cat, raw zstd decoding);
# then prints the release's targets with the ratios that meet or miss them.
#   bench/run.sh [BIN_DIR]     BIN_DIR holds dvkdll and mkvesk (default: build-bench/bin)
# Environment:
#   BENCH_RUNS=N         rounds per measurement, the median is reported (default 5)
#   BENCH_SMALL_FILES=N  files in the small-files corpus (default 32000)
#   BENCH_LARGE_MIB=N    size of the large corpus in MiB (default 1024)
#   BENCH_TREES="DIR..." trees copied whole, in order, into the tree corpus
#                        (default /usr/include /usr/share/doc /usr/share/man /usr/lib/python3*)
#   BENCH_TREE_MIB=N     ... until it holds at least N MiB (default 300)
#   BENCH_TINY_FILES=N   files in the generated tree of tiny files (default 1000000)
#   BENCH_HUGE=1         also the tiny-huge part: listing, testing and mkvesk
#                        on BENCH_HUGE_FILES tiny files (default 10000000)
#   BENCH_SCALING=0      skip the listing scaling run
#   BENCH_ONLY="PART..." only these parts: small large mid sync tree tiny scaling tiny-huge
#                        (default all; sync runs on the small and large corpora)
#   TMPDIR               where the temporary work directory goes
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
bin_dir="$(cd "${1:-$root/build-bench/bin}" && pwd)"
runs="${BENCH_RUNS:-5}"
small_files="${BENCH_SMALL_FILES:-32000}"
large_mib="${BENCH_LARGE_MIB:-1024}"
large_parts=4
max_small_size=256k
# Files one byte under the writer's kStreamedEntryMinimum (writer/writer.h),
# the largest it holds whole: its memory is at its peak on a tree of them.
mid_file_bytes=$(( (8 << 20) - 1 ))
mid_files=32
thread_counts=(1 2 4 8)
# Trees of small text files, taken in this order until the corpus is full.
small_trees=(/usr/include /usr/lib/python3* /usr/share/perl* /usr/share/cmake* /usr/share/vim
             /usr/lib/node_modules /usr/share/doc /usr/share/i18n /usr/share/mime /usr/share/X11
             /usr/share/fpcsrc)
# Trees as users have them, copied whole with all they hold: compressed
# files, identical files, links.
if [ -n "${BENCH_TREES:-}" ]; then
  read -r -a user_trees <<<"$BENCH_TREES"
else
  user_trees=(/usr/include /usr/share/doc /usr/share/man /usr/lib/python3*)
fi
tree_mib="${BENCH_TREE_MIB:-300}"
tiny_files="${BENCH_TINY_FILES:-1000000}"
huge_files="${BENCH_HUGE_FILES:-10000000}"
parts=" ${BENCH_ONLY:-small large mid sync tree tiny scaling} "
[ "${BENCH_SCALING:-1}" = 0 ] && parts="${parts/ scaling / }"
[ "${BENCH_HUGE:-0}" = 1 ] && parts+="tiny-huge "
wants() { [[ "$parts" == *" $1 "* ]]; }

for tool in "$bin_dir/dvkdll" "$bin_dir/mkvesk" hyperfine zip unzip zstd xz tar /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool not found" >&2; exit 2; }
done
export PATH="$bin_dir:$PATH"

work="$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench.XXXXXX")"
mounts=()       # file systems of the tiny trees, unmounted at the end
packer_pid=     # the process group packing in the background
clean_up() {
  cd /
  [ -z "$packer_pid" ] || kill -- -"$packer_pid" 2>/dev/null || true
  local m
  for m in "${mounts[@]}"; do umount "$m" 2>/dev/null || umount -l "$m"; done
  rm -rf --one-file-system "$work"
}
trap clean_up EXIT
cd "$work"
results="$work/results.tsv"   # section, operation, contender, median s, units/s, unit, peak KiB, ratio
all_results="$work/all-results.tsv"  # the same, never emptied: the targets read it
sizes="$work/sizes.tsv"       # corpus, format, bytes

log() { echo "== $*" >&2; }

check_disk() {
  # Raw corpora, four archives of each, one extraction, the tree of files
  # under the streaming threshold with its archives, and the scaling archives;
  # the tree corpus about 4 times over (one extraction, six archives), and
  # 1.6 KiB for each tiny file (two copies, on their own file system, and
  # four archives).
  local need_mib=0 free_mib
  if wants small || wants large || wants mid || wants sync || wants scaling; then
    need_mib=$(( large_mib * 6 + mid_file_bytes * mid_files * 3 / 1048576 + 2500 ))
  fi
  wants tree && need_mib=$(( need_mib + tree_mib * 4 ))
  wants tiny && need_mib=$(( need_mib + tiny_files * 16 / 10240 ))
  wants tiny-huge && need_mib=$(( need_mib + huge_files / 1024 ))
  free_mib=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
  log "free space in $work: ${free_mib} MiB, the run needs about ${need_mib} MiB"
  if [ "$free_mib" -lt "$need_mib" ]; then
    echo "run.sh: not enough free space; set TMPDIR elsewhere or lower BENCH_LARGE_MIB" >&2
    exit 2
  fi
}

# --- corpora ---------------------------------------------------------------

# Copies regular files (no symbolic links, no compressed or byte-code files)
# of the small trees, keeping their paths, until $small_files are in.
build_small_corpus() {
  mkdir small
  local tree
  for tree in "${small_trees[@]}"; do
    [ -d "$tree" ] || continue
    local have now
    have=$(find small -type f | wc -l)
    [ "$have" -ge "$small_files" ] && break
    # Names stay well under the 259 bytes an entry name may have.
    find "$tree" -type f -size -"$max_small_size" ! -name '*.gz' ! -name '*.pyc' -print0 2>/dev/null |
      sort -z | grep -z -v '.\{200\}' >candidates || true
    head -z -n $(( small_files - have )) candidates | tar -cf - --null --no-recursion -T - 2>/dev/null |
      tar -xf - -C small
    now=$(find small -type f | wc -l)
    printf '  %6d  %s\n' $(( now - have )) "$tree" >>small-trees.txt
    log "small corpus: $now files after $tree"
  done
  rm -f candidates
}

# Concatenates the system's shared libraries, in a fixed order and again
# from the start when they run out, into $large_parts equal files.
build_large_corpus() {
  mkdir large
  local libs part_bytes=$(( large_mib * 1024 * 1024 / large_parts ))
  libs="$(find /usr/lib -xdev -type f -name '*.so*' -size +16k 2>/dev/null | sort -u)"
  [ -n "$libs" ] || { echo "run.sh: no shared libraries found" >&2; exit 2; }
  # head closes the pipe once it has enough: the repeated passes die of SIGPIPE.
  set +o pipefail
  for pass in 1 2 3 4 5 6 7 8; do xargs -d '\n' cat <<<"$libs"; done 2>/dev/null |
    head -c $(( part_bytes * large_parts )) | split -b "$part_bytes" -d - large/part-
  set -o pipefail
  log "large corpus: $(find large -type f | wc -l) files, $(du -sm large | cut -f1) MiB"
}

# Cuts the large corpus, again from the start when it runs out, into
# $mid_files files of $mid_file_bytes.
build_mid_corpus() {
  mkdir mid
  local total=$(( mid_file_bytes * mid_files )) pass
  set +o pipefail
  for (( pass = 0; pass <= total / (large_mib << 20); pass++ )); do cat large/part-*; done |
    head -c "$total" | split -b "$mid_file_bytes" -d -a 3 - mid/part-
  set -o pipefail
  log "mid corpus: $(find mid -type f | wc -l) files of $mid_file_bytes bytes"
}

# Copies the first of $user_trees, whole and as they are (tar keeps names,
# symbolic and hard links, modes and times), until they hold $tree_mib MiB.
build_tree_corpus() {
  mkdir tree
  local t abs mib=0 taken=()
  for t in "${user_trees[@]}"; do
    [ "$mib" -ge "$tree_mib" ] && break
    if [ ! -d "$t" ] || [ -L "$t" ]; then continue; fi
    abs=$(realpath -s "$t")
    taken+=("${abs#/}")
    mib=$(( mib + $(du -sm "$abs" | cut -f1) ))
  done
  [ ${#taken[@]} -gt 0 ] || { echo "run.sh: none of the trees ${user_trees[*]} is a directory" >&2; exit 2; }
  # One tar for all, so that hard links between the trees stay links.
  tar -cf - -C / "${taken[@]}" | tar -xf - -C tree
  describe_tree tree "${taken[@]/#//}" >tree-contents.txt
  log "tree corpus: $(du -sm tree | cut -f1) MiB from ${taken[*]/#//}"
}

# describe_tree DIR SOURCE...: what the tree corpus holds, as a table.
describe_tree() {
  local dir=$1 files bytes dirs symlinks hardlinks compressed duplicates deepest widest
  shift
  files=$(find "$dir" -type f | wc -l)
  bytes=$(corpus_bytes "$dir")
  dirs=$(find "$dir" -mindepth 1 -type d | wc -l)
  symlinks=$(find "$dir" -type l | wc -l)
  # Names beyond the first of each file.
  hardlinks=$(find "$dir" -type f -links +1 -printf '%i\n' | sort | uniq -c | awk '{ n += $1 - 1 } END { print n + 0 }')
  compressed=$(find "$dir" -type f -regextype posix-extended \
      -iregex '.*\.(gz|tgz|bz2|tbz2?|xz|txz|lz|lz4|lzma|zst|z|zip|jar|whl|7z|png|jpe?g|gif|webp|woff2?)' -printf '%s\n' |
    awk '{ n++; s += $1 } END { printf "%d (%.1f MB)", n, s / 1e6 }')
  # Non-empty files whose content an earlier file has, each file counted
  # once whatever its names; the two finds list the same files in one order.
  duplicates=$(paste -d ' ' <(find "$dir" -type f -size +0 -printf '%i %s\n') \
                            <(find "$dir" -type f -size +0 -print0 | xargs -0 -r sha1sum | sed 's/^\\//' | cut -d ' ' -f 1) |
    awk '!inode[$1]++ && content[$3]++ { n++; s += $2 } END { printf "%d (%.1f MB)", n, s / 1e6 }')
  deepest=$(find "$dir" -mindepth 1 -printf '%d\n' | sort -n | tail -n 1)
  widest=$(find "$dir" -mindepth 1 -printf '%h\n' | sort | uniq -c | sort -n | tail -n 1 | awk '{ print $1 }')
  echo "Tree corpus, copied whole from $*:"
  echo
  echo "| files | bytes | directories | symbolic links | hard links | compressed (by name) | same content as an earlier file | deepest | widest directory |"
  echo "|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  echo "| $files | $bytes | $dirs | $symlinks | $hardlinks | $compressed | $duplicates | $deepest levels | $widest entries |"
}

# make_tiny_fs DIR FILES COPIES: a directory DIR with room for COPIES trees
# of FILES tiny files.  Where the run may mount (root, mkfs.ext4), DIR is an
# ext4 image of its own in the work directory (1 KiB blocks, files of up to
# about 130 bytes kept in their inodes): it goes with one unmount, where
# removing a million files from a disk can take minutes.  Elsewhere DIR is
# a directory of the work directory, which must have the inodes and space.
make_tiny_fs() {
  local dir=$1 inodes=$(( $2 * $3 + $2 / 100 + 1000 ))
  mkdir "$dir"
  if [ "$(id -u)" = 0 ] && command -v mkfs.ext4 >/dev/null &&
     truncate -s $(( inodes * 3 / 2 + 65536 ))K "$dir.img" &&
     mkfs.ext4 -q -F -b 1024 -I 256 -N "$inodes" -O inline_data -E nodiscard "$dir.img" &&
     mount -o loop "$dir.img" "$dir"; then
    mounts+=("$work/$dir")
    echo "ext4 image of its own, 1 KiB blocks, small files in their inodes" >"$dir.where"
    return
  fi
  rm -f "$dir.img"
  echo "the work directory's file system" >"$dir.where"
  local free_inodes free_mib
  read -r free_inodes < <(df -Pi "$work" | awk 'NR == 2 { print $2 ? $4 : -1 }')
  free_mib=$(df -Pm "$work" | awk 'NR == 2 { print $4 }')
  log "$dir: no file system of its own, $free_inodes inodes and $free_mib MiB free in the work directory"
  if [ "$free_inodes" -ge 0 ] && [ "$free_inodes" -lt "$inodes" ] || [ "$free_mib" -lt $(( inodes * 4 / 1024 )) ]; then
    echo "run.sh: not enough inodes or space for $2 files; set TMPDIR elsewhere or lower BENCH_TINY_FILES" >&2
    exit 2
  fi
}

# make_tiny_tree DIR FILES: FILES files of 0 to 200 bytes of words and
# numbers, with varied names, 1,000 a directory, the directories nested ten
# wide (0/0/0 to 9/9/9 for 10^6 files); the same bytes on every run.
make_tiny_tree() {
  local dir=$1 files=$2 dirs width
  dirs=$(( (files + 999) / 1000 ))
  width=$(( ${#dirs} - ($(( 10 ** (${#dirs} - 1) )) == dirs) ))
  [ "$width" -ge 1 ] || width=1
  log "$dir: making $files tiny files in $dirs directories"
  mkdir -p "$dir"
  seq 0 $(( dirs - 1 )) | awk -v w="$width" -v d="$dir" \
    '{ s = sprintf("%0" w "d", $1); p = d; for (i = 1; i <= w; i++) p = p "/" substr(s, i, 1); print $1 "\t" p }' >"$dir.dirs"
  cut -f 2 "$dir.dirs" | xargs -d '\n' mkdir -p
  # Each directory's files come from a generator seeded with its number.
  xargs -d '\n' -n 50 -P 8 awk -v files="$files" '
    BEGIN {
      nw = split("alpha beta gamma delta value index count total name path size data item node list map key 0 1 2 42 1024 true false null", words, " ")
      ne = split("txt c h json md py cfg log", exts, " ")
      for (a = 1; a < ARGC; a++) {
        split(ARGV[a], d, "\t"); srand(d[1] + 1)
        for (j = 0; j < 1000 && d[1] * 1000 + j < files; j++) {
          len = int(rand() * 201); text = ""
          while (length(text) < len) text = text words[1 + int(rand() * nw)] (rand() < 0.15 ? "\n" : " ")
          name = d[2] "/" words[1 + int(rand() * 16)] "-" j "." exts[1 + int(rand() * ne)]
          printf "%s", substr(text, 1, len) >name
          close(name)
        }
      }
      exit
    }' <"$dir.dirs"
  rm -f "$dir.dirs"
}

corpus_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }'; }
corpus_entries() { find "$1" -mindepth 1 | wc -l; }
corpus_mb() { awk -v b="$(corpus_bytes "$1")" 'BEGIN { print b / 1e6 }'; }

# --- packing ---------------------------------------------------------------

# The creation commands, packing the contents of corpus $1 into $2.*; the
# same commands make the archives the other measurements read, except the
# .tar.zst: that one is one single-threaded level-3 stream (zstd's workers
# cut the stream into jobs and change its bytes), the size the release's
# target is a ratio to.  mkvesk with --no-sync, as tar and zip make nothing
# durable either: the sync rows give the cost of its default.
create_vesk()   { echo "mkvesk -q --no-sync $2.vsk -C $1 ."; }
create_vesk10() { echo "mkvesk -q --no-sync --solid-size 0 $2-1.0.vsk -C $1 ."; }
create_zip()    { echo "sh -c 'cd $1 && zip -qr ../$2.zip .'"; }
create_tarzst() { echo "sh -c 'tar -cf - -C $1 . | zstd -q -3 -T0 -o $2.tar.zst'"; }
pack_tarzst()   { echo "sh -c 'tar -cf - -C $1 . | zstd -q -3 --single-thread -o $2.tar.zst'"; }

# The tiny trees live on file systems of their own (make_tiny_fs).
declare -A corpus_dirs=([tiny]=tiny-fs/tiny [tiny-huge]=tiny-huge-fs/tiny-huge)
dir_of() { echo "${corpus_dirs[$1]:-$1}"; }

# pack_corpus CORPUS FORMAT...: FORMAT is vesk, vesk10 (the 1.0 layout),
# vesk19 (-l 19), zip, tarzst, or tarzst19 (zstd -19 --long=27, on all
# cores: a reference for the size, its bytes depend on the threads).
pack_corpus() {
  local corpus=$1 dir format
  dir=$(dir_of "$corpus")
  shift
  printf '%s\t%s\t%s\n' "$corpus" raw "$(corpus_bytes "$dir")" >>"$sizes"
  for format in "$@"; do
    log "packing $corpus as $format"
    case $format in
      vesk)   sh -c "$(create_vesk "$dir" "$corpus")";   record_size "$corpus" mkvesk "$corpus.vsk" ;;
      vesk10) sh -c "$(create_vesk10 "$dir" "$corpus")"; record_size "$corpus" "mkvesk --solid-size 0" "$corpus-1.0.vsk" ;;
      vesk19) mkvesk -q --no-sync -l 19 "$corpus-19.vsk" -C "$dir" .
              record_size "$corpus" "mkvesk -l 19" "$corpus-19.vsk" ;;
      zip)    sh -c "$(create_zip "$dir" "$corpus")";    record_size "$corpus" "zip -r" "$corpus.zip" ;;
      tarzst) sh -c "$(pack_tarzst "$dir" "$corpus")";   record_size "$corpus" "tar | zstd -3" "$corpus.tar.zst" ;;
      tarzst19) tar -cf - -C "$dir" . | zstd -q -19 --long=27 -T0 -o "$corpus-19.tar.zst"
                record_size "$corpus" "tar | zstd -19 --long=27" "$corpus-19.tar.zst" ;;
    esac
  done
}

# tar | xz -9 on one thread, the smallest it makes, takes minutes: it runs
# in its own process group while the other corpora are made and packed,
# and is waited for before the first measurement.
start_packing_xz() {
  log "packing $1 as tar | xz -9, in the background"
  setsid sh -c "tar -cf - -C $(dir_of "$1") . | xz -q -9 -T1 >$1.tar.xz" &
  packer_pid=$!
}
finish_packing_xz() {
  log "waiting for tar | xz -9"
  wait "$packer_pid" || { echo "run.sh: tar | xz -9 failed (status $?)" >&2; exit 2; }
  packer_pid=
  record_size "$1" "tar | xz -9" "$1.tar.xz"
}

record_size() { printf '%s\t%s\t%s\n' "$1" "$2" "$(stat -c %s "$3")" >>"$sizes"; }

# --- timing ----------------------------------------------------------------

# Times one command once under hyperfine (no shell, output to /dev/null for
# every contender alike) and its peak memory under /usr/bin/time.
# Prints "seconds peak_kib".
time_once() {
  local command=$1 prepare=$2
  local args=(-N --runs 1 --style none --export-json run.json)
  [ -n "$prepare" ] && args+=(--prepare "$prepare")
  rm -f run.json peak.txt
  # A contender that fails stops the run (hyperfine says which), instead of
  # leaving a row of the figures before it.
  hyperfine "${args[@]}" "/usr/bin/time -f %M -o peak.txt $command" >/dev/null || return
  echo "$(sed -n 's/^ *"median": \([0-9.e-]*\),$/\1/p' run.json) $(tail -n 1 peak.txt)"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# measure SECTION OPERATION UNITS UNIT ROUNDS PREPARE LABEL COMMAND [LABEL COMMAND]...
# Runs ROUNDS rounds, each contender once per round in turn, so that a slow
# drift of the machine hits all of them alike. The first contender is ours:
# the ratio column is each contender's median time over ours.
measure() {
  local section=$1 operation=$2 units=$3 unit=$4 rounds=$5 prepare=$6
  shift 6
  local labels=() commands=() i round
  while [ $# -gt 0 ]; do labels+=("$1"); commands+=("$2"); shift 2; done
  log "$section: $operation (${#labels[@]} contenders, $rounds rounds)"
  for i in "${!labels[@]}"; do : >"times.$i"; : >"peaks.$i"; done
  for (( round = 0; round < rounds; round++ )); do
    for i in "${!labels[@]}"; do
      local result seconds peak
      result=$(time_once "${commands[$i]}" "$prepare")
      read -r seconds peak <<<"$result"
      echo "$seconds" >>"times.$i"
      echo "$peak" >>"peaks.$i"
    done
  done
  local ours
  ours=$(median <times.0)
  for i in "${!labels[@]}"; do
    local med peak
    med=$(median <"times.$i")
    peak=$(sort -n "peaks.$i" | tail -n 1)
    awk -v s="$section" -v o="$operation" -v l="${labels[$i]}" -v t="$med" -v n="$units" \
        -v u="$unit" -v p="$peak" -v r="$ours" \
        'BEGIN { printf "%s\t%s\t%s\t%.4f\t%.1f\t%s\t%d\t%.2f\n", s, o, l, t, n / t, u, p, t / r }' |
      tee -a "$all_results" >>"$results"
  done
}

# thread_rows LABEL COMMAND: contenders running COMMAND with the engine's
# decoding workers set to each of $thread_counts, appended to $threaded.
thread_rows() {
  local n
  for n in "${thread_counts[@]}"; do
    threaded+=("$1, $n thread$( [ "$n" = 1 ] || echo s)" "env DEVESK_THREADS=$n $2")
  done
}

fresh_dir() { echo "sh -c 'rm -rf out && mkdir out'"; }

bench_corpus() {
  local c=$1 entries mb threaded
  entries=$(corpus_entries "$c")
  mb=$(corpus_mb "$c")
  local limits=("cat (raw files)" "sh -c 'find $c -type f -print0 | xargs -0 cat'"
                "zstd -dc (limit)" "zstd -dc $c.tar.zst")
  measure "$c" list "$entries" entries/s $(( runs * 2 )) "" \
    "dvkdll L" "dvkdll L $c.vsk" \
    "dvkdll L (1.0 layout)" "dvkdll L $c-1.0.vsk" \
    "unzip -l" "unzip -l $c.zip" \
    "tar -t (zstd)" "tar --zstd -tf $c.tar.zst"
  threaded=(); thread_rows "dvkdll T" "dvkdll T $c.vsk"
  measure "$c" test "$mb" MB/s "$runs" "" \
    "dvkdll T" "dvkdll T $c.vsk" \
    "dvkdll T (1.0 layout)" "dvkdll T $c-1.0.vsk" \
    "${threaded[@]}" \
    "unzip -tq" "unzip -tq $c.zip" \
    "zstd -t" "zstd -tq $c.tar.zst" \
    "${limits[@]}"
  threaded=(); thread_rows "dvkdll P" "dvkdll P $c.vsk"
  measure "$c" print "$mb" MB/s "$runs" "" \
    "dvkdll P" "dvkdll P $c.vsk" \
    "dvkdll P (1.0 layout)" "dvkdll P $c-1.0.vsk" \
    "${threaded[@]}" \
    "unzip -p" "unzip -p $c.zip" \
    "zstd -dc | tar -xO" "sh -c 'zstd -dc $c.tar.zst | tar -xOf -'" \
    "${limits[@]}"
  threaded=(); thread_rows "dvkdll X" "sh -c 'cd out && dvkdll X ../$c.vsk'"
  measure "$c" extract "$mb" MB/s "$runs" "$(fresh_dir)" \
    "dvkdll X" "sh -c 'cd out && dvkdll X ../$c.vsk'" \
    "dvkdll X (1.0 layout)" "sh -c 'cd out && dvkdll X ../$c-1.0.vsk'" \
    "${threaded[@]}" \
    "unzip -q" "unzip -q $c.zip -d out" \
    "tar -x (zstd)" "tar --zstd -xf $c.tar.zst -C out"
  measure "$c" create "$mb" MB/s "$runs" "sh -c 'rm -f new.vsk new-1.0.vsk new.zip new.tar.zst'" \
    "mkvesk" "$(create_vesk "$c" new)" \
    "mkvesk --solid-size 0" "$(create_vesk10 "$c" new)" \
    "zip -r" "$(create_zip "$c" new)" \
    "tar | zstd -3 -T0" "$(create_tarzst "$c" new)"
  rm -rf out new.* new-1.0.*
}

# Files just under the streaming threshold: mkvesk's peak memory at the
# default thread count, and dvkdll's on what it wrote.
bench_mid() {
  local mb
  mb=$(corpus_mb mid)
  measure mid test "$mb" MB/s "$runs" "" \
    "dvkdll T" "dvkdll T mid.vsk" \
    "zstd -dc (limit)" "zstd -dc mid.tar.zst"
  measure_create mid mid "$mb" "$runs"
}

# measure_create CORPUS DIR MB ROUNDS [keep]: mkvesk beside tar | zstd -3
# -T0; with keep, mkvesk writes CORPUS.vsk, which stays (the preparation
# runs before each contender: it cannot remove that one).
measure_create() {
  local archive=new prepare="sh -c 'rm -f new.vsk new.tar.zst'"
  if [ "${5:-}" = keep ]; then archive=$1 prepare="rm -f new.tar.zst"; fi
  measure "$1" create "$3" MB/s "$4" "$prepare" \
    "mkvesk" "$(create_vesk "$2" "$archive")" \
    "tar | zstd -3 -T0" "$(create_tarzst "$2" new)"
  if [ "${5:-}" = keep ]; then record_size "$1" mkvesk "$1.vsk"; fi
  rm -f new.*
}

# mkvesk as it runs by default, each volume and the directories made
# durable before and after the renames, against the same without.
bench_sync() {
  local c mb
  for c in small large; do
    mb=$(corpus_mb "$c")
    measure "$c" "create, synced" "$mb" MB/s "$runs" "sh -c 'rm -f new.vsk'" \
      "mkvesk --no-sync" "$(create_vesk "$c" new)" \
      "mkvesk (synced)" "mkvesk -q new.vsk -C $c ."
  done
  rm -f new.*
}

# The tree as users have one: the rows of the targets with their peers.
# Printing also goes into a pipe, both sides through the same shell and cat.
bench_tree() {
  local mb entries
  mb=$(corpus_mb tree)
  entries=$(corpus_entries tree)
  measure tree list "$entries" entries/s $(( runs * 2 )) "" \
    "dvkdll L" "dvkdll L tree.vsk" \
    "tar -t (zstd)" "tar --zstd -tf tree.tar.zst"
  measure tree test "$mb" MB/s "$runs" "" \
    "dvkdll T" "dvkdll T tree.vsk" \
    "zstd -t" "zstd -tq tree.tar.zst" \
    "zstd -dc (limit)" "zstd -dc tree.tar.zst"
  measure tree print "$mb" MB/s "$runs" "" \
    "dvkdll P" "dvkdll P tree.vsk" \
    "zstd -dc | tar -xO" "sh -c 'zstd -dc tree.tar.zst | tar -xOf -'" \
    "zstd -dc (limit)" "zstd -dc tree.tar.zst"
  measure tree "print | cat" "$mb" MB/s "$runs" "" \
    "dvkdll P | cat" "sh -c 'dvkdll P tree.vsk | cat >/dev/null'" \
    "zstd -dc | cat" "sh -c 'zstd -dc tree.tar.zst | cat >/dev/null'"
  measure tree extract "$mb" MB/s "$runs" "$(fresh_dir)" \
    "dvkdll X" "sh -c 'cd out && dvkdll X ../tree.vsk'" \
    "tar -x (zstd)" "tar --zstd -xf tree.tar.zst -C out"
  rm -rf out
  measure_create tree tree "$mb" "$runs"
}

# bench_tiny CORPUS ROUNDS EXTRACT: memory on a tree of tiny files, mkvesk's
# above all; with EXTRACT=1 also one extraction onto the tree's file system.
bench_tiny() {
  local c=$1 rounds=$2 dir mb entries
  dir=$(dir_of "$c")
  mb=$(corpus_mb "$dir")
  entries=$(corpus_entries "$dir")
  # Creation first: a corpus not packed by mkvesk (tiny-huge, where one run
  # takes minutes) is read in the archive its row makes.
  measure_create "$c" "$dir" "$mb" "$rounds" "$([ -f "$c.vsk" ] || echo keep)"
  measure "$c" list "$entries" entries/s "$rounds" "" \
    "dvkdll L" "dvkdll L $c.vsk" \
    "tar -t (zstd)" "tar --zstd -tf $c.tar.zst"
  measure "$c" test "$mb" MB/s "$rounds" "" \
    "dvkdll T" "dvkdll T $c.vsk" \
    "zstd -dc (limit)" "zstd -dc $c.tar.zst"
  # Each extraction of a million files takes half a minute: one is enough
  # for the memory it takes.
  if [ "$3" = 1 ]; then
    measure "$c" extract "$mb" MB/s 1 "sh -c 'rm -rf ${dir%/*}/out && mkdir ${dir%/*}/out'" \
      "dvkdll X" "sh -c 'cd ${dir%/*}/out && dvkdll X $work/$c.vsk'"
  fi
  # The extracted files go with their file system at the end.
}

# build_tiny_corpus CORPUS FILES COPIES FORMAT...: FILES tiny files made on
# a file system of their own, with room for COPIES, packed as FORMATs.
build_tiny_corpus() {
  local c=$1 files=$2 copies=$3
  shift 3
  make_tiny_fs "$c-fs" "$files" "$copies"
  make_tiny_tree "$(dir_of "$c")" "$files"
  echo "$files files of 0 to 200 bytes, 1,000 a directory, on $(cat "$c-fs.where")" >"$c-contents.txt"
  pack_corpus "$c" "$@"
}

# --- listing scaling -------------------------------------------------------

# 100 directories of 1,000 small files: the first directory, the first ten
# and all of them make the 1,000, 10,000 and 100,000-entry archives.
build_scaling_archives() {
  log "scaling: making 100,000 small files and 10 sparse files of 1 GiB"
  mkdir -p many huge tiny
  local d
  for d in $(seq -w 0 99); do
    mkdir "many/$d"
    (cd "many/$d" && seq -w 0 999 | awk '{ print "entry " $0 " of a listing benchmark" >$0; close($0) }')
  done
  for d in $(seq 0 9); do truncate -s 1G "huge/$d"; echo "entry $d" >"tiny/$d"; done
  (cd many && mkvesk -q ../scale-1000.vsk 00 && mkvesk -q ../scale-10000.vsk 0? && mkvesk -q ../scale-100000.vsk .)
  mkvesk -q scale-huge.vsk -C huge .
  mkvesk -q scale-tiny.vsk -C tiny .
  (cd many && zip -qr ../scale-1000.zip 00 && zip -qr ../scale-10000.zip 0? && zip -qr ../scale-100000.zip .)
  (cd tiny && zip -qr ../scale-tiny.zip .)
  # Entries as stored: the files and the directories.
  printf '%s %s\n' tiny 10 huge 10 1000 "$(find many/00 | wc -l)" \
    10000 "$(find many/0? | wc -l)" 100000 "$(find many -mindepth 1 | wc -l)" >scale-entries.txt
}

bench_scaling() {
  local name entries
  for name in tiny huge 1000 10000 100000; do
    entries=$(awk -v n="$name" '$1 == n { print $2 }' scale-entries.txt)
    local contenders=("dvkdll L" "dvkdll L scale-$name.vsk")
    # zip of 10 GiB of zeros takes minutes; the huge archive is about our
    # listing not growing with declared sizes, compared with the tiny one.
    [ -f "scale-$name.zip" ] && contenders+=("unzip -l" "unzip -l scale-$name.zip")
    measure scaling "list $name ($entries entries)" "$entries" entries/s $(( runs * 2 )) "" "${contenders[@]}"
    printf '%s\t%s\t%s\n' scaling "scale-$name.vsk" "$(stat -c %s "scale-$name.vsk")" >>"$sizes"
  done
}

# --- report ----------------------------------------------------------------

print_machine() {
  echo "Machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -n 1), Linux $(uname -r)," \
       "$(awk '/MemTotal/ { printf "%.0f GiB RAM", $2 / 1048576 }' /proc/meminfo); medians of $runs rounds (listing: twice as many)"
}

# Prints the measurements so far and starts a new table: each part of the
# run shows its table as soon as it ends.
print_results() {
  echo
  echo "| corpus | operation | contender | median s | rate | peak MiB | time / ours |"
  echo "|---|---|---|---:|---:|---:|---:|"
  # A '|' inside a cell would end it.
  awk -F'\t' '{ gsub(/\|/, "\\|") } { printf "| %s | %s | %s | %.3f | %.0f %s | %.1f | %.2f |\n", $1, $2, $3, $4, $5, $6, $7 / 1024, $8 }' "$results"
  : >"$results"
}

print_sizes() {
  [ -s "$sizes" ] || return 0
  echo
  echo "| corpus | archive | bytes | of raw | × tar \| zstd -3 |"
  echo "|---|---|---:|---:|---:|"
  # Each corpus's archives together, in the order the corpora came.
  awk -F'\t' 'NR == FNR { if ($2 == "raw") raw[$1] = $3; if ($2 == "tar | zstd -3") tz[$1] = $3; next }
              $1 != "scaling" { name = $2; gsub(/\|/, "\\|", name)
                if (!($1 in rows)) order[++n] = $1
                rows[$1] = rows[$1] sprintf("| %s | %s | %d | %.1f%% | %s |\n", $1, name, $3, 100 * $3 / raw[$1],
                                            ($1 in tz) && $2 != "raw" ? sprintf("%.3f", $3 / tz[$1]) : "") }
              END { for (i = 1; i <= n; i++) printf "%s", rows[order[i]] }' "$sizes" "$sizes"
  if [ -f small-trees.txt ]; then
    echo
    echo "Small-files corpus, files per source tree:"
    cat small-trees.txt
  fi
  if [ -f tree-contents.txt ]; then
    echo
    cat tree-contents.txt
  fi
  local c
  for c in tiny tiny-huge; do
    [ -f "$c-contents.txt" ] && printf '\n%s corpus: %s\n' "$c" "$(cat "$c-contents.txt")"
  done
  return 0
}

# --- targets ---------------------------------------------------------------

# row_field SECTION OPERATION CONTENDER COLUMN: a column of a measured row
# (4: median seconds, 7: peak KiB).
row_field() {
  awk -F'\t' -v s="$1" -v o="$2" -v l="$3" -v c="$4" '$1 == s && $2 == o && $3 == l { print $c }' "$all_results"
}
archive_bytes() { awk -F'\t' -v c="$1" -v a="$2" '$1 == c && $2 == a { print $3 }' "$sizes"; }

# target_row TARGET VALUE MEASURED LIMIT AT_MOST: one line of the targets
# table; the target is met when VALUE is at most (AT_MOST=1) or at least
# (AT_MOST=0) LIMIT.
target_row() {
  awk -v t="$1" -v v="$2" -v m="$3" -v limit="$4" -v at_most="$5" \
    'BEGIN { met = at_most ? v <= limit : v >= limit; printf "| %s | %s | %s |\n", t, m, met ? "met" : "missed" }'
}

# time_ratio SECTION OPERATION NUMERATOR DENOMINATOR: the first row's median
# time over the second's, as "RATIO MEASURED".
time_ratio() {
  local a b
  a=$(row_field "$1" "$2" "$3" 4)
  b=$(row_field "$1" "$2" "$4" 4)
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.2f %.2f × (%.3f s over %.3f s)\n", a / b, a / b, a, b }'
}

# size_ratio CORPUS ARCHIVE REFERENCE: the first archive's size over the
# second's, as "RATIO MEASURED".
size_ratio() {
  awk -v a="$(archive_bytes "$1" "$2")" -v b="$(archive_bytes "$1" "$3")" \
    'BEGIN { printf "%.3f %.3f × (%.1f MB against %.1f MB)\n", a / b, a / b, a / 1e6, b / 1e6 }'
}

# The targets of the parts that ran, from their rows.
print_targets() {
  local c op ratio measured
  [[ "$parts" =~ \ (small|large|mid|tree|tiny|tiny-huge)\  ]] || return 0
  echo
  echo "| target | measured | |"
  echo "|---|---|---|"
  if wants small; then
    read -r ratio measured < <(size_ratio small mkvesk "tar | zstd -3")
    target_row "small archive ≤ 0.90 × \`tar \\| zstd -3\`, headers included" "$ratio" "$measured" 0.90 1
  fi
  for c in small large; do
    wants "$c" || continue
    for op in "test T" "print P"; do
      read -r ratio measured < <(time_ratio "$c" "${op% *}" "zstd -dc (limit)" "dvkdll ${op#* }")
      target_row "$c: \`dvkdll ${op#* }\` ≥ 3 × single-thread \`zstd -dc\`" "$ratio" "$measured" 3 0
    done
  done
  if wants small; then
    read -r ratio measured < <(time_ratio small extract "tar -x (zstd)" "dvkdll X")
    target_row "small: \`dvkdll X\` ≥ 1.8 × \`tar -x\`" "$ratio" "$measured" 1.8 0
  fi
  for c in small large; do
    wants "$c" || continue
    read -r ratio measured < <(time_ratio "$c" list "dvkdll L" "dvkdll L (1.0 layout)")
    target_row "$c: \`dvkdll L\` no slower than on the 1.0 layout" "$ratio" "$measured" 1 1
  done
  for c in small large; do
    wants "$c" || continue
    read -r ratio measured < <(time_ratio "$c" create "mkvesk" "tar | zstd -3 -T0")
    target_row "$c: \`mkvesk\` ≤ 1.2 × the time of \`tar \\| zstd -3 -T0\`" "$ratio" "$measured" 1.2 1
  done
  if wants tree; then
    read -r ratio measured < <(size_ratio tree mkvesk "tar | zstd -3")
    target_row "tree archive ≤ 0.90 × \`tar \\| zstd -3\`, default settings" "$ratio" "$measured" 0.90 1
    read -r ratio measured < <(size_ratio tree "mkvesk -l 19" "tar | xz -9")
    target_row "tree: \`mkvesk -l 19\` archive ≤ 1.03 × \`tar \\| xz -9\`" "$ratio" "$measured" 1.03 1
    read -r ratio measured < <(time_ratio tree test "zstd -dc (limit)" "dvkdll T")
    target_row "tree: \`dvkdll T\` ≥ 3 × single-thread \`zstd -dc\`" "$ratio" "$measured" 3 0
    read -r ratio measured < <(time_ratio tree "print | cat" "zstd -dc | cat" "dvkdll P | cat")
    target_row "tree: \`dvkdll P \\| cat\` ≥ 1.5 × \`zstd -dc \\| cat\`" "$ratio" "$measured" 1.5 0
    read -r ratio measured < <(time_ratio tree extract "tar -x (zstd)" "dvkdll X")
    target_row "tree: \`dvkdll X\` ≥ 2 × \`tar -x\`" "$ratio" "$measured" 2 0
    read -r ratio measured < <(time_ratio tree create "mkvesk" "tar | zstd -3 -T0")
    target_row "tree: \`mkvesk\` ≤ 0.9 × the time of \`tar \\| zstd -3 -T0\`" "$ratio" "$measured" 0.9 1
  fi
  if awk -F'\t' '$3 ~ /^dvkdll/ { found = 1 } END { exit !found }' "$all_results"; then
    read -r ratio measured < <(awk -F'\t' '$3 ~ /^dvkdll/ && $7 > max { max = $7; row = $1 " " $2 ", " $3 }
      END { gsub(/\|/, "\\|", row); printf "%.1f at most %.1f MiB (%s)\n", max / 1024, max / 1024, row }' "$all_results")
    target_row "\`dvkdll\` peak ≤ 64 MiB on every row" "$ratio" "$measured" 64 1
  fi
  for c in small large mid tree tiny tiny-huge; do
    wants "$c" || continue
    ratio=$(awk -v k="$(row_field "$c" create mkvesk 7)" 'BEGIN { printf "%.1f", k / 1024 }')
    local what=$c
    [ "$c" = tiny ] && what="tiny, $tiny_files files"
    [ "$c" = tiny-huge ] && what="tiny-huge, $huge_files files"
    target_row "$what: \`mkvesk\` peak ≤ 128 MiB, default threads" "$ratio" "$ratio MiB" 128 1
  done
}

check_disk
: >"$sizes"
if wants tree; then
  build_tree_corpus
  start_packing_xz tree
fi
if wants small || wants sync; then build_small_corpus; fi
if wants large || wants mid || wants sync; then build_large_corpus; fi
if wants mid; then build_mid_corpus; fi
if wants small; then pack_corpus small vesk vesk10 zip tarzst; fi
if wants large; then pack_corpus large vesk vesk10 zip tarzst; fi
if wants mid; then pack_corpus mid vesk tarzst; fi
if wants tree; then pack_corpus tree vesk vesk19 tarzst tarzst19; fi
if wants tiny; then build_tiny_corpus tiny "$tiny_files" 2 vesk tarzst; fi
if wants tree; then finish_packing_xz tree; fi
if wants small; then bench_corpus small; fi
if wants large; then bench_corpus large; fi
if wants mid; then bench_mid; fi
if wants sync; then bench_sync; fi
if wants tree; then bench_tree; fi
if wants tiny; then bench_tiny tiny "$runs" 1; fi
if wants tiny-huge; then
  # A round of each: one mkvesk of 10^7 files takes minutes.
  build_tiny_corpus tiny-huge "$huge_files" 1 tarzst
  bench_tiny tiny-huge 1 0
fi
echo
print_machine
print_results
print_sizes
print_targets
if wants scaling; then
  build_scaling_archives
  bench_scaling
  print_results
  echo
  awk -F'\t' '$1 == "scaling" { printf "%s: %d bytes\n", $2, $3 }' "$sizes"
fi
