#!/usr/bin/python3
"""A reference of the SPE report's load, store and cost cells per source line,
computed from the sample list alone and checked against the cells a report
served.

Usage: spe_cell_reference.py <file.json>

The file holds {"clusters": N, "samples": [...], "columns": [...], "rows":
[...]}: each sample the increment model's record (spe_increment_model.py,
with its "cluster") plus its "file" and "line"; "columns" the titles of the
table's columns in order: one catalogue when N is 1, else the "Samples"
column and one catalogue per cluster; "rows" the table's rows {"file",
"line", "cells"}, each cell [0] empty, [1, n] an integer, [2, x] a double,
[3, value, total] a share, [4] a histogram. The counters of a line and
cluster are the model's increments of its samples; every cell below is then
computed from those counters as the column catalogue defines it. Exits 1,
naming what differs, when the rows disagree.
"""

import json
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spe_increment_model  # noqa: E402

RAW = spe_increment_model.RAW
EMPTY = [0]

LOAD_SOURCES = ["L1C", "L2C", "Peer", "Local Cluster", "LLC", "Peer Cluster", "Remote", "DRAM"]
STORE_SOURCES = ["L1C", "L2C", "LLC", "DRAM"]
ALIGNMENTS = ["Aligned", "Poorly Aligned"]


def share(value, total):
    return [3, value, total] if value >= 1 and total >= 1 else EMPTY


def mean(dividend, divisor):
    return [2, dividend / divisor] if divisor != 0 else EMPTY


def cost_family(prefix_cost, prefix_count, names, firsts, r):
    """The three columns per data source of one cost family."""
    cells = {}
    first_sum = sum(r[a] for a in firsts)
    third_sum = sum(r[a + 2] for a in firsts)
    for name, a in zip(names, firsts):
        cells[prefix_cost + name] = mean(r[a + 2], r[a + 1])
        cells[prefix_count + name] = share(r[a], first_sum)
        cells[prefix_cost + name + " [Cumulative]"] = share(r[a + 2], third_sum)
    return cells


def expected_cells(r):
    a = [r[0x52 + 3 * k] for k in range(8)]
    b = [r[0x53 + 3 * k] for k in range(8)]
    c = [r[0x54 + 3 * k] for k in range(8)]
    total = r[0x3E] + r[0x3F] + r[0x4E]

    def np(n):
        return share(r[n], total)

    w = 4 * sum(b)
    lat = sum(c)
    misses = sum(b[1:])
    cells = {
        "Load Operations": np(0x3E),
        "L1D Cache MPKI": [2, sum(a[1:]) * 1000.0 / r[0]] if r[0] > 9 else EMPTY,
        "Loads: L1C Miss Slowdown": [3, lat - w, r[8]] if w < lat and r[8] > 0 else EMPTY,
        "Loads: L1C Miss Slowdown (Multiplier)": [2, lat / w if w < lat else 1.0],
        "Loads: L1C Miss Slowdown (Theoretical peak)": [1, w],
        "Load Cost: L1C Misses": mean(sum(c[1:]), misses),
        "Loads: L1C Misses": share(sum(a[1:]), sum(a[1:]) + a[0]),
        "Load Cost: L1C Misses [Cumulative]": share(sum(c[1:]), sum(c[1:]) + c[0]),
        "Load Cost: Late Prefetches": mean(r[0x51], r[0x50]),
        "Loads: Late Prefetches": share(r[0x4F], a[0] + r[0x4F]),
        "Load Cost: Late Prefetches [Cumulative]": (
            share(r[0x51], r[0x51] + sum(c)) if r[0x51] > 0 else EMPTY
        ),
        "Loads: Data Snooped": share(r[0x70], r[0x3E]),
        "Loads: Hit Modified": share(r[0x71], r[0x3E]),
        "Store Operations": np(0x3F),
        "Load/Store: General Purpose": np(0x40),
        "Load/Store: ASIMD/FP": np(0x41),
        "Load/Store: SME/SVE": np(0x42),
        "Load/Store: SME/SVE Scatter/Gather": share(r[0x43], r[0x42]),
        "Load/Store: SSVE": share(r[0x44], r[0x42]),
        "Load/Store: Atomic/Exclusive": np(0x45),
        "Load/Store: Atomic": share(r[0x46], r[0x45]),
        "Load/Store: Acquire/Release": share(r[0x47], r[0x45]),
        "Load/Store: Exclusive": share(r[0x48], r[0x45]),
        "Load/Store: Other": share(sum(r[0x49:0x4F]), total),
        "Load/Store: GCS memory access": np(0x49),
        "Load/Store: MTE Allocation Tag access": np(0x4A),
        "Load/Store: NVE2 virtual MRS/MSR access": np(0x4B),
        "Load/Store: memset": np(0x4D),
        "Load/Store: memcpy": np(0x4E),
        "Load/Store: Unspecified": np(0x4C),
    }
    cells.update(cost_family("Load Cost: ", "Loads: ", LOAD_SOURCES, range(0x52, 0x6A, 3), r))
    cells.update(cost_family("Load Cost: ", "Loads: ", ALIGNMENTS, [0x6A, 0x6D], r))
    cells.update(cost_family("Store Cost: ", "Stores: ", STORE_SOURCES, range(0x72, 0x7E, 3), r))
    cells.update(cost_family("Store Cost: ", "Stores: ", ALIGNMENTS, [0x7E, 0x81], r))
    return cells


