#!/usr/bin/python3
"""The race of a whole report open against perf report, and the library's load cost.

    open_race.py <bin directory> [--rounds N] [--load-runs N] [--work DIR] [--keep]
                 [--perf-data FILE] [--depth N]

Built by the bench flavour and run by its target `open_race`
(`scripts/build.sh bench open_race`); the bin directory holds open_race_load,
open_race_open, open_race_measure, busy_threads and perf2ozq.

1. Load cost: the empty program (it links the shared library and only names
   a status), run many times; medians of its CPU time, peak RSS, minor page
   faults and wall time.
2. The recording: busy_threads (4 threads with frame pointers, spinning on
   their own CPU time) under `perf record -N -F 20000 -g -e cpu-clock`, sized
   to 1.5-2.2 million samples; then perf2ozq makes it an ozq capture. Where
   perf cannot record, the race is skipped with a message.
3. The race, in interleaved rounds (their order alternates): zq_report_open
   with 0x15 (regenerate, take the images directory, samples report) in a
   fresh process, then its reopen with 0x14 in another; and `perf report
   --stdio --no-children --sort sym` on the same perf.data. Each first open
   has a fresh copy of the capture. Both again with
   each pinned to one core (taskset -c 0). Medians of wall time, CPU time
   and peak RSS of the whole processes; the reopen share is the in-process
   time of zq_report_open with 0x14 over that with 0x15.

The machine's load average is printed with the figures: the races are only
comparable to others taken at a similar load.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

SAMPLES_LOW = 1_500_000
SAMPLES_HIGH = 2_200_000
SAMPLES_AIM = 1_850_000
THREADS = 4
FIRST_OPEN_OPTIONS = "0x15"
REOPEN_OPTIONS = "0x14"
PERF_REPORT_ARGUMENTS = ["--stdio", "--no-children", "--sort", "sym"]
# The recording: 136 MB of perf.data for 1.54 M samples, 88 bytes a
# sample; busy_threads' chains at depth 0 come out at that size.
DEFAULT_DEPTH = 0


def say(text=""):
    print(text, flush=True)


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def mib(kib):
    return kib / 1024.0


def capture_bytes_of(root):
    """The bytes of the files perf2ozq writes: the capture but images/ and db/."""
    total = 0
    for folder, folders, files in os.walk(root):
        if folder == root:
            folders[:] = [name for name in folders if name not in ("images", "db")]
        for name in files:
            total += os.lstat(os.path.join(folder, name)).st_size
    return total


class race_t:
    def __init__(self, args):
        self.bin = os.path.abspath(args.bin)
        self.work = args.work
        self.measure_program = os.path.join(self.bin, "open_race_measure")
        self.result_file = os.path.join(self.work, "measure.txt")

    def program(self, name):
        return os.path.join(self.bin, name)

    def measure(self, command, pinned=False, output=False):
        """The whole process's cost: a dict of wall, cpu (s), rss (KiB), faults, status, stdout."""
        argv = (["taskset", "-c", "0"] if pinned else []) + [self.measure_program, self.result_file] + command
        run = subprocess.run(argv, stdout=subprocess.PIPE if output else subprocess.DEVNULL,
                             stderr=subprocess.PIPE, text=True)
        with open(self.result_file) as f:
            fields = f.read().split()
        values = dict(zip(fields[0::2], fields[1::2]))
        return {
            "wall": float(values["wall"]),
            "cpu": float(values["user"]) + float(values["sys"]),
            "rss": int(values["peak_rss_kib"]),
            "faults": int(values["minor_faults"]),
            "status": int(values["status"]),
            "stdout": run.stdout if output else "",
            "stderr": run.stderr,
        }


def load_cost(race, runs):
    results = []
    for _ in range(runs):
        r = race.measure([race.program("open_race_load")])
        if r["status"] != 0:
            sys.exit("open_race: the empty program failed: " + r["stderr"].strip())
        results.append(r)
    cpu = statistics.median(r["cpu"] for r in results) * 1000
    rss = statistics.median(r["rss"] for r in results)
    faults = statistics.median(r["faults"] for r in results)
    wall = statistics.median(r["wall"] for r in results) * 1000
    say(f"load cost of the empty program ({runs} runs, medians; load average {load_average()}):")
    say(f"  {cpu:.1f} ms CPU, {mib(rss):.1f} MiB peak RSS, {faults:.0f} minor page faults, {wall:.1f} ms wall")


