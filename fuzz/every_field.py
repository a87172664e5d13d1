#!/usr/bin/python3
"""Every record kind and every field that keys, names, counts, sizes or points
at something, of every reader's fuzz target, tried at full size: each row of
field_rows/ fills one input (1.2 MB unless --size says otherwise) with one
record kind, one field in one form, and runs it through its target as the
cost bound judges it, printing one table row per input.

    every_field.py FUZZ_BIN_DIR [--before FUZZ_BIN_DIR] [--only GLOB] [--size BYTES]
                   [--jobs N] [--out TABLE.md] [--check-bounds PATH] [--list] [--pairs]

The bound, as the fuzz runs apply it: an input of n bytes finishes within
10 s, and its peak memory and what it holds on disk at once (its temporary
folder and its scratch folders in /dev/shm) stay within
max(400 MB, 256 MB + 64 n). --before runs each input through a second build
too (the figures before a change). --only keeps the rows whose
"target/kind/field/form" matches the glob. --check-bounds names a copy of
the bound's own checker, which then judges each input as well; a row it
fails is marked so even if the figures here pass. --pairs lists the pairs of
kinds tried together, each with why one consults state the other made.

The committed table, every row of every target, comes from one call:

    every_field.py build/fuzz/bin --before BEFORE/build/fuzz/bin \
        --check-bounds <the bound's checker> --jobs 6 --out fuzz/every_field_table.md
"""

import argparse
import concurrent.futures
import fnmatch
import glob
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import field_rows  # noqa: E402

LIMIT_S = 10.0
KILL_S = 60.0
ENV = dict(os.environ, ASAN_OPTIONS="fast_unwind_on_fatal=1:detect_leaks=0:quarantine_size_mb=16:malloc_context_size=5")


def bound(size):
    return max(400e6, 256e6 + 64 * size)


