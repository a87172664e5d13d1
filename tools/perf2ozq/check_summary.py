#!/usr/bin/python3
"""perf2ozq's summary line against perf's own reading of the same recording.

    check_summary.py <perf2ozq> <workload.c>

Compiles the workload, records it with `perf record -e cpu-clock --sample-cpu`
(pinned to CPU 4 with taskset when this process may run there), makes the
recording an ozq capture and reads the line perf2ozq prints:
"<n> records on <CPUs>; <m> samples on <CPUs>; ...". The records and the
samples, with the CPUs that hold them, must be those of `perf report -D` on
the same perf.data: every record of a kernel record type on the CPU perf
names for it (0 for those perf synthesizes without a CPU), and the samples
among them. Pinned, the samples are on CPU 4 alone, while the records perf
synthesized before the workload ran are on CPU 0. Exits 77 when perf may not
record here.
"""
import os
import re
import subprocess
import sys
import tempfile

PINNED_CPU = 4

# The record types the kernel writes (below 64); perf's own records
# (FINISHED_ROUND, ID_INDEX, ...) are not transcoded.
KERNEL_RECORD_TYPES = {
    "MMAP", "LOST", "COMM", "EXIT", "THROTTLE", "UNTHROTTLE", "FORK", "READ", "SAMPLE", "MMAP2", "AUX",
    "ITRACE_START", "LOST_SAMPLES", "SWITCH", "SWITCH_CPU_WIDE", "NAMESPACES", "KSYMBOL", "BPF_EVENT", "CGROUP",
    "TEXT_POKE", "AUX_OUTPUT_HW_ID",
}

# perf report -D, a record of a recording with CPUs:
# "4 641842681919 0x4c0 [0x28]: PERF_RECORD_SAMPLE(IP, 0x1): ..."
_RECORD = re.compile(r"^(\d+) \d+ 0x[0-9a-f]+ \[0x[0-9a-f]+\]: PERF_RECORD_([A-Z0-9_]+)")

# perf2ozq's summary.
_SUMMARY = re.compile(r"^(\d+) records on (.+); (\d+) samples on (.+); monotonic time \d+")


def cpu_list(cpus):
    """As perf2ozq writes it: "CPU 4", "CPUs 0,4", "CPUs 0-3,8", "no CPU"."""
    cpus = sorted(cpus)
    if not cpus:
        return "no CPU"
    ranges = []
    for cpu in cpus:
        if ranges and ranges[-1][1] == cpu - 1:
            ranges[-1][1] = cpu
        else:
            ranges.append([cpu, cpu])
    text = ",".join(str(a) if a == b else f"{a}-{b}" for a, b in ranges)
    return ("CPU " if len(cpus) == 1 else "CPUs ") + text


def perf_records(perf_data):
    """{cpu: (records, samples)} of the kernel record types, as perf reads them."""
    dump = subprocess.run(["perf", "report", "-D", "-i", perf_data], check=True, capture_output=True,
                          text=True).stdout
    per_cpu = {}
    for line in dump.splitlines():
        match = _RECORD.match(line)
        if match and match.group(2) in KERNEL_RECORD_TYPES:
            records, samples = per_cpu.get(int(match.group(1)), (0, 0))
            per_cpu[int(match.group(1))] = (records + 1, samples + (match.group(2) == "SAMPLE"))
    return per_cpu


def main():
    perf2ozq, workload = sys.argv[1:3]
    pinned = PINNED_CPU in os.sched_getaffinity(0)
    with tempfile.TemporaryDirectory(prefix="vantor-perf2ozq-summary-") as work:
        binary = os.path.join(work, "workload")
        subprocess.run(["gcc", "-O1", "-o", binary, workload], check=True)
        perf_data = os.path.join(work, "perf.data")
        command = ["perf", "record", "-q", "-N", "-e", "cpu-clock", "-c", "1000000", "--sample-cpu", "-o",
                   perf_data, "--", binary]
        if pinned:
            command = ["taskset", "-c", str(PINNED_CPU)] + command
        try:
            run = subprocess.run(command, capture_output=True, text=True)
        except FileNotFoundError as missing:
            print(f"skipped: {missing.filename} is not installed")
            sys.exit(77)
        if run.returncode != 0 or not os.path.exists(perf_data) or os.path.getsize(perf_data) == 0:
            print("skipped: perf may not record here: " + (run.stderr or f"exit {run.returncode}").strip())
            sys.exit(77)
        summary = subprocess.run([perf2ozq, perf_data, os.path.join(work, "capture")], check=True,
                                 capture_output=True, text=True).stdout
        theirs = perf_records(perf_data)

    print(summary.strip())
    match = _SUMMARY.match(summary)
    if match is None:
        sys.exit("perf2ozq printed no summary line")
    records, record_cpus, samples, sample_cpus = match.groups()
    expected = (sum(r for r, _ in theirs.values()), cpu_list(theirs),
                sum(s for _, s in theirs.values()), cpu_list(cpu for cpu, (_, s) in theirs.items() if s))
    ours = (int(records), record_cpus, int(samples), sample_cpus)
    failures = []
    if ours != expected:
        failures.append(f"perf2ozq counted {ours}, perf report -D {expected}")
    if pinned and sample_cpus != f"CPU {PINNED_CPU}":
        failures.append(f"pinned to CPU {PINNED_CPU}, the samples are on {sample_cpus}")
    if int(samples) == 0:
        failures.append("the recording holds no sample")
    if failures:
        sys.exit("\n".join(failures))
    print("perf2ozq's summary matches perf report -D" + (f", the samples on CPU {PINNED_CPU}" if pinned else ""))


if __name__ == "__main__":
    main()
