#!/bin/sh
# Records the perf.data fixtures of this folder again (as root, where
# software events can be recorded) and writes perf's texts beside each.
set -eu
cd "$(dirname "$0")"
workload="sh -c '/bin/true; /bin/true'"
record() {
    name=$1
    shift
    eval perf record -q -o "$name.data" "$@"
    chmod 644 "$name.data"
    ./perf_texts.sh "$name.data"
}
record default -e cpu-clock -g -- true
record sample_cpu -e cpu-clock,task-clock --sample-cpu -- "$workload"
record identifier -e cpu-clock/call-graph=fp/ -e task-clock/call-graph=no/ -- "$workload"
record group_read -e "'{cpu-clock,task-clock}:S'" -- "$workload"
record monotonic -k CLOCK_MONOTONIC -e cpu-clock -- "$workload"
# Four spinning threads (tools/busy_threads, built without sanitizers: pass
# its path in BUSY_THREADS), and perf's own reading of its samples.
if [ -n "${BUSY_THREADS:-}" ]; then
    perf record -q -o threads.data -e cpu-clock -c 500000 -g --sample-cpu -- "$BUSY_THREADS" 4 20
    chmod 644 threads.data
    perf script -i threads.data -F tid,time,event --ns > threads.samples.txt
    # A shell that forks and execs two spinning threads in the background and
    # /bin/true, and waits: forks, execs, exits and switches; fork_exec.tids.txt
    # is perf's sample count per tid. The shell reads the program's path from
    # its environment: written into its command, a path with a space would
    # be split into words.
    record fork_exec -e cpu-clock -c 100000 -g --switch-events --sample-cpu -- \
        sh -c "'\"\$BUSY_THREADS\" 2 10 & /bin/true; wait'"
    perf script -i fork_exec.data -F tid 2>/dev/null | awk '{ print $1 }' | sort | uniq -c |
        awk '{ print $2, $1 }' > fork_exec.tids.txt
fi
