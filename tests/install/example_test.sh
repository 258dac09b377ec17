#!/bin/sh
# Installs the build tree into a temporary prefix, builds the C example
# against it once with pkg-config and once with CMake's find_package, and
# runs both on archives from the build's mkvesk: a good one, one in volumes,
# one with a volume gone, one with a damaged entry, and none at all; then
# has each write an archive of its own and read that back.
#   example_test.sh BUILD_DIR SOURCE_DIR LIBDIR MKVESK
set -eu
build="$1"
source="$2"
libdir="$3"
mkvesk="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

sh "$source/tests/install/build_example.sh" "$source" "$work" "$prefix" "$libdir"

for example in example-pkg-config example-cmake; do
  library="$(LD_LIBRARY_PATH="$prefix/$libdir" ldd "$work/$example" | grep libdevesk)"
  case "$library" in
    *"=> $prefix/$libdir/"*) ;;
    *) echo "$example loads the wrong libdevesk: $library" >&2; exit 1 ;;
  esac
done

# The inputs.
mkdir -p "$work/tree/sub"
printf 'hello, example\n' > "$work/tree/hello.txt"
: > "$work/tree/sub/empty"
head -c 300 /dev/zero | tr '\0' 'v' > "$work/tree/sub/long.txt"
(cd "$work" &&
  "$mkvesk" -q -l 0 -c "example archive" --entry-comment "tree/hello.txt=the greeting" good.vsk tree &&
  "$mkvesk" -q -l 0 -v 128 split.vsk tree &&
  "$mkvesk" -q -l 0 -v 128 gone.vsk tree && rm gone.v01 &&
  "$mkvesk" -q -l 0 damaged.vsk tree/hello.txt)
# Stored, so the data stands in the archive as is.
sed 's/hello, example/jello, example/' "$work/damaged.vsk" > "$work/damaged.tmp"
mv "$work/damaged.tmp" "$work/damaged.vsk"

cat > "$work/good.expected" <<'END'
archive comment: example archive
tree/hello.txt: 15 bytes, comment "the greeting", 15 tested ok
tree/sub/empty: 0 bytes, 0 tested ok
tree/sub/long.txt: 300 bytes, 300 tested ok
tree/sub: 0 bytes, 0 tested ok
tree: 0 bytes, 0 tested ok
5 entries, all good
END

# What the example writes: the tree with a symbolic link and a FIFO, a
# socket left out, and the entries it makes up itself.
ln -s hello.txt "$work/tree/link"
mkfifo "$work/tree/pipe"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/tree/socket"
cat > "$work/made.expected" <<'END'
wrote made.vsk
archive comment: made by devesk_example
tree/hello.txt: 15 bytes, 15 tested ok
tree/link: 9 bytes, 9 tested ok
tree/pipe: 0 bytes, 0 tested ok
tree/sub/empty: 0 bytes, 0 tested ok
tree/sub/long.txt: 300 bytes, 300 tested ok
tree/sub: 0 bytes, 0 tested ok
tree: 0 bytes, 0 tested ok
generated/numbers.txt: 8893 bytes, comment "made up by the data callback", 8893 tested ok
generated: 0 bytes, 0 tested ok
9 entries, all good
END

failures=0
# run EXAMPLE STATUS ARGUMENT...: runs it in $work, checks the exit status.
run() {
  example="$1"
  expected="$2"
  shift 2
  status=0
  (cd "$work" && LD_LIBRARY_PATH="$prefix/$libdir" "./$example" "$@" >"$example.out" 2>"$example.err") ||
    status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "$example $*: exit status $status, expected $expected" >&2
    cat "$work/$example.err" >&2
    failures=$((failures + 1))
  fi
}
# expect EXAMPLE FILE TEXT: the run's FILE (out or err) holds the line TEXT.
expect() {
  grep -qxF -- "$3" "$work/$1.$2" ||
    { echo "$1: no line '$3' in its $2:" >&2; cat "$work/$1.$2" >&2; failures=$((failures + 1)); }
}

for example in example-pkg-config example-cmake; do
  run "$example" 0 good.vsk
  cmp "$work/good.expected" "$work/$example.out" || failures=$((failures + 1))

  run "$example" 0 split.vsk
  expect "$example" out "continued in split.v01"
  expect "$example" out "5 entries, all good"

  run "$example" 1 gone.vsk
  expect "$example" err "devesk_example: volume gone.v01 is missing"

  run "$example" 1 damaged.vsk
  expect "$example" err "devesk_example: test tree/hello.txt: damaged data (12)"

  run "$example" 1 missing.vsk
  expect "$example" err "devesk_example: open missing.vsk: cannot open (15)"

  rm -f "$work/made.vsk"
  run "$example" 0 --write made.vsk tree
  cmp "$work/made.expected" "$work/$example.out" || failures=$((failures + 1))
  expect "$example" err "devesk_example: warning: skipping 'tree/socket': a socket or another file an archive cannot hold"

  # A failed write abandons the archive: nothing of it is made.
  run "$example" 1 --write unmade.vsk tree missing
  expect "$example" err "devesk_example: add missing: read error (18)"
  [ ! -e "$work/unmade.vsk" ] || { echo "$example left unmade.vsk behind" >&2; failures=$((failures + 1)); }
done
[ "$failures" -eq 0 ] && echo "the example, built with pkg-config and with CMake, reads every archive as expected and writes one"
exit "$failures"