def perf_can_record(race):
    probe = os.path.join(race.work, "probe.data")
    run = subprocess.run(["perf", "record", "-N", "-q", "-o", probe, "-e", "cpu-clock", "--", "true"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    if os.path.exists(probe):
        os.remove(probe)
    if run.returncode != 0:
        lines = run.stderr.strip().splitlines()
        return lines[-1] if lines else f"perf record exited with {run.returncode}"
    return None


def record(race, perf_data, milliseconds, depth):
    """Records busy_threads for the CPU time given per thread; the sample count perf wrote."""
    run = subprocess.run(["perf", "record", "-N", "-F", "20000", "-g", "-e", "cpu-clock", "-o", perf_data, "--",
                          race.program("busy_threads"), str(THREADS), str(milliseconds), str(depth), "cpu"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    found = re.search(r"\((\d+) samples\)", run.stderr)
    if run.returncode != 0 or not found:
        sys.exit("open_race: perf record failed: " + run.stderr.strip())
    lost = re.search(r"lost (\d+) chunks", run.stderr)
    return int(found.group(1)), (f", {lost.group(1)} chunks lost" if lost else "")


def make_recording(race, perf_data, depth):
    # A short recording gives the rate this machine delivers per thread
    # second; then the whole one is sized by it, and sized again if it missed.
    milliseconds = 500
    samples, lost = record(race, perf_data, milliseconds, depth)
    for _ in range(4):
        rate = max(samples, 1) / milliseconds
        milliseconds = max(1, min(int(SAMPLES_AIM / rate), 600_000))
        samples, lost = record(race, perf_data, milliseconds, depth)
        if SAMPLES_LOW <= samples <= SAMPLES_HIGH:
            break
    return samples, milliseconds, lost


def median_of(runs, key):
    return statistics.median(r[key] for r in runs)


def race_rounds(race, capture, perf_data, rounds, pinned):
    ours, reopens, theirs = [], [], []
    ours_open, reopen_open = [], []
    open_program = race.program("open_race_open")
    perf_command = ["perf", "report", "-i", perf_data] + PERF_REPORT_ARGUMENTS

    def run_ours():
        # Each first open gets a fresh copy of the capture, as a new user's
        # would: nothing of an earlier open's files is left to replace.
        opened = os.path.join(race.work, "opened")
        shutil.rmtree(opened, ignore_errors=True)
        shutil.copytree(capture, opened)
        os.sync()
        first = race.measure([open_program, opened, FIRST_OPEN_OPTIONS], pinned=pinned, output=True)
        if first["status"] != 0:
            sys.exit("open_race: zq_report_open 0x15 failed: " + first["stderr"].strip())
        again = race.measure([open_program, opened, REOPEN_OPTIONS], pinned=pinned, output=True)
        if again["status"] != 0:
            sys.exit("open_race: zq_report_open 0x14 failed: " + again["stderr"].strip())
        ours.append(first)
        reopens.append(again)
        ours_open.append(float(first["stdout"].split()[1]))
        reopen_open.append(float(again["stdout"].split()[1]))

    def run_theirs():
        r = race.measure(perf_command, pinned=pinned)
        if r["status"] != 0:
            sys.exit("open_race: perf report failed: " + r["stderr"].strip()[-2000:])
        theirs.append(r)

    loads = []
    for round_index in range(rounds):
        for run in (run_ours, run_theirs) if round_index % 2 == 0 else (run_theirs, run_ours):
            run()
        loads.append(load_average().split()[0])
    return {
        "ours": ours, "reopens": reopens, "theirs": theirs,
        "ours_open": statistics.median(ours_open), "reopen_open": statistics.median(reopen_open),
        "loads": loads,
    }


def print_race(title, result, rounds, capture_bytes):
    ours, theirs = result["ours"], result["theirs"]
    ours_wall, theirs_wall = median_of(ours, "wall"), median_of(theirs, "wall")
    ours_rss, theirs_rss = median_of(ours, "rss"), median_of(theirs, "rss")
    say(f"{title} ({rounds} rounds, medians; 1-minute load average after each round: "
        f"{', '.join(result['loads'])}):")
    say(f"  {'':34} {'wall s':>8} {'CPU s':>8} {'peak RSS MiB':>13}")
    say(f"  {'zq_report_open 0x15, whole process':34} {ours_wall:8.3f} {median_of(ours, 'cpu'):8.3f} "
        f"{mib(ours_rss):13.1f}")
    say(f"  {'perf report':34} {theirs_wall:8.3f} {median_of(theirs, 'cpu'):8.3f} {mib(theirs_rss):13.1f}")
    say(f"  ratio: perf report takes {theirs_wall / ours_wall:.2f}x the time of the open "
        f"(open / perf report = {ours_wall / theirs_wall:.2f})")
    say(f"  zq_report_open itself: {result['ours_open']:.3f} s with 0x15, {result['reopen_open']:.3f} s with 0x14: "
        f"reopen share {100 * result['reopen_open'] / result['ours_open']:.1f} %")
    say(f"  peak RSS: ours {mib(ours_rss):.1f} MiB, perf report's {mib(theirs_rss):.1f} MiB, "
        f"2x the capture directory {2 * capture_bytes / 2**20:.1f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("bin", help="the bench build's bin directory")
    parser.add_argument("--rounds", type=int, default=5, help="race rounds (at least 3)")
    parser.add_argument("--load-runs", type=int, default=51, help="runs of the empty program")
    parser.add_argument("--work", help="work directory (default: a new one under $VANTOR_BENCH_DIR or /tmp)")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--perf-data", help="race on this recording instead of making one")
    parser.add_argument("--depth", type=int, default=DEFAULT_DEPTH, help="busy_threads' call depth")
    parser.add_argument("--image", help="the recorded workload's binary, for images/ (default: busy_threads "
                        "of the bin directory)")
    args = parser.parse_args()
    if args.image is None:
        args.image = os.path.join(os.path.abspath(args.bin), "busy_threads")
    if args.rounds < 3:
        parser.error("--rounds must be at least 3")
    made_work = args.work is None
    if made_work:
        args.work = tempfile.mkdtemp(prefix="vantor-open-race-", dir=os.environ.get("VANTOR_BENCH_DIR", "/tmp"))
    os.makedirs(args.work, exist_ok=True)
    race = race_t(args)
    try:
        say(f"open_race: library {os.path.realpath(race.program('libvantor-capi-core.so'))}")
        load_cost(race, args.load_runs)
        if args.perf_data:
            perf_data = os.path.abspath(args.perf_data)
            say(f"recording: {perf_data} as given")
        else:
            refusal = perf_can_record(race)
            if refusal:
                say(f"open_race: perf cannot record here ({refusal}): the race is skipped")
                return 0
            perf_data = os.path.join(args.work, "perf.data")
            samples, milliseconds, lost = make_recording(race, perf_data, args.depth)
            say(f"recording: {samples} samples{lost} of {THREADS} threads x {milliseconds} ms of CPU at depth "
                f"{args.depth} (perf record -N -F 20000 -g -e cpu-clock), "
                f"{os.path.getsize(perf_data) / 1e6:.1f} MB of perf.data")
        capture = os.path.join(args.work, "capture")
        shutil.rmtree(capture, ignore_errors=True)
        # The workload's binary goes under images/, so that taking the images
        # directory (0x04) has an image to process.
        transcoded = subprocess.run([race.program("perf2ozq"), perf_data, capture, "--image", args.image],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if transcoded.returncode != 0:
            sys.exit("open_race: perf2ozq failed: " + transcoded.stderr.strip())
        capture_bytes = capture_bytes_of(capture)
        say(f"capture: {capture_bytes / 1e6:.1f} MB as perf2ozq writes it (without images/ and db/); "
        f"perf2ozq: {transcoded.stdout.strip()}")
        for title, pinned in (("race", False), ("race pinned to core 0 (taskset -c 0)", True)):
            result = race_rounds(race, capture, perf_data, args.rounds, pinned)
            print_race(title, result, args.rounds, capture_bytes)
        return 0
    finally:
        if made_work and not args.keep:
            shutil.rmtree(args.work, ignore_errors=True)
        elif args.keep:
            say(f"open_race: files kept in {args.work}")


if __name__ == "__main__":
    sys.exit(main())
