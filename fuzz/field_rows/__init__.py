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

fill() packs as many records as fit between a head and a tail.
"""

import importlib
import os
import pkgutil

FORMS = ("distinct", "equal", "previous", "long")

# (target, kind, field, form) -> make(size)
ROWS = {}


def rows(target, kind, field, forms):
    """Registers one generator for the given forms of (target, kind, field)."""
    def register(function):
        for form in forms:
            if form not in FORMS:
                raise ValueError("%s/%s/%s: unknown form %r" % (target, kind, field, form))
            key = (target, kind, field, form)
            if key in ROWS:
                raise ValueError("row %s given twice" % "/".join(key))
            ROWS[key] = (lambda size, _form=form: function(size, _form))
        return function
    return register


def fill(size, record, head=b"", tail=b"", first=0):
    """head + record(first) + record(first + 1) + ... + tail, with as many
    records as keep the whole within size bytes; returns (bytes, count)."""
    out = bytearray(head)
    room = size - len(head) - len(tail)
    count = 0
    while True:
        body = record(first + count)
        if len(out) - len(head) + len(body) > room:
            break
        out += body
        count += 1
    return bytes(out + tail), count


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
