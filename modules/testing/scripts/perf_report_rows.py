"""What the checks against perf share: a workload recorded by perf here and
now, and perf report's per-function rows of a recording.

Imported by the checks (run with /usr/bin/python3) from this folder.
"""
import os
import re
import subprocess

# perf report --sort dso,sym -n: "  41.23%  1234  spin  [.] sum_of_squares".
_ROW = re.compile(r"^\s*([\d.]+)%\s+(\d+)\s+(\S+)\s+\[[.k]\]\s+(.+?)\s*$")


def record(command, perf_data, period):
    """Records command with user-space cpu-clock samples every period ns of
    CPU time, call chains and CPU numbers; -N keeps the workload's binary out
    of perf's build-id cache. Returns perf's messages when perf may not
    record here (no perf, no permission), None when it recorded."""
    try:
        run = subprocess.run(["perf", "record", "-q", "-N", "-e", "cpu-clock:u", "-c", str(period), "-g",
                              "--sample-cpu", "-o", perf_data, "--"] + command,
                             capture_output=True, text=True)
    except FileNotFoundError:
        return "perf is not installed"
    if run.returncode != 0 or not os.path.exists(perf_data) or os.path.getsize(perf_data) == 0:
        return run.stderr or f"perf record exited {run.returncode}"
    return None


def perf_report_rows(perf_data, symfs=None):
    """perf report's rows without children or call graph: {(dso, symbol):
    (samples, percent)}, the "[.] "/"[k] " prefixes dropped. With symfs, perf
    reads the binaries under that root at their recorded paths."""
    command = ["perf", "report", "-i", perf_data, "--stdio", "--no-children", "--sort", "dso,sym", "-n", "-g",
               "none"]
    if symfs is not None:
        command += ["--symfs", symfs]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in output.splitlines():
        match = _ROW.match(line)
        if match:
            key = (match.group(3), match.group(4))
            samples, percent = rows.get(key, (0, 0.0))
            rows[key] = (samples + int(match.group(2)), percent + float(match.group(1)))
    return rows
