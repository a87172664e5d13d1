#!/usr/bin/env bash
# Configures and builds Vantor into build/<flavour>.
#   scripts/build.sh release            optimised deliverables
#   scripts/build.sh asan               tests and deliverables under AddressSanitizer + UBSan, with the
#                                       image extraction's work meter checked
#   scripts/build.sh tsan               the concurrency tests under ThreadSanitizer
#   scripts/build.sh bench              optimised benchmarks
#   scripts/build.sh fuzz               the libFuzzer targets under fuzz/, with clang-19
# The sanitizer and fuzz builds carry line tables only (-g1): their reports
# still name file and line, and a cold build costs a quarter less. They also
# compile each target's sources in batches (VANTOR_UNITY_BUILD).
# Extra arguments are passed to ninja (targets, -j N).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
shift || true

common=(-G Ninja -S "$root" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)
[ "${CI:-}" = "true" ] && common+=(-DVANTOR_WERROR=ON)
case "$flavour" in
  release) opts=(-DCMAKE_BUILD_TYPE=Release -DVANTOR_BUILD_TESTS=OFF) ;;
  asan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVANTOR_SANITIZERS=address,undefined
                 -DVANTOR_UNITY_BUILD=ON -DVANTOR_WORK_METER=ON) ;;
  tsan)    opts=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVANTOR_SANITIZERS=thread
                 -DVANTOR_UNITY_BUILD=ON) ;;
  bench)   opts=(-DCMAKE_BUILD_TYPE=Release -DVANTOR_BUILD_TESTS=OFF -DVANTOR_BUILD_BENCHMARKS=ON) ;;
  fuzz)    opts=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_COMPILER=clang-19
                 -DCMAKE_CXX_COMPILER=clang++-19 -DVANTOR_BUILD_TESTS=OFF -DVANTOR_FUZZ=ON -DVANTOR_UNITY_BUILD=ON) ;;
  *) echo "build.sh: unknown flavour '$flavour' (release, asan, tsan, bench, fuzz)" >&2; exit 2 ;;
esac

build="$root/build/$flavour"
cmake "${common[@]}" -B "$build" "${opts[@]}" >/dev/null
ninja -C "$build" "$@"
