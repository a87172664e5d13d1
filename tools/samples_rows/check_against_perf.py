#!/usr/bin/python3
"""The samples report's function totals against perf report, on a recording
made here and now.

    check_against_perf.py <samples_rows> <perf2ozq> <workload.c>

Compiles the workload with -g -O1 -fno-inline, records it with
`perf record -N -e cpu-clock:u -c 250000 -g --sample-cpu` (a fixed period, so
perf's Overhead is the share of samples), makes the recording an ozq capture
with perf2ozq (the binary under images/) and prints the samples report's rows
with samples_rows. Every function of the workload's binary in perf report's
rows of the same perf.data must have the same sample count in ours and a
percentage within 0.1 points of perf's Overhead, ours must name no function
of that binary that perf does not, and the recording must hold at least 1,000
samples. Prints both tables and the share of samples perf places outside the
workload's functions. Exits 77 when perf may not record here.
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "modules", "testing",
                                "scripts"))
from perf_report_rows import perf_report_rows, record  # noqa: E402

PERIOD_NS = 250000
MINIMUM_SAMPLES = 1000


def our_rows(samples_rows, capture):
    output = subprocess.run([samples_rows, capture], check=True, capture_output=True, text=True).stdout
    rows = {}
    total = None
    for line in output.splitlines():
        fields = line.split("\t")
        if fields[0] == "total":
            total = int(fields[1])
        else:
            samples, percent, image, function = fields
            rows[(os.path.basename(image), function)] = (int(samples), float(percent))
    if total is None:
        sys.exit("samples_rows printed no total:\n" + output)
    return rows, total


def fold_plt_into_init(ours, theirs, name):
    """perf 6.1 stretches the workload's zero-sized `_init` to the next symbol,
    over the PLT that follows .init, and names no `@plt` stub: a sample that
    lands in a stub (rare: printf's is run once) is perf's `_init` and our
    `printf@plt`. Where perf names no stub, ours count as `_init`."""
    if any(dso == name and function.endswith("@plt") for dso, function in theirs):
        return ours
    folded = {}
    for (dso, function), (samples, percent) in ours.items():
        key = (dso, "_init") if dso == name and function.endswith("@plt") else (dso, function)
        before_samples, before_percent = folded.get(key, (0, 0.0))
        folded[key] = (before_samples + samples, before_percent + percent)
    return folded


def main():
    samples_rows, perf2ozq, workload = sys.argv[1:4]
    with tempfile.TemporaryDirectory(prefix="vantor-samples-rows-") as work:
        binary = os.path.join(work, "workload")
        subprocess.run(["gcc", "-g", "-O1", "-fno-inline", "-fno-omit-frame-pointer", "-o", binary, workload],
                       check=True)
        perf_data = os.path.join(work, "perf.data")
        refused = record([binary], perf_data, PERIOD_NS)
        if refused is not None:
            print("skipped: perf may not record here: " + refused.strip())
            sys.exit(77)
        capture = os.path.join(work, "capture")
        subprocess.run([perf2ozq, perf_data, capture, "--image", binary], check=True, capture_output=True)
        # The binary is still at its recorded path, so perf names its symbols.
        theirs = perf_report_rows(perf_data)
        ours, our_total = our_rows(samples_rows, capture)

    name = os.path.basename(binary)
    ours = fold_plt_into_init(ours, theirs, name)
    perf_total = sum(samples for samples, _ in theirs.values())
    workload_functions = sorted(function for dso, function in theirs if dso == name)
    failures = []
    if perf_total < MINIMUM_SAMPLES:
        failures.append(f"the recording holds {perf_total} samples, fewer than {MINIMUM_SAMPLES}")
    if not workload_functions:
        failures.append("perf names no function of the workload")
    print(f"{'function':24} {'ours':>8} {'%':>7}   {'perf':>8} {'%':>7}")
    for function in workload_functions:
        expected, expected_percent = theirs[(name, function)]
        samples, percent = ours.get((name, function), (0, 0.0))
        print(f"{function:24} {samples:8} {percent:7.2f}   {expected:8} {expected_percent:7.2f}")
        if samples != expected:
            failures.append(f"{function}: {samples} samples, perf {expected}")
        if abs(percent - expected_percent) > 0.1:
            failures.append(f"{function}: {percent:.2f}%, perf {expected_percent:.2f}%")
    extra = sorted(function for dso, function in ours if dso == name and function not in workload_functions)
    if extra:
        failures.append(f"functions of the workload perf does not name: {extra}")
    inside = sum(theirs[(name, function)][0] for function in workload_functions)
    print(f"samples: ours {our_total}, perf {perf_total}; perf places {perf_total - inside} "
          f"({100.0 * (perf_total - inside) / max(perf_total, 1):.2f}%) outside the workload's functions")
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
