#!/bin/sh
# pass_one_setup.sh <bin directory> <work directory>
# Records the pass-one benchmark's capture: 4 threads spinning 128 calls deep,
# sampled at 20 kHz with call chains for 60 s, then turned into an ozq
# capture of over 1 GB. Writes <work>/bench.data, <work>/capture and
# <work>/perf2ozq.txt. Exits 3, with a message, when the work directory's
# disk has less than 4 GB free.
set -eu
bin=$1
work=$2
mkdir -p "$work"
free=$(df --output=avail -B1 "$work" | tail -1)
if [ "$free" -lt 4000000000 ]; then
    echo "pass_one_setup: only $free bytes free under $work; 4 GB are needed" >&2
    exit 3
fi
perf record -q -o "$work/bench.data" -F 20000 -g --sample-cpu -- "$bin/busy_threads" 4 60000 128 >/dev/null 2>&1
"$bin/perf2ozq" "$work/bench.data" "$work/capture" > "$work/perf2ozq.txt"
