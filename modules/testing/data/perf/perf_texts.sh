#!/bin/sh
# perf_texts.sh <recording.data>
# Writes, beside the recording, what perf itself reads from it; the tests
# compare our decoding with these texts. Only lines that depend on nothing
# but the recording are kept (no symbol names, which come from the machine).
#   <name>.D.txt       perf script -D: each record's line (cpu, time, file
#                      offset, size, type, fields), callchain words and
#                      group read values
#   <name>.events.txt  COMM, MMAP, MMAP2, FORK and EXIT lines of
#                      perf script --show-task-events --show-mmap-events --ns
#   <name>.ip.txt      perf script -F tid,time,event,ip,dso --ns
#   <name>.header.txt  the event lines (names, id lists) of perf report --header-only
set -eu
data=$1
base=${data%.data}
perf script -i "$data" -D 2>/dev/null |
    grep -E '^[0-9 ]*0x[0-9a-f]+ \[0x[0-9a-f]+\]: PERF_RECORD_|^\.\.\.\.\. +([0-9]+: |id )' > "$base.D.txt" || true
if ! perf script -i "$data" --show-task-events --show-mmap-events --ns -F pid,tid,cpu,time > "$base.events.all" 2>/dev/null; then
    perf script -i "$data" --show-task-events --show-mmap-events --ns -F pid,tid,time > "$base.events.all" 2>/dev/null
fi
grep -E 'PERF_RECORD_(COMM|MMAP|MMAP2|FORK|EXIT)' "$base.events.all" > "$base.events.txt" || true
rm -f "$base.events.all"
perf script -i "$data" -F tid,time,event,ip,dso --ns > "$base.ip.txt" 2>/dev/null
perf report --header-only -i "$data" 2>/dev/null | grep '^# event :' > "$base.header.txt"
