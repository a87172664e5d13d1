"""qerb_read: a qerb trace file, its 32-byte header and 32-byte records (the
reader keeps the first 64 Ki). Each record kind the producers dispatch, with
the fields that key or point: times, thread and process identifiers, the
instruction words and registers that make system calls, and the stream's
own length when compressed; pairs of records whose handling reads the state
another left (the thread a switch made current, the call an SVC began, the
times two timestamps give the records between them); and records in other
orders.

The target reads one core's stream with register mode off, so register
records reach no system call and no order across cores exists."""

import zlib

from field_rows import fill, fill_pair, in_order, ordered, pair, rows, shuffled
from growing_inputs import u8, u16, u32, u64

# Version 0.12, raw; content flags: timing data (bit 6) and register mode off.
HEADER = b"QERB" + bytes([0, 12, 0, 0]) + u64(0) + u64(0x41) + u64(0)
ZLIB_HEADER = b"QERB" + bytes([0, 12, 0, 0]) + u64(3) + u64(0x41) + u64(0)

SVC = 0xD4000001


def record(kind, rest=b""):
    body = u8(kind) + rest
    return body + b"\0" * (32 - len(body))


def timestamp(us):
    return record(ord("E"), u8(1) + b"\0" * 6 + u64(us))


def instruction(word):
    return record(1, b"\0" * 3 + u32(word))


def movz_x8(value):
    """MOVZ X8, #value (16 bits)."""
    return instruction(0xD2800008 | (value & 0xFFFF) << 5)


def register(number, value, kind=1):
    return record(2, u8(0) + u8(kind) + u8(0) + u16(number) + u16(0) + u64(value))


def exception(bits=0x10):
    return record(5, u8(0) + u8(bits))


def context_switch(process, thread, flags=0xC0):
    return record(8, b"\0" * 6 + u8(flags) + u64(process) + u64(thread))


def trace(size, make, head=HEADER):
    return fill(size, make, head=head + timestamp(1000))[0]