def du(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            try:
                total += os.lstat(os.path.join(root, f)).st_blocks * 512
            except OSError:
                pass
    return total


def held_on_disk(work, group):
    total = du(os.path.join(work, "tmp"))
    for d in glob.glob("/dev/shm/vantor-fuzz-*"):
        try:
            pid = int(os.path.basename(d)[len("vantor-fuzz-"):].split("-")[0])
            if os.getpgid(pid) == group:
                total += du(d)
        except (ValueError, OSError):
            pass
    return total


def run(bin_dir, target, path):
    """One input through one build: (seconds, peak RSS bytes, most held on disk, status text)."""
    # The target runs in its own folder: a relative build folder is taken from here.
    exe = os.path.abspath(os.path.join(bin_dir, target + "_fuzz"))
    if not os.path.exists(exe):
        return None
    work = tempfile.mkdtemp(prefix="vb-field-")
    os.mkdir(os.path.join(work, "tmp"))
    err = open(os.path.join(work, "err"), "w")
    t0 = time.monotonic()
    p = subprocess.Popen([exe, "-rss_limit_mb=2500", "-malloc_limit_mb=2500", "-timeout=0", path], cwd=work,
                         env=dict(ENV, TMPDIR=os.path.join(work, "tmp")), stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=err, start_new_session=True)
    killed, written = False, 0
    while True:
        pid, status, usage = os.wait4(p.pid, os.WNOHANG)
        if pid:
            break
        if time.monotonic() - t0 > KILL_S:
            os.killpg(p.pid, 9)
            _, status, usage = os.wait4(p.pid, 0)
            killed = True
            break
        written = max(written, held_on_disk(work, p.pid))
        time.sleep(0.01)
    wall = time.monotonic() - t0
    try:
        os.killpg(p.pid, 9)
    except (ProcessLookupError, PermissionError):
        pass
    err.close()
    if killed:
        state = "killed at %.0f s" % KILL_S
    else:
        code = os.waitstatus_to_exitcode(status)
        first = next((l for l in open(os.path.join(work, "err"), errors="replace").read().splitlines()
                      if "ERROR" in l or "deadly" in l), "")
        state = "ok" if code == 0 else ("exit %d %s" % (code, first[:80])).strip()
    shutil.rmtree(work, ignore_errors=True)
    return wall, usage.ru_maxrss * 1024, written, state


def verdict(size, figures):
    wall, rss, written, state = figures
    why = []
    if state != "ok":
        why.append(state)
    if not state.startswith("killed"):
        if wall > LIMIT_S:
            why.append("%.1f s" % wall)
        if rss > bound(size):
            why.append("%.0f MB held" % (rss / 1e6))
        if written > bound(size):
            why.append("%.0f MB on disk" % (written / 1e6))
    return "within" if not why else "PAST: " + ", ".join(why)


def checked_by(checker, bin_dir, target, path):
    with tempfile.NamedTemporaryFile("w", suffix=".list", delete=False) as listing:
        listing.write("%s_fuzz %s\n" % (target, path))
    try:
        done = subprocess.run(["/usr/bin/python3", checker, os.path.abspath(bin_dir), listing.name],
                              capture_output=True, text=True)
    finally:
        os.remove(listing.name)
    return done.returncode == 0


def cells(size, figures):
    if figures is None:
        return ["-", "-", "-", "no target"]
    wall, rss, written, _ = figures
    return ["%.2f" % wall, "%.0f" % (rss / 1e6), "%.1f" % (written / 1e6), verdict(size, figures)]


def one_row(key, make, args):
    target = key[0]
    data = make(args.size)
    if len(data) > args.size:
        raise SystemExit("%s: %d bytes, above the size asked for" % ("/".join(key), len(data)))
    fd, path = tempfile.mkstemp(prefix="vb-field-input-")
    with os.fdopen(fd, "wb") as out:
        out.write(data)
    try:
        line = list(key) + ["%d" % len(data)]
        if args.before:
            line += cells(len(data), args.runners.apply(run, (args.before, target, path)))
        after = args.runners.apply(run, (args.bin_dir, target, path))
        line += cells(len(data), after)
        if args.check_bounds and after is not None and not checked_by(args.check_bounds, args.bin_dir, target, path):
            line[-1] = "PAST (checker)" if line[-1] == "within" else line[-1]
        return line
    finally:
        os.remove(path)


def source_of(bin_dir):
    """The commit a fuzz build was made from, as its CMake cache names its source folder."""
    cache = os.path.join(bin_dir, os.pardir, "CMakeCache.txt")
    try:
        source = next(l.split("=", 1)[1].strip() for l in open(cache) if l.startswith("CMAKE_HOME_DIRECTORY:"))
        commit = subprocess.run(["git", "-C", source, "describe", "--always", "--dirty"], capture_output=True,
                                text=True, check=True).stdout.strip()
    except (OSError, StopIteration, subprocess.CalledProcessError):
        return "an unknown commit"
    return commit


def header(args):
    builds = "the fuzz build of %s" % source_of(args.bin_dir)
    if args.before:
        builds = "the fuzz build of %s (\"before\") and %s" % (source_of(args.before), builds)
    return ("# The every-field table\n\n"
            "Made by `fuzz/every_field.py` (its usage says how). Each row is one input of about %d bytes: one record "
            "kind filled with one field in one form; two kinds together (\"pair\": balanced, each touching every "
            "record of the other, or one kind 15/16 of the input, either way round); or one kind's records in "
            "another order (\"order\": shuffled, reversed in time, interleaved over cores, ids reused after an exit "
            "or removal). Each input ran through its target in %s, judged against the cost bound by the runner%s. "
            "Seconds, peak memory (MB) and the most the run held on disk at once (MB written).\n\n"
            % (args.size, builds, " and by the bound's own checker" if args.check_bounds else ""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("bin_dir", nargs="?")
    parser.add_argument("--before")
    parser.add_argument("--only", default="*")
    parser.add_argument("--size", type=int, default=1200000)
    parser.add_argument("--jobs", type=int, default=1)
    parser.add_argument("--out")
    parser.add_argument("--check-bounds")
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--pairs", action="store_true")
    args = parser.parse_args()

    chosen = {k: v for k, v in sorted(field_rows.load_all().items()) if fnmatch.fnmatch("/".join(k), args.only)}
    if args.list:
        for key in chosen:
            print("/".join(key))
        return 0
    if args.pairs:
        for (target, first, second), why in sorted(field_rows.PAIRS.items()):
            print("%s: %s x %s: %s" % (target, first, second, why))
        return 0
    if args.bin_dir is None:
        parser.error("the fuzz binaries' folder is needed unless --list is given")
    # A process's peak memory counts that of the process it was started from
    # (the kernel keeps the larger at exec), and this one grows as it builds
    # inputs: the targets are started from runners forked while it is small.
    args.runners = multiprocessing.get_context("fork").Pool(max(1, args.jobs))

    head = ["target", "kind", "field", "form", "bytes"]
    figures = ["s", "MB", "MB written", "verdict"]
    head += (["before " + f for f in figures] if args.before else []) + figures
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    print(lines[0], flush=True)
    print(lines[1], flush=True)
    past = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for line in pool.map(lambda item: one_row(item[0], item[1], args), chosen.items()):
            text = "| " + " | ".join(line) + " |"
            past += line[-1] != "within"
            lines.append(text)
            print(text, flush=True)
    summary = "%d rows, %d past the bound" % (len(chosen), past)
    print(summary)
    if args.out:
        with open(args.out, "w") as out:
            out.write(header(args) + "\n".join(lines + ["", summary, ""]))
    return 1 if past else 0


if __name__ == "__main__":
    sys.exit(main())
