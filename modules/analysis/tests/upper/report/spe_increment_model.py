#!/usr/bin/python3
"""An independent model of how the SPE loader counts one sample into the 140
raw counters of its cluster, checked against the loader's totals.

Usage: spe_increment_model.py <file.json>

The file holds {"clusters": N, "records": [...], "totals": [...]}: each record
{"cluster", "counters": {"0": T, ...}, "events", "data_source", "klass",
"subclass", "valid", "time": null or an integer}; "totals" the loader's N x 140
counters. Exits 1, naming the first differing counters, when they disagree.
"""

import json
import sys

RAW = 140
MAX_USABLE = 4094


def count(record, add):
    counters = {int(k): v for k, v in record["counters"].items()}
    t, i, x = counters.get(0, 0), counters.get(1, 0), counters.get(2, 0)
    usable = t <= MAX_USABLE and i <= MAX_USABLE and x <= MAX_USABLE
    e = 0 if i + x > t else t - i - x
    valid = record["valid"]
    events = record["events"]
    s = record["subclass"]
    ev_valid = bool(valid & 1)

    def bit(b):
        return bool((events >> b) & 1)

    def ev(b):
        return ev_valid and bit(b)

    def sb(b):
        return bool((s >> b) & 1)

    def triple(a):
        add(a, 1)
        if usable:
            add(a + 1, 1)
            add(a + 2, e)

    def predicated():
        if sb(2):
            add(132, 1)
            if ev(18):
                add(134, 1)
            elif ev(17):
                add(133, 1)

    add(0, 1)
    if record["time"] is not None:
        if record["time"] >= 0:
            add(1, record["time"])
        add(2, 1)
    if usable:
        add(3, 1)
        if ev(25):
            add(4, 1)
        add(5, t)
        add(6, i)
        add(7, x)
        add(9 if ev(25) else 8, e)
        add(10 + i.bit_length(), 1)
        add(24 + e.bit_length(), 1)
    if ev_valid and bit(1) and not bit(0):
        add(38, 1)
    if ev_valid and bit(1) and bit(0):
        add(39, 1)
    if ev_valid and not bit(1):
        add(40, 1)
    if not valid & 4:
        return
    klass = record["klass"]
    if klass == 2:
        add(41, 1)
        if s & 0x18 == 0x08:
            add(42, 1)
        if s & 0x18 == 0x10:
            add(43, 1)
        if s & 0x18 in (0x00, 0x18):
            add(44, 1)
        if sb(0):
            add(45, 1)
        if sb(0) and ev(6):
            add(46, 1)
        if sb(0) and ev(7):
            add(47, 1)
        if sb(1):
            add(48, 1)
        if sb(1) and ev(7):
            add(49, 1)
        if ev(7):
            add(50, 1)
    elif klass == 0:
        if s & 0x89 == 0x88:
            add(57, 1)
            if sb(1):
                add(58, 1)
        elif s & 0x89 == 0x08:
            add(54, 1)
            if sb(1):
                add(55, 1)
            if ev(24):
                add(56, 1)
            predicated()
        elif 4 <= s <= 7:
            add(52, 1)
            if sb(1):
                add(53, 1)
        elif s in (2, 3):
            add(51, 1)
        elif s in (0, 1):
            add(59, 1)
            if sb(0):
                add(60, 1)
            if sb(0) and ev(6):
                add(61, 1)
    elif klass == 1:
        if s & 0xFE == 0x00:
            add(64, 1)
        elif s & 0xFE == 0x04:
            add(65, 1)
        elif s & 0xFE == 0x20:
            add(78, 1)
        elif s & 0xFE == 0x30:
            add(75, 1)
        elif s == 0x25:
            add(77, 1)
        elif s & 0xFA == 0x40:
            add(73, 1)
        elif s & 0xFE == 0x14:
            add(74, 1)
        elif s & 0x0A == 0x08:
            add(66, 1)
            if sb(7):
                add(67, 1)
            if ev(24):
                add(68, 1)
            predicated()
        elif s & 0xE2 == 0x02:
            add(69, 1)
            if sb(2):
                add(70, 1)
            if s >= 0x10:
                add(71, 1)
            if sb(3):
                add(72, 1)
        else:
            add(76, 1)
        memcpy = s & 0xFE == 0x20
        if not sb(0):
            sources = {0: 82, 8: 85, 9: 88, 10: 91, 11: 94, 12: 97, 13: 100, 14: 103}
            if ev(12) or ev(22):
                triple(79)
            elif valid & 2:
                if record["data_source"] in sources:
                    triple(sources[record["data_source"]])
            elif ev_valid:
                if bit(2) and not bit(3):
                    triple(82)
                elif bit(19) and not bit(20):
                    triple(85)
                elif bit(8) and not bit(9):
                    triple(94)
                elif bit(10):
                    triple(100)
                else:
                    triple(103)
            triple(109 if bit(11) else 106)
            if bit(23):
                add(112, 1)
            if bit(21):
                add(113, 1)
            if not memcpy:
                add(62, 1)
        else:
            if ev_valid:
                if bit(2) and not bit(3):
                    triple(114)
                elif bit(19) and not bit(20):
                    triple(117)
                elif bit(8) and not bit(9):
                    triple(120)
                else:
                    triple(123)
            triple(129 if bit(11) else 126)
            if not memcpy:
                add(63, 1)
        if ev(4):
            if bit(5):
                add(136, 1)
                if usable:
                    add(137, 1)
                    add(138, x)
            else:
                add(135, 1)
    else:
        raise ValueError("Unexpected operation_type.klass")


def main():
    with open(sys.argv[1]) as f:
        data = json.load(f)
    clusters = data["clusters"]
    expected = [0] * (clusters * RAW)
    for record in data["records"]:
        base = record["cluster"] * RAW

        def add(raw, amount, base=base):
            expected[base + raw] += amount

        count(record, add)
    totals = data["totals"]
    if len(totals) != len(expected):
        print(f"{len(totals)} totals, the model has {len(expected)}")
        return 1
    wrong = [(k, totals[k], expected[k]) for k in range(len(expected)) if totals[k] != expected[k]]
    for k, got, want in wrong[:10]:
        print(f"cluster {k // RAW} raw {k % RAW}: loader {got}, model {want}")
    if wrong:
        return 1
    # A model that counts nothing would agree with a loader that counts nothing.
    if len(data["records"]) != sum(expected[c * RAW] for c in range(clusters)):
        print("raw 0 does not count every record")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