def same_cell(got, want):
    if got[0] != want[0] or len(got) != len(want):
        return False
    if want[0] == 2:
        return math.isclose(got[1], want[1], rel_tol=1e-12, abs_tol=1e-12)
    return got == want


def main():
    with open(sys.argv[1]) as f:
        data = json.load(f)
    clusters = data.get("clusters", 1)
    counters = {}
    for sample in data["samples"]:
        key = (sample["file"], sample["line"], sample["cluster"])
        line = counters.setdefault(key, [0] * RAW)

        def add(raw, amount, line=line):
            line[raw] += amount

        spe_increment_model.count(sample, add)
    lines = {(file, line) for file, line, _ in counters}

    titles = data["columns"]
    # Where each cluster's catalogue starts among the columns.
    if clusters == 1:
        starts = [0]
        width = len(titles)
    else:
        width = (len(titles) - 1) // clusters
        starts = [1 + c * width for c in range(clusters)]
    reference = expected_cells([0] * RAW)
    failures = []
    position = {}
    for start in starts:
        block = titles[start : start + width]
        for title in reference:
            if block.count(title) != 1:
                failures.append(f"column {title!r} appears {block.count(title)} times in the block at {start}")
            else:
                position[(start, title)] = start + block.index(title)

    got_lines = {(row["file"], row["line"]) for row in data["rows"]}
    if got_lines != lines:
        failures.append(f"lines served {sorted(got_lines)}, lines sampled {sorted(lines)}")
    checked = 0
    for row in data["rows"]:
        file, line = row["file"], row["line"]
        if (file, line) not in lines:
            continue
        if len(row["cells"]) != len(titles):
            failures.append(f"{file}:{line}: {len(row['cells'])} cells for {len(titles)} columns")
            continue
        for cluster, start in enumerate(starts):
            wanted = expected_cells(counters.get((file, line, cluster), [0] * RAW))
            for title, want in wanted.items():
                if (start, title) not in position:
                    continue
                got = row["cells"][position[(start, title)]]
                checked += 1
                if not same_cell(got, want):
                    failures.append(f"{file}:{line} cluster {cluster} {title!r}: served {got}, reference {want}")
    for failure in failures[:20]:
        print(failure)
    if failures:
        return 1
    # A reference that checks nothing would agree with anything.
    if checked != len(lines) * len(reference) * len(starts):
        print(f"checked {checked} cells of {len(lines) * len(reference) * len(starts)}")
        return 1
    print(f"{checked} cells of {len(lines)} lines agree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
