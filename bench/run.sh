#!/usr/bin/env bash
# Benchmarks dvkdll and mkvesk against unzip/zip and tar with zstd on the
# same data, and against the machine's limits (cat, raw zstd decoding);
# then prints the release's targets with the ratios that meet or miss them.
#   bench/run.sh [BIN_DIR]     BIN_DIR holds dvkdll and mkvesk (default: build-bench/bin)
# Environment:
#   BENCH_RUNS=N         rounds per measurement, the median is reported (default 5)
#   BENCH_SMALL_FILES=N  files in the small-files corpus (default 32000)
#   BENCH_LARGE_MIB=N    size of the large corpus in MiB (default 1024)
#   BENCH_SCALING=0      skip the listing scaling run
#   BENCH_ONLY=sync      only the sync rows, on the small and large corpora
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

for tool in "$bin_dir/dvkdll" "$bin_dir/mkvesk" hyperfine zip unzip zstd tar /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool not found" >&2; exit 2; }
done
export PATH="$bin_dir:$PATH"

work="$(mktemp -d "${TMPDIR:-/tmp}/vesk-bench.XXXXXX")"
trap 'cd /; rm -rf "$work"' EXIT
cd "$work"
results="$work/results.tsv"   # section, operation, contender, median s, units/s, unit, peak KiB, ratio
all_results="$work/all-results.tsv"  # the same, never emptied: the targets read it
sizes="$work/sizes.tsv"       # corpus, format, bytes

log() { echo "== $*" >&2; }

check_disk() {
  # Raw corpora, four archives of each, one extraction, the tree of files
  # under the streaming threshold with its archives, and the scaling archives.
  local need_mib=$(( large_mib * 6 + mid_file_bytes * mid_files * 3 / 1048576 + 2500 )) free_mib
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
    local have=$(find small -type f | wc -l)
    [ "$have" -ge "$small_files" ] && break
    # Names stay well under the 259 bytes an entry name may have.
    find "$tree" -type f -size -"$max_small_size" ! -name '*.gz' ! -name '*.pyc' -print0 2>/dev/null |
      sort -z | grep -z -v '.\{200\}' >candidates || true
    head -z -n $(( small_files - have )) candidates | tar -cf - --null --no-recursion -T - 2>/dev/null |
      tar -xf - -C small
    local now=$(find small -type f | wc -l)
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
  log "large corpus: $(ls large | wc -l) files, $(du -sm large | cut -f1) MiB"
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

corpus_bytes() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }'; }
corpus_entries() { find "$1" -mindepth 1 | wc -l; }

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

# pack_corpus CORPUS FORMAT...: FORMAT is vesk, vesk10 (the 1.0 layout), zip or tarzst.
pack_corpus() {
  local corpus=$1 format
  shift
  printf '%s\t%s\t%s\n' "$corpus" raw "$(corpus_bytes "$corpus")" >>"$sizes"
  for format in "$@"; do
    log "packing $corpus as $format"
    case $format in
      vesk)   sh -c "$(create_vesk "$corpus" "$corpus")";   record_size "$corpus" mkvesk "$corpus.vsk" ;;
      vesk10) sh -c "$(create_vesk10 "$corpus" "$corpus")"; record_size "$corpus" "mkvesk --solid-size 0" "$corpus-1.0.vsk" ;;
      zip)    sh -c "$(create_zip "$corpus" "$corpus")";    record_size "$corpus" "zip -r" "$corpus.zip" ;;
      tarzst) sh -c "$(pack_tarzst "$corpus" "$corpus")";   record_size "$corpus" "tar | zstd -3" "$corpus.tar.zst" ;;
    esac
  done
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
  hyperfine "${args[@]}" "/usr/bin/time -f %M -o peak.txt $command" >/dev/null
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
  local c=$1 bytes entries mb threaded
  bytes=$(corpus_bytes "$c")
  entries=$(corpus_entries "$c")
  mb=$(awk -v b="$bytes" 'BEGIN { print b / 1e6 }')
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
  mb=$(awk -v b="$(corpus_bytes mid)" 'BEGIN { print b / 1e6 }')
  measure mid test "$mb" MB/s "$runs" "" \
    "dvkdll T" "dvkdll T mid.vsk" \
    "zstd -dc (limit)" "zstd -dc mid.tar.zst"
  measure mid create "$mb" MB/s "$runs" "sh -c 'rm -f new.vsk new.tar.zst'" \
    "mkvesk" "$(create_vesk mid new)" \
    "tar | zstd -3 -T0" "$(create_tarzst mid new)"
  rm -f new.*
}

