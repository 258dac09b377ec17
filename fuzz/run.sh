#!/usr/bin/env bash
# Builds the fuzzers with clang into build-fuzz and runs each one for
# FUZZ_SECONDS (default 60), on a working copy of its seed corpus.
#   FUZZ_SECONDS=600 FUZZ_JOBS=4 fuzz/run.sh [fuzzer...]
# FUZZ_JOBS runs that many workers per fuzzer at once.  Crashes land in
# build-fuzz/artifacts/<fuzzer>/; a new one fails the run.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-fuzz"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-1}"
fuzzers=("$@")
[ ${#fuzzers[@]} -gt 0 ] || fuzzers=(archive volumes round_trip)

"$root/scripts/setup-deps.sh" build fuzz
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVESK_FUZZ=ON -DVESK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${fuzzers[@]/%/_fuzzer}"

# Scratch archives are written and removed for every input: memory is
# much faster than a disk for that.
[ -d /dev/shm ] && [ -w /dev/shm ] && export TMPDIR=/dev/shm

status=0
for fuzzer in "${fuzzers[@]}"; do
  corpus="$build/corpus/$fuzzer"
  artifacts="$build/artifacts/$fuzzer"
  mkdir -p "$corpus" "$artifacts"
  cp -n "$root/fuzz/corpus/$fuzzer"/* "$corpus/"
  echo "fuzzing $fuzzer for ${seconds}s with $jobs worker(s)"
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-jobs="$jobs" -workers="$jobs")
  (cd "$artifacts" &&
     "$build/bin/${fuzzer}_fuzzer" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=4096 \
       -artifact_prefix="$artifacts/" -print_final_stats=1 "${parallel[@]}" "$corpus") ||
    status=1
done
exit $status
