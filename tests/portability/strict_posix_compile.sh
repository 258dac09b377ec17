#!/bin/sh
# Compiles the POSIX seam and the headers of common/ with POSIX's
# declarations alone, as on a POSIX system that is not Linux.
#   strict_posix_compile.sh headers CXX COMMON_DIR PRELUDE SOURCE...
#     every source and every header of COMMON_DIR, syntax only;
#   strict_posix_compile.sh run CXX COMMON_DIR PRELUDE SOURCE...
#     the sources (one with main) built with Linux's own macros undefined
#     too, as a non-Linux system sees them, and the program run.
set -eu
mode=$1 cxx=$2 common=$3 prelude=$4
shift 4
strict="-std=c++17 -U_GNU_SOURCE -D_POSIX_C_SOURCE=200809L -include $prelude -I$common"
case "$mode" in
  headers)
    status=0
    for file in "$@" "$common"/*.h; do
      # A header on its own, as the first thing a file includes.
      # shellcheck disable=SC2086
      $cxx $strict -fsyntax-only -x c++ "$file" || { echo "not strict POSIX: $file" >&2; status=1; }
    done
    exit $status ;;
  run)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    # shellcheck disable=SC2086
    $cxx $strict -U__linux__ -U__linux -Ulinux -U__gnu_linux__ -pthread -o "$work/seam" "$@"
    mkdir "$work/tree"
    "$work/seam" "$work/tree" ;;
  *) echo "strict_posix_compile.sh: unknown mode '$mode'" >&2; exit 2 ;;
esac
