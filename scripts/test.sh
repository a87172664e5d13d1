#!/usr/bin/env bash
# Installs what Vantor needs, then builds and runs every test: all suites under
# AddressSanitizer and UndefinedBehaviorSanitizer, then the concurrency suites
# under ThreadSanitizer. Any sanitizer report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/scripts/install-deps.sh"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

"$root/scripts/build.sh" asan -j "$jobs"
ctest --test-dir "$root/build/asan" --output-on-failure -j "$jobs"

"$root/scripts/build.sh" tsan -j "$jobs" vantor_concurrency_tests
ctest --test-dir "$root/build/tsan" --output-on-failure -j "$jobs" -L concurrency

# The fuzz targets: libFuzzer under clang, 20 s each from the committed seeds
# and the generated ones, inputs of up to 1 MiB, no input running above 10 s
# nor allocating above 256 MB at once, and the process's memory within the
# bound of every target for inputs of that size: the larger of 400 MB and
# 256 MB plus 64 times the input. ASan keeps 64 MB of freed memory in
# quarantine, so that what many allocations add up to counts, not what
# freeing left behind; and it gives freed pages back to the system every
# 100 ms, so that the memory a long run's varied inputs once took, and ASan's
# allocator keeps cached, does not count as if held. A finding fails the run
# and is kept in the target's work folder. A jump to a wild address killed ASan's slow unwinder inside
# the crash handler, before libFuzzer saved the input: fatal reports unwind
# by frame pointers. A target's scratch folder (fuzz/fuzz_files.hpp) must go
# with its process.
max_len=$((1 << 20))
rss_limit_mb=$((256 + 64 * max_len / 1000000))
rss_limit_mb=$((rss_limit_mb > 400 ? rss_limit_mb : 400))
"$root/scripts/build.sh" fuzz -j "$jobs"
"$root/fuzz/make_corpus.sh" "$root/build/fuzz/corpus"
for target in "$root"/build/fuzz/bin/*_fuzz; do
    name=$(basename "$target" _fuzz)
    work=$(mktemp -d)
    corpus=()
    for seeds in "$root/fuzz/corpus/$name" "$root/build/fuzz/corpus/$name"; do
        [ -d "$seeds" ] && corpus+=("$seeds")
    done
    (cd "$work" && ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_fatal=1:quarantine_size_mb=64:allocator_release_to_os_interval_ms=100" exec "$target" \
        -max_total_time=20 -timeout=10 -max_len="$max_len" -malloc_limit_mb=256 -rss_limit_mb="$rss_limit_mb" \
        -artifact_prefix="$work/" "$work" "${corpus[@]}") &
    pid=$!
    wait "$pid"
    for left in /dev/shm/vantor-fuzz-"$pid"-* "${TMPDIR:-/tmp}"/vantor-fuzz-"$pid"-*; do
        if [ -e "$left" ]; then
            echo "test.sh: ${name}_fuzz left its scratch folder $left" >&2
            exit 1
        fi
    done
    rm -rf "$work"
done
