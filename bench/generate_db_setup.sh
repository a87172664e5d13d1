#!/bin/sh
# generate_db_setup.sh <bin directory> <work directory>
# Records the generation benchmark's capture: 4 threads spinning 16 calls
# deep, sampled every 10 us of CPU time with call chains until perf.data
# holds over a million samples (or 96 s of recording), then turned into an
# ozq capture. Writes <work>/bench.data, <work>/capture and
# <work>/perf2ozq.txt. Exits 3, with a message, when the work directory's
# disk has less than 4 GB free.
set -eu
bin=$1
work=$2
mkdir -p "$work"
free=$(df --output=avail -B1 "$work" | tail -1)
if [ "$free" -lt 4000000000 ]; then
    echo "generate_db_setup: only $free bytes free under $work; 4 GB are needed" >&2
    exit 3
fi
# -N: the workload's binary stays out of perf's build-id cache.
milliseconds=3000
while :; do
    perf record -q -N -o "$work/bench.data" -c 10000 -g --sample-cpu -- \
        "$bin/busy_threads" 4 "$milliseconds" 16 >/dev/null 2>&1
    samples=$(perf script -i "$work/bench.data" -F tid 2>/dev/null | wc -l)
    if [ "$samples" -ge 1000000 ] || [ "$milliseconds" -ge 96000 ]; then
        break
    fi
    # Virtual machines deliver far fewer cpu-clock samples than the period
    # asks for: scale the next run by the rate this one reached, with a
    # tenth to spare, rather than doubling blindly.
    if [ "$samples" -gt 0 ]; then
        milliseconds=$((milliseconds * 1100000 / samples + 1))
    else
        milliseconds=$((milliseconds * 2))
    fi
    if [ "$milliseconds" -gt 96000 ]; then
        milliseconds=96000
    fi
done
echo "$samples" > "$work/perf_samples.txt"
"$bin/perf2ozq" "$work/bench.data" "$work/capture" > "$work/perf2ozq.txt"
