#!/usr/bin/python3
"""The example client against perf on the bundled recording.

    check_against_perf.py <zq_top_functions> <examples/bundled>

Runs the client on a copy of the bundled capture and perf report on the
bundled perf.data (with the capture's copy of the workload binary at its
recorded path under a --symfs root). Every function of the workload must
have the same sample count in both, and the client's percentage (of the
samples it printed) must agree within 0.1 points with perf's counts
re-scaled over the same functions. Prints the share of perf's samples that
lie outside those functions.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "modules", "testing", "scripts"))
from perf_report_rows import perf_report_rows  # noqa: E402

WORKLOAD_FUNCTIONS = {"sum_of_squares", "collatz_steps", "hash_bytes"}


def client_rows(client, capture):
    output = subprocess.run([client, capture, "100"], check=True, capture_output=True, text=True).stdout
    rows = {}
    in_table = False
    for line in output.splitlines():
        if line.startswith("function "):
            in_table = True
            continue
        if in_table:
            match = re.match(r"^(\S+)\s+(\d+)\s+([\d.]+)%$", line.strip())
            if not match:
                break
            rows[match.group(1)] = (int(match.group(2)), float(match.group(3)))
    if "status 4" not in output:
        sys.exit("the cancelled second open did not answer 4:\n" + output)
    return rows


def perf_rows(bundled, symfs):
    rows = {}
    for (_, name), (samples, _) in perf_report_rows(os.path.join(bundled, "perf.data"), symfs).items():
        rows[name] = rows.get(name, 0) + samples
    return rows


def main():
    client, bundled = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="vantor-check-") as work:
        capture = os.path.join(work, "capture")
        shutil.copytree(os.path.join(bundled, "capture"), capture)
        with open(os.path.join(bundled, "recorded_path.txt")) as recorded:
            binary = recorded.read().strip()
        symfs = os.path.join(work, "symfs")
        os.makedirs(symfs + os.path.dirname(binary))
        shutil.copy(os.path.join(bundled, "capture", "images", os.path.basename(binary)), symfs + binary)

        ours = client_rows(client, capture)
        theirs = perf_rows(bundled, symfs)
    failures = []
    ours_total = sum(count for count, _ in ours.values())
    theirs_total = sum(theirs.get(name, 0) for name in WORKLOAD_FUNCTIONS)
    for name in sorted(WORKLOAD_FUNCTIONS):
        count, percent = ours.get(name, (0, 0.0))
        expected = theirs.get(name, 0)
        expected_percent = 100.0 * expected / theirs_total
        print(f"{name:16} ours {count:6} {percent:6.2f}%   perf {expected:6} {expected_percent:6.2f}%")
        if count != expected:
            failures.append(f"{name}: {count} samples, perf {expected}")
        if abs(percent - expected_percent) > 0.1:
            failures.append(f"{name}: {percent}%, perf {expected_percent:.2f}%")
    if set(ours) - WORKLOAD_FUNCTIONS:
        failures.append(f"functions outside the workload: {sorted(set(ours) - WORKLOAD_FUNCTIONS)}")
    perf_all = sum(theirs.values())
    print(f"perf places {perf_all - theirs_total} of {perf_all} samples "
          f"({100.0 * (perf_all - theirs_total) / perf_all:.2f}%) outside the workload's functions")
    if ours_total != theirs_total:
        failures.append(f"total {ours_total}, perf {theirs_total}")
    if failures:
        sys.exit("\n".join(failures))


if __name__ == "__main__":
    main()
