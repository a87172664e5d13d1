"""The rows of every_field.py: for each reader's record kinds, each field that
keys, names, counts, sizes or points at something, one generator that fills an
input of a given size with that record, the field in each of its forms:

    distinct   a value of its own in every record
    equal      one value in all records
    previous   pointing at the record before it (a parent, an earlier id)
    long       as long as the input allows (names and lengths only)

A target's rows live in field_rows/<target>.py and register themselves:

    @rows("hoskel_convert", "task record", "task id", ("distinct", "equal", "previous"))
    def _(size, form):
        return ...  # at most `size` bytes, as close to it as the records allow

Beside one kind at a time, two more shapes of row:

    pairs      two kinds in one input, where handling one consults state the
               other made (samples of threads, values of series on cores
               that threads left); the bytes are split between them half and
               half (N x M at its largest) and, both ways, nearly all to one:

    @pair("ozq_capture", "metric series", "thread exits", "each exit may end a series' per-core state")
    def _(size, share):
        return ...  # share: the part of the bytes the first kind takes

    orders     one kind's records in other orders than the plain one: shuffled,
               reversed in time, interleaved over cores, and ids reused after
               the thing they named exited or was removed:

    @ordered("hoskel_convert", "task record", ("shuffled", "reversed", "reused"))
    def _(size, order):
        return ...

fill() packs as many records as fit between a head and a tail, fitting()
lists them, fit() finds the largest count a generator of a count can take;
fill_pair() and fill_product() share the bytes between a pair's two kinds,
mixed() spreads one kind's records among the other's; in_order() lists
records shuffled or reversed, and shuffled() gives the same order in every
run.
"""

import importlib
import os
import pkgutil
import random

FORMS = ("distinct", "equal", "previous", "long")
# The part of a pair's bytes its first kind takes, by the row's form.
SHARES = {"balanced": 1 / 2, "first-heavy": 15 / 16, "second-heavy": 1 / 16}
ORDERS = ("shuffled", "reversed", "interleaved", "reused")

# (target, kind, field, form) -> make(size)
ROWS = {}
# (target, first kind, second kind) -> why handling one consults state the other made
PAIRS = {}


def _add(key, make):
    if key in ROWS:
        raise ValueError("row %s given twice" % "/".join(key))
    ROWS[key] = make


def rows(target, kind, field, forms):
    """Registers one generator for the given forms of (target, kind, field)."""
    def register(function):
        for form in forms:
            if form not in FORMS:
                raise ValueError("%s/%s/%s: unknown form %r" % (target, kind, field, form))
            _add((target, kind, field, form), lambda size, _form=form: function(size, _form))
        return function
    return register


def pair(target, first, second, why):
    """Registers one generator of inputs holding records of two kinds, called
    with the part of the bytes the first kind takes, for each share."""
    def register(function):
        for share, part in SHARES.items():
            _add((target, "%s x %s" % (first, second), "pair", share),
                 lambda size, _part=part: function(size, _part))
        PAIRS[(target, first, second)] = why
        return function
    return register


def ordered(target, kind, orders):
    """Registers one generator of a kind's records in each of the given orders."""
    def register(function):
        for order in orders:
            if order not in ORDERS:
                raise ValueError("%s/%s: unknown order %r" % (target, kind, order))
            _add((target, kind, "order", order), lambda size, _order=order: function(size, _order))
        return function
    return register


def shuffled(items, seed=1):
    """items in an order that looks random and is the same in every run."""
    out = list(items)
    random.Random(seed).shuffle(out)
    return out


def fitting(room, record):
    """[record(0), record(1), ...], as many as keep their lengths' sum within
    room bytes: for rows that reorder or mix the records before joining them."""
    out, used = [], 0
    while True:
        body = record(len(out))
        if used + len(body) > room:
            return out
        out.append(body)
        used += len(body)


def fill(size, record, head=b"", tail=b"", first=0):
    """head + record(first) + record(first + 1) + ... + tail, with as many
    records as keep the whole within size bytes; returns (bytes, count)."""
    records = fitting(size - len(head) - len(tail), lambda i: record(first + i))
    return head + b"".join(records) + tail, len(records)


def fit(size, make):
    """make(n) for the largest n that keeps it within size bytes (make grows with n)."""
    low = len(make(0))
    per = (len(make(1000)) - low) / 1000.0
    n = max(0, int((size - low) / per))
    for _ in range(4):
        got = len(make(n))
        if n == 0 or size * 0.99 <= got <= size:
            break
        n = max(1, int(n * (size - low) / max(1, got - low)))
    while n > 0 and len(make(n)) > size:
        n = int(n * 0.995)
    return make(n)


def fill_pair(size, part, make):
    """make(n, m), n records of a pair's first kind and m of its second, their
    bytes split part : 1 - part, with as many of each as keep the whole within
    size bytes (at least one of each). make grows with n and with m."""
    base = len(make(0, 0))
    per_first = max(1e-9, (len(make(1000, 0)) - base) / 1000.0)
    per_second = max(1e-9, (len(make(0, 1000)) - base) / 1000.0)
    room = max(0, size - base)
    n = max(1, int(room * part / per_first))
    m = max(1, int(room * (1 - part) / per_second))
    data = make(n, m)
    # Records of one kind may cost more with more of the other, and packed
    # numbers grow with the counts: scale both by the room over the bytes
    # they took, a few times, then step down to the first that fits.
    for _ in range(4):
        scale = room / max(1, len(data) - base)
        if 0.999 <= scale <= 1:
            break
        n, m = max(1, int(n * scale)), max(1, int(m * scale))
        data = make(n, m)
    while len(data) > size and (n > 1 or m > 1):
        n, m = max(1, int(n * 0.999)), max(1, int(m * 0.999))
        data = make(n, m)
    return data


def fill_product(size, part, make):
    """make(n, m) for a pair whose inputs hold n x m records, one for each
    two of the kinds (every stream naming every block): n : m is
    part : 1 - part, n and m as large as keep the whole within size bytes,
    so that the balanced share has n = m, about the square root of what one
    kind alone would fit."""
    def counts(scale):
        return max(1, int(scale * part)), max(1, int(scale * (1 - part)))

    low, high = 1.0, 2.0
    while len(make(*counts(high))) <= size:
        low, high = high, high * 2
    while high - low > 0.5:
        middle = (low + high) / 2
        low, high = (middle, high) if len(make(*counts(middle))) <= size else (low, middle)
    return make(*counts(low))


def mixed(ones, others):
    """The records of two kinds in one list, each kind's spread among the
    other's in proportion to their counts."""
    out, taken = [], 0
    for i, record in enumerate(ones):
        out.append(record)
        due = (i + 1) * len(others) // len(ones)
        out += others[taken:due]
        taken = due
    return out + others[taken:]


def in_order(records, order):
    """records (in time order) as a store lists them: shuffled, or reversed;
    any other order keeps them as they are."""
    if order == "shuffled":
        return shuffled(records)
    if order == "reversed":
        return records[::-1]
    return list(records)


def varint(value):
    """A protobuf base-128 varint; a negative value is written as its 64-bit
    two's complement, as protobuf writes a negative int64."""
    value &= (1 << 64) - 1
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if not value:
            out.append(byte)
            return bytes(out)
        out.append(byte | 0x80)


def load_all():
    """Imports every target's module of this package, which registers its rows."""
    here = os.path.dirname(os.path.abspath(__file__))
    for module in sorted(m.name for m in pkgutil.iter_modules([here])):
        importlib.import_module("%s.%s" % (__name__, module))
    return ROWS