def ids(form):
    return {"distinct": lambda i: 100 + i, "equal": lambda i: 100, "previous": lambda i: 100 + i // 2}[form]


@rows("qerb_read", "timestamp", "time", ("distinct", "equal", "previous"))
def _(size, form):
    """Times rising, all one, or each below the one before it; an instruction between."""
    time = {"distinct": lambda i: 1000 + i, "equal": lambda i: 1000, "previous": lambda i: 10 ** 9 - i}[form]
    return trace(size, lambda i: timestamp(time(i)) + instruction(0))


@rows("qerb_read", "context switch", "thread", ("distinct", "equal", "previous"))
def _(size, form):
    thread = ids(form)
    return trace(size, lambda i: context_switch(1, thread(i)) + instruction(0))


@rows("qerb_read", "context switch", "process", ("distinct", "equal"))
def _(size, form):
    process = ids(form)
    return trace(size, lambda i: context_switch(process(i), 7, flags=0x40 | (i % 4)) + instruction(0))


@rows("qerb_read", "context switch", "level", ("distinct", "equal"))
def _(size, form):
    level = (lambda i: i % 4) if form == "distinct" else (lambda i: 0)
    return trace(size, lambda i: context_switch(1 + i, 1 + i, flags=0xC0 | level(i)) + instruction(0))


@rows("qerb_read", "instruction", "system call number", ("distinct", "equal"))
def _(size, form):
    """MOVZ X8 then SVC and its exception, for a call number of each (distinct) or one call in all, by thread."""
    number = (lambda i: i % 600) if form == "distinct" else (lambda i: 63)
    return trace(size, lambda i: context_switch(1, 1 + i % 50) + movz_x8(number(i)) + instruction(SVC) +
                 exception() + timestamp(2000 + i))


@rows("qerb_read", "instruction", "word", ("distinct", "equal"))
def _(size, form):
    word = (lambda i: (i * 2654435761) & 0xFFFFFFFF) if form == "distinct" else (lambda i: SVC)
    return trace(size, lambda i: instruction(word(i)))


@rows("qerb_read", "register", "register number", ("distinct", "equal"))
def _(size, form):
    """Register records writing x8 (equal) or every register in turn, before each call, in register mode."""
    number = (lambda i: i % 64) if form == "distinct" else (lambda i: 8)
    head = b"QERB" + bytes([0, 12, 0, 0]) + u64(0) + u64(0x41) + u64(0)
    return trace(size, lambda i: register(number(i), i % 500) + instruction(SVC) + exception(), head=head)


@rows("qerb_read", "exception", "class", ("distinct", "equal"))
def _(size, form):
    bits = (lambda i: i % 256) if form == "distinct" else (lambda i: 0x10)
    return trace(size, lambda i: instruction(SVC) + exception(bits(i)))


@rows("qerb_read", "uninterpreted record", "type", ("distinct", "equal"))
def _(size, form):
    kinds = (7, ord("C"), ord("D"), 3, 4, 9, 200)
    kind = (lambda i: kinds[i % len(kinds)]) if form == "distinct" else (lambda i: 7)
    return trace(size, lambda i: record(kind(i)))


@rows("qerb_read", "zlib stream", "length", ("long",))
def _(size, form):
    """A zlib stream of 256 MB of records, far past the 2 MB of them the reader keeps."""
    body = (context_switch(1, 2) + instruction(0)) * 32768
    packer = zlib.compressobj(9)
    packed = b"".join(packer.compress(body) for _ in range(128)) + packer.flush()
    return ZLIB_HEADER + packed[:size - len(ZLIB_HEADER)]


# --- pairs ----------------------------------------------------------------------

def system_call(number):
    return movz_x8(number) + instruction(SVC) + exception()


def spread(n, m, first, second):
    """n records first(i) with m records second(j) spread evenly among them, second(j) before first(j * n // m)."""
    out = bytearray()
    j = 0
    for i in range(n):
        while j < m and j * n // m <= i:
            out += second(j)
            j += 1
        out += first(i)
    for k in range(j, m):
        out += second(k)
    return bytes(out)


def traced(body):
    return HEADER + timestamp(1000) + body


@pair("qerb_read", "system call", "context switch",
      "a call is charged to the process and thread of the core's last switch")
def _(size, part):
    """Calls with switches to new threads spread among them."""
    return fill_pair(size, part, lambda n, m: traced(
        spread(n, m, lambda i: system_call(i % 400), lambda j: context_switch(1 + j % 7, 100 + j))))


@pair("qerb_read", "exception", "instruction",
      "an exception completes the call the last SVC began, numbered by the last move into X8")
def _(size, part):
    """Exceptions, and SVCs each after a move into X8, spread among them: every exception finds the call the
    instructions before it made, or none."""
    return fill_pair(size, part, lambda n, m: traced(
        spread(n, m, lambda i: exception(), lambda j: movz_x8(j % 400) + instruction(SVC))))


@pair("qerb_read", "timestamp", "instruction",
      "the records between two timestamps are timed by them, and a core with none between them is idle")
def _(size, part):
    return fill_pair(size, part, lambda n, m: traced(
        spread(n, m, lambda i: timestamp(2000 + 10 * i), lambda j: instruction(j))))


@pair("qerb_read", "timestamp", "context switch",
      "a switch ends the idle stretch the timestamps before it opened, at the time of the last one")
def _(size, part):
    return fill_pair(size, part, lambda n, m: traced(
        spread(n, m, lambda i: timestamp(2000 + 10 * i), lambda j: context_switch(1, 100 + j % 50))))


# --- orders -----------------------------------------------------------------------

@ordered("qerb_read", "timestamp", ("shuffled", "reversed"))
def _(size, order):
    """Timestamps out of time order, an instruction after each."""
    count = (size - len(HEADER) - 32) // 64
    times = in_order([2000 + i for i in range(count)], order)
    return HEADER + timestamp(1000) + b"".join(timestamp(t) + instruction(0) for t in times)


@ordered("qerb_read", "context switch", ("shuffled", "reused"))
def _(size, order):
    """Switches to threads in an order of no pattern, or to a few thread ids again and again, each time under
    another process (as when a process ended and a new one took its thread ids); a call after each."""
    count = (size - len(HEADER) - 32) // 128
    if order == "shuffled":
        ids = [(1, t) for t in shuffled(range(100, 100 + count))]
    else:
        ids = [(1 + i, 100 + i % 8) for i in range(count)]
    return HEADER + timestamp(1000) + b"".join(context_switch(p, t) + system_call(i % 400)
                                               for i, (p, t) in enumerate(ids))
