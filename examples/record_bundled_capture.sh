#!/usr/bin/env bash
# Rebuilds the bundled capture under examples/bundled/ from a fresh recording
# of the workload in examples/workload/spin.c:
#   examples/record_bundled_capture.sh [perf2ozq]
# perf2ozq defaults to the one of the ASan build (scripts/build.sh asan
# perf2ozq). The recording is single-threaded user-space time sampled every
# 250 us of CPU time with call chains and CPU numbers; the capture directory
# is the transcoded recording with the workload binary under images/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
perf2ozq=${1:-$root/build/asan/bin/perf2ozq}
out="$root/examples/bundled"
period=250000

work=$(mktemp -d /tmp/vantor-bundled-XXXXXX)
trap 'rm -rf "$work"' EXIT
gcc -g -O1 -fno-inline -fno-omit-frame-pointer -o "$work/spin" "$root/examples/workload/spin.c"
perf record -q -e cpu-clock:u -c "$period" -g --sample-cpu -o "$work/perf.data" "$work/spin" >/dev/null

rm -rf "$out"
mkdir -p "$out"
cp "$work/perf.data" "$out/perf.data"
# perf names the recording's symbols from the binary at this path (give the
# binary there under a --symfs root).
echo "$work/spin" >"$out/recorded_path.txt"
ASAN_OPTIONS=detect_leaks=0 "$perf2ozq" "$out/perf.data" "$out/capture" --image "$work/spin"
