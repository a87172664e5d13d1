#!/usr/bin/env bash
# Makes the real capture of first_open.py: clang++-19 -O2 compiling one C++
# source of LLVM (e.g. lib/DebugInfo/DWARF/DWARFContext.cpp of its sources),
# sampled on cpu-clock with call chains and CPU numbers, with clang and the
# two LLVM libraries it runs in under images/:
#   bench/first_open/record_clang_capture.sh <source.cpp> <capture directory> [perf2ozq]
# perf2ozq defaults to the one of the bench build (scripts/build.sh bench
# perf2ozq). The images are the files the recording's mmaps name, found
# through clang's own links, so their names are the mapped files' names.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
source=$(realpath "$1")
capture=$2
perf2ozq=${3:-$root/build/bench/bin/perf2ozq}

clang=$(readlink -f "$(command -v clang++-19)")
library_of() { readlink -f "$(ldd "$clang" | awk -v name="$1" '$1 == name { print $3 }')"; }
llvm=$(library_of libLLVM.so.19.1)
clang_cpp=$(library_of libclang-cpp.so.19.1)

work=$(mktemp -d /tmp/vantor-clang-capture-XXXXXX)
trap 'rm -rf "$work"' EXIT
# shellcheck disable=SC2046 # llvm-config's flags are words
(cd "$work" && perf record -q -e cpu-clock -g --sample-cpu -o perf.data -- \
  clang++-19 -O2 -c $(llvm-config-19 --cxxflags) "$source" -o compiled.o)
rm -rf "$capture"
ASAN_OPTIONS=detect_leaks=0 "$perf2ozq" "$work/perf.data" "$capture" --image "$clang" --image "$llvm" \
  --image "$clang_cpp"
