"""spe_records: one input read three ways: as the aux bytes of one range
(after a byte that says where to split it), as stored capture records and
as stored report records. Aux rows are SPE packets, records ended by an end
or a timestamp packet; stored rows are packed integers as the databases
write them."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from field_rows import fill, in_order, ordered, rows, shuffled  # noqa: E402
from one_bucket_inputs import packed  # noqa: E402

IDS = ("distinct", "equal", "previous")
SIZES = ("distinct", "equal", "long")


def packet(header, payload=b""):
    return bytes([header]) + payload


def address(index, value):
    """Indexes 0 to 7 in the header byte, 8 to 31 through an extended header."""
    body = bytes([0xB0 | index & 7]) + struct.pack("<Q", value)
    return body if index < 8 else bytes([0x20 | index >> 3 & 3]) + body


def counter(index, value):
    body = bytes([0x98 | index & 7]) + struct.pack("<H", value & 0xFFFF)
    return body if index < 8 else bytes([0x20 | index >> 3 & 3]) + body


def timestamp(value):
    return bytes([0x71]) + struct.pack("<Q", value)


def sample(i, counters=((0, 40),), addresses=((0, 0x400000),), context=None, events=0x2, end=None):
    out = b"".join(address(k, v + 16 * i) for k, v in addresses)
    out += b"".join(counter(k, v) for k, v in counters)
    out += bytes([0x62]) + struct.pack("<I", events) + bytes([0x49, 0x00])
    if context is not None:
        out += bytes([0x64]) + struct.pack("<I", context)
    return out + (timestamp(1000 + i) if end is None else end)


def aux(size, record):
    # The first byte puts the whole range in the second span.
    data, _ = fill(size, record, head=b"\0")
    return data


@rows("spe_records", "aux record", "counter index", IDS)
def _(size, form):
    return aux(size, lambda i: sample(i, counters=[({"distinct": i % 32, "equal": 3,
                                                     "previous": max(i - 1, 0) % 32}[form], 7)]))


@rows("spe_records", "aux record", "counters", SIZES)
def _(size, form):
    if form == "long":
        # Every index, again and again, in one record that never ends.
        return aux(size, lambda i: counter(i % 32, i))
    return aux(size, lambda i: sample(i, counters=[(k, k) for k in range(1 + (i % 32 if form == "distinct" else 4))]))


@rows("spe_records", "aux record", "address index", IDS)
def _(size, form):
    return aux(size, lambda i: sample(i, addresses=[({"distinct": i % 32, "equal": 2,
                                                      "previous": max(i - 1, 0) % 32}[form], 0x400000)]))


@rows("spe_records", "aux record", "addresses", SIZES)
def _(size, form):
    if form == "long":
        return aux(size, lambda i: address(i % 32, i))
    return aux(size, lambda i: sample(i, addresses=[(k, 0x400000) for k in range(1 + (i % 32 if form == "distinct" else 4))]))


@rows("spe_records", "aux record", "context", IDS)
def _(size, form):
    return aux(size, lambda i: sample(i, context={"distinct": 1000 + i, "equal": 7, "previous": 1000 + max(i - 1, 0)}[form]))


@rows("spe_records", "aux record", "timestamp", IDS)
def _(size, form):
    return aux(size, lambda i: sample(i, end=timestamp({"distinct": 1000 + i, "equal": 1000,
                                                        "previous": 1000 + max(i - 1, 0)}[form])))


@rows("spe_records", "aux record", "padding and ends", ("equal", "long"))
def _(size, form):
    if form == "long":
        return b"\0" + b"\0" * (size - 2) + b"\1"
    return aux(size, lambda i: b"\1")


@rows("spe_records", "aux record", "extended header", ("distinct", "equal"))
def _(size, form):
    return aux(size, lambda i: bytes([0x20 + (i % 32 if form == "distinct" else 0)]) + bytes([0x98]) + b"\0\0")


def stored(counters, head):
    body = packed(len(counters)) + b"".join(packed(k) + packed(v) for k, v in counters)
    return head + body + packed(2) + packed(0) + packed(1) + packed(0) + packed(0x3F) + packed(1) + packed(5)


def thread_head(i, form, field):
    values = {"cpu": 1, "location": 0x400000 + 16 * i, "path": 3, "pc attribute": 0}
    if field in values:
        values[field] = {"distinct": values[field] + i, "equal": values[field],
                         "previous": values[field] + max(i - 1, 0)}[form]
    return packed(values["cpu"]) + packed(values["location"]) + packed(values["path"]) + packed(values["pc attribute"])


for _field in ("cpu", "location", "path"):
    def _make(size, form, _field=_field):
        return fill(size, lambda i: stored([(0, 1)], thread_head(i, form, _field)))[0]
    rows("spe_records", "stored thread record", _field, IDS)(_make)


@rows("spe_records", "stored record", "counter count", SIZES)
def _(size, form):
    if form == "long":
        count = size // 4
        return stored([(k % 256, k) for k in range(count)], thread_head(0, "equal", ""))[:size]
    return fill(size, lambda i: stored([(k, k) for k in range(1 + (i % 64 if form == "distinct" else 8))],
                                      thread_head(i, "equal", "")))[0]


@rows("spe_records", "stored record", "counter index", IDS)
def _(size, form):
    return fill(size, lambda i: stored([({"distinct": i % 256, "equal": 3, "previous": max(i - 1, 0) % 256}[form], 1)],
                                      thread_head(i, "equal", "")))[0]


@rows("spe_records", "stored record", "count beyond the bytes", ("long",))
def _(size, form):
    return fill(size, lambda i: thread_head(i, "equal", "") + packed(1 << 40) + packed(0) + packed(1))[0]


# --- one kind in other orders ---------------------------------------------------

def count_of(size, record, head=b"\0"):
    return fill(size, record, head=head)[1]


@ordered("spe_records", "aux record", ("shuffled", "reversed", "interleaved"))
def _(size, order):
    """Samples whose times are out of order; or samples of eight threads (context ids) in turn."""
    if order == "interleaved":
        return aux(size, lambda i: sample(i, context=1000 + i % 8))
    count = count_of(size, lambda i: sample(i))
    times = in_order(range(count), order)
    return b"\0" + b"".join(sample(i, end=timestamp(1000 + t)) for i, t in enumerate(times))


@ordered("spe_records", "stored thread record", ("interleaved", "shuffled"))
def _(size, order):
    """Records of eight cores in turn, or of cores in an order that looks random."""
    count = fill(size, lambda i: stored([(0, 1)], thread_head(i, "equal", "")))[1]
    cpus = [i % 8 for i in range(count)]
    if order == "shuffled":
        cpus = shuffled(cpus)
    return b"".join(stored([(0, 1)], packed(1 + cpu) + packed(0x400000 + 16 * i) + packed(3) + packed(0))
                    for i, cpu in enumerate(cpus))
