#!/usr/bin/python3
"""The first open of one capture with two builds of the shared library, interleaved in one run.

    first_open.py <capture> <library folder A> <library folder B> [--runs N] [--work DIR]

Each folder holds a libvantor-capi-core.so (copied from build/release/bin of a
build). The opener is bench/open_race/open_capture.c, compiled here against
the public header without a run path, so each of its runs takes the library of
the folder in LD_LIBRARY_PATH; the script checks that it does. The runs go A,
B, A, B, ...; each opens a fresh copy of the capture with 0x15 (regenerate,
take the images directory, samples report), so the database is generated and
every image under images/ is processed. Printed: each run's zq_report_open
seconds, the CPU seconds and peak RSS of its process, the time the whole
machine stalled on memory during it (the kernel's pressure figures: other
programs' memory use makes reclaim cost) and the load average after it; then
each side's median and spread, and the ratio B / A of the medians, of the
open's wall time and of the process's CPU time. The machine's load shows in
the spread of the wall times; the CPU times feel it less.

The capture must be unopened (no db/), as perf2ozq writes it, e.g. the one
record_clang_capture.sh beside this script makes. A copy of it is made under
the work directory (default: a new one under $TMPDIR), so that needs room for
one capture and its database. Both libraries must take this tree's
ZQ_API_VERSION.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OPENER_SOURCE = os.path.join(ROOT, "bench", "open_race", "open_capture.c")
HEADER_DIRECTORY = os.path.join(ROOT, "modules", "capi", "include")
LIBRARY = "libvantor-capi-core.so"
FIRST_OPEN_OPTIONS = "0x15"


def say(text=""):
    print(text, flush=True)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def memory_stall_seconds():
    """The machine's time with every task stalled on memory so far, or None without pressure figures."""
    try:
        with open("/proc/pressure/memory") as f:
            full = [line for line in f if line.startswith("full ")][0]
    except (OSError, IndexError):
        return None
    return int(full.split("total=")[1]) / 1e6


def build_opener(work, folder):
    opener = os.path.join(work, "open_capture")
    subprocess.run(["cc", "-std=c11", "-O2", "-Wall", "-Werror", "-D_POSIX_C_SOURCE=200809L", "-I", HEADER_DIRECTORY,
                    OPENER_SOURCE, "-o", opener, "-L", folder, "-l:" + LIBRARY], check=True)
    return opener


def environment_of(folder):
    environment = dict(os.environ)
    environment["LD_LIBRARY_PATH"] = folder
    return environment


def check_library_of(opener, folder):
    """Exits unless the opener, run with the folder, loads the folder's library."""
    listed = subprocess.run(["ldd", opener], env=environment_of(folder), stdout=subprocess.PIPE, text=True).stdout
    for line in listed.splitlines():
        if line.strip().startswith(LIBRARY + " "):
            loaded = line.split("=>")[1].split("(")[0].strip()
            if os.path.realpath(loaded) == os.path.realpath(os.path.join(folder, LIBRARY)):
                return
            sys.exit(f"first_open: with {folder} the opener loads {loaded}")
    sys.exit(f"first_open: the opener does not load {LIBRARY} from {folder}:\n{listed}")


def run_one(opener, folder, capture, opened):
    """One first open of a fresh copy: (zq_report_open seconds, the process's rusage)."""
    shutil.rmtree(opened, ignore_errors=True)
    shutil.copytree(capture, opened, symlinks=True)
    os.sync()
    with open(os.path.join(os.path.dirname(opened), "open.out"), "w+") as output:
        process = subprocess.Popen([opener, opened, FIRST_OPEN_OPTIONS], env=environment_of(folder),
                                   stdout=output, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = status
        output.seek(0)
        printed = output.read()
    shutil.rmtree(opened, ignore_errors=True)
    if status != 0 or not printed.startswith("zq_report_open "):
        sys.exit(f"first_open: the open with {folder} failed (wait status {status}): {printed.strip()}")
    return float(printed.split()[1]), usage


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("capture", help="an unopened capture directory")
    parser.add_argument("a", help="library folder A (before)")
    parser.add_argument("b", help="library folder B (after)")
    parser.add_argument("--runs", type=int, default=5, help="first opens of each side (default 5)")
    parser.add_argument("--work", help="work directory (default: a new one under $TMPDIR)")
    args = parser.parse_args()
    capture = os.path.abspath(args.capture)
    folders = {"A": os.path.abspath(args.a), "B": os.path.abspath(args.b)}
    for folder in folders.values():
        if not os.path.isfile(os.path.join(folder, LIBRARY)):
            sys.exit(f"first_open: {folder} holds no {LIBRARY}")
    if os.path.exists(os.path.join(capture, "db")):
        sys.exit(f"first_open: {capture} has been opened (it holds db/): give an unopened capture")
    made_work = args.work is None
    work = tempfile.mkdtemp(prefix="vantor-first-open-") if made_work else os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    try:
        opener = build_opener(work, folders["A"])
        for folder in folders.values():
            check_library_of(opener, folder)
        say(f"first_open: {capture}, {args.runs} first opens of each side, options {FIRST_OPEN_OPTIONS}")
        for side, folder in folders.items():
            say(f"  {side}: {os.path.realpath(os.path.join(folder, LIBRARY))}")
        say(f"  load average before: {load_average()}")
        say(f"  {'run':>4} {'side':>4} {'open s':>8} {'CPU s':>8} {'peak RSS MiB':>13} {'memory stall s':>15}  "
            "load average after")
        seconds = {side: [] for side in folders}
        cpu_seconds = {side: [] for side in folders}
        opened = os.path.join(work, "opened")
        for run in range(args.runs):
            for side, folder in folders.items():
                stalled = memory_stall_seconds()
                open_seconds, usage = run_one(opener, folder, capture, opened)
                stall = "-" if stalled is None else f"{memory_stall_seconds() - stalled:.1f}"
                seconds[side].append(open_seconds)
                cpu_seconds[side].append(usage.ru_utime + usage.ru_stime)
                say(f"  {run + 1:>4} {side:>4} {open_seconds:8.3f} {cpu_seconds[side][-1]:8.3f} "
                    f"{usage.ru_maxrss / 1024:13.1f} {stall:>15}  {load_average()}")
        for title, figures in (("open", seconds), ("CPU", cpu_seconds)):
            medians = {side: statistics.median(values) for side, values in figures.items()}
            for side, values in figures.items():
                say(f"  {title} median {side}: {medians[side]:.3f} s (spread {min(values):.3f} to {max(values):.3f} s, "
                    f"{100 * (max(values) - min(values)) / medians[side]:.1f} % of the median)")
            ratio = medians["B"] / medians["A"]
            say(f"  {title} ratio B / A: {ratio:.4f} ({100 * (ratio - 1):+.1f} %)")
        return 0
    finally:
        if made_work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