# mkvesk as it runs by default, each volume and the directories made
# durable before and after the renames, against the same without.
bench_sync() {
  local c mb
  for c in small large; do
    mb=$(awk -v b="$(corpus_bytes "$c")" 'BEGIN { print b / 1e6 }')
    measure "$c" "create, synced" "$mb" MB/s "$runs" "sh -c 'rm -f new.vsk'" \
      "mkvesk --no-sync" "$(create_vesk "$c" new)" \
      "mkvesk (synced)" "mkvesk -q new.vsk -C $c ."
  done
  rm -f new.*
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
  echo
  echo "| corpus | archive | bytes | of raw | × tar \| zstd -3 |"
  echo "|---|---|---:|---:|---:|"
  awk -F'\t' 'NR == FNR { if ($2 == "raw") raw[$1] = $3; if ($2 == "tar | zstd -3") tz[$1] = $3; next }
              $1 != "scaling" { name = $2; gsub(/\|/, "\\|", name)
                printf "| %s | %s | %d | %.1f%% | %s |\n", $1, name, $3, 100 * $3 / raw[$1],
                       ($1 in tz) && $2 != "raw" ? sprintf("%.3f", $3 / tz[$1]) : "" }' "$sizes" "$sizes"
  echo
  echo "Small-files corpus, files per source tree:"
  cat small-trees.txt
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

print_targets() {
  local c op ratio measured
  echo
  echo "| target | measured | |"
  echo "|---|---|---|"
  read -r ratio measured < <(awk -v a="$(archive_bytes small mkvesk)" -v b="$(archive_bytes small "tar | zstd -3")" \
    'BEGIN { printf "%.3f %.3f × (%.1f MB against %.1f MB)\n", a / b, a / b, a / 1e6, b / 1e6 }')
  target_row "small archive ≤ 0.90 × \`tar \\| zstd -3\`, headers included" "$ratio" "$measured" 0.90 1
  for c in small large; do
    for op in "test T" "print P"; do
      read -r ratio measured < <(time_ratio "$c" "${op% *}" "zstd -dc (limit)" "dvkdll ${op#* }")
      target_row "$c: \`dvkdll ${op#* }\` ≥ 3 × single-thread \`zstd -dc\`" "$ratio" "$measured" 3 0
    done
  done
  read -r ratio measured < <(time_ratio small extract "tar -x (zstd)" "dvkdll X")
  target_row "small: \`dvkdll X\` ≥ 1.8 × \`tar -x\`" "$ratio" "$measured" 1.8 0
  for c in small large; do
    read -r ratio measured < <(time_ratio "$c" list "dvkdll L" "dvkdll L (1.0 layout)")
    target_row "$c: \`dvkdll L\` no slower than on the 1.0 layout" "$ratio" "$measured" 1 1
  done
  for c in small large; do
    read -r ratio measured < <(time_ratio "$c" create "mkvesk" "tar | zstd -3 -T0")
    target_row "$c: \`mkvesk\` ≤ 1.2 × the time of \`tar \\| zstd -3 -T0\`" "$ratio" "$measured" 1.2 1
  done
  read -r ratio measured < <(awk -F'\t' '$3 ~ /^dvkdll/ && $7 > max { max = $7; row = $1 " " $2 ", " $3 }
    END { printf "%.1f at most %.1f MiB (%s)\n", max / 1024, max / 1024, row }' "$all_results")
  target_row "\`dvkdll\` peak ≤ 64 MiB on every row" "$ratio" "$measured" 64 1
  for c in small large mid; do
    ratio=$(awk -v k="$(row_field "$c" create mkvesk 7)" 'BEGIN { printf "%.1f", k / 1024 }')
    target_row "$c: \`mkvesk\` peak ≤ 128 MiB, default threads" "$ratio" "$ratio MiB" 128 1
  done
}

check_disk
build_small_corpus
build_large_corpus
if [ "${BENCH_ONLY:-}" = sync ]; then
  bench_sync
  print_machine
  print_results
  exit 0
fi
build_mid_corpus
pack_corpus small vesk vesk10 zip tarzst
pack_corpus large vesk vesk10 zip tarzst
pack_corpus mid vesk tarzst
bench_corpus small
bench_corpus large
bench_mid
bench_sync
echo
print_machine
print_results
print_sizes
print_targets
if [ "${BENCH_SCALING:-1}" != 0 ]; then
  build_scaling_archives
  bench_scaling
  print_results
  echo
  awk -F'\t' '$1 == "scaling" { printf "%s: %d bytes\n", $2, $3 }' "$sizes"
fi
