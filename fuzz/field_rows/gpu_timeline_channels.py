"""gpu_timeline_channels: byte 0 picks the channel (0 Perfetto, 1 tessly),
then 16-bit frames carrying the channel's stream: Perfetto trace packets
(field 1 of Trace), or tessly timeline records each after a 32-bit length.
Each row fills the stream with one message kind after the few packets or
records that let the processor take it, the field in its forms."""

import struct

from . import fill_pair, in_order, mixed, ordered, pair, rows, varint

NUMBER_FORMS = ("distinct", "equal", "previous")
NAME_FORMS = ("distinct", "equal", "previous", "long")
PERFETTO, TESSLY = 0, 1
MOST_PER_FRAME = 0xFFFF


def number_field(field, v):
    return varint(field << 3) + varint(v)


def bytes_field(field, body):
    return varint(field << 3 | 2) + varint(len(body)) + body


def frames(first, stream):
    out = bytearray([first])
    for at in range(0, len(stream), MOST_PER_FRAME):
        piece = stream[at:at + MOST_PER_FRAME]
        out += struct.pack("<H", len(piece)) + piece
    return bytes(out)


def stream_of(size, first, head, record, overhead):
    """head + record(0) + record(1) + ... in frames of at most 64 KiB, within size bytes."""
    out = bytearray(head)
    i = 0
    while True:
        body = record(i)
        total = len(out) + len(body)
        if 1 + total + 2 * (total // MOST_PER_FRAME + 1) > size:
            break
        out += body
        i += 1
    return frames(first, bytes(out))


def value_of(form, own, i):
    return own(i if form == "distinct" else 0 if form == "equal" else max(i - 1, 0))


# --- Perfetto -------------------------------------------------------------------

def trace_packet(body):
    return bytes_field(1, body)


def sequence(v):
    return number_field(10, v)


def interned(contexts=(), stages=()):
    body = b"".join(bytes_field(23, number_field(1, iid) + number_field(2, pid) + number_field(3, api))
                    for iid, pid, api in contexts)
    body += b"".join(bytes_field(24, number_field(1, iid) + bytes_field(2, name)) for iid, name in stages)
    return bytes_field(12, body)


def stage_event(event_id=7, context=42, gpu=0, queue=1, stage=1, labels=(), submission=0, render_pass=None):
    body = number_field(1, event_id) + number_field(5, context) + number_field(11, gpu) + number_field(13, queue)
    body += number_field(14, stage) + number_field(10, submission)
    if render_pass is not None:
        body += number_field(9, render_pass)
    body += b"".join(bytes_field(6, bytes_field(1, b"Labels") + bytes_field(2, label)) for label in labels)
    return bytes_field(53, body)


MONOTONIC_RAW = 5


def clock_defaults(clock):
    return bytes_field(59, number_field(58, clock))


# A render stage event is taken only with a time on the raw monotonic clock
# (any other ends the channel), so the sequence's packets default to it.
PERFETTO_HEAD = trace_packet(sequence(1) + number_field(13, 3) + clock_defaults(MONOTONIC_RAW) +
                             interned(contexts=[(42, 100, 2)], stages=[(1, b"fragment")]))


def render_packet(time, event, seq=1):
    return trace_packet(sequence(seq) + number_field(8, time) + event)


def perfetto_row(kind, field, forms, record, own=lambda i: i + 1, long_record=None):
    def make(size, form):
        if form == "long":
            return stream_of(size, PERFETTO, PERFETTO_HEAD + long_record(size - len(PERFETTO_HEAD) - 64 - size // 32000),
                             lambda i: b"\0" * size, 0)
        return stream_of(size, PERFETTO, PERFETTO_HEAD, lambda i: record(i, value_of(form, own, i)), 0)
    rows("gpu_timeline_channels", kind, field, forms)(make)


perfetto_row("trace packet", "sequence id", NUMBER_FORMS,
             lambda i, v: trace_packet(sequence(v) + number_field(13, 1) + number_field(8, 1000 + i) +
                                       number_field(58, MONOTONIC_RAW) + stage_event(event_id=i)))
perfetto_row("trace packet", "timestamp", NUMBER_FORMS, lambda i, v: render_packet(v, stage_event(event_id=i)))
# Only the raw monotonic clock times a render stage event; a packet on any
# other clock is taken for its time alone.
perfetto_row("trace packet", "timestamp clock", NUMBER_FORMS,
             lambda i, v: trace_packet(sequence(1) + number_field(8, 1000 + i) + number_field(58, v) +
                                       (stage_event(event_id=i) if v == MONOTONIC_RAW else b"")),
             own=lambda i: (MONOTONIC_RAW + i) % 128)
# Each interned record is followed by a render stage event that names it, so
# that what was interned is looked up too.
perfetto_row("interned graphics context", "iid", NUMBER_FORMS,
             lambda i, v: trace_packet(sequence(1) + interned(contexts=[(v, 100 + i, 2)])) +
             render_packet(1000 + i, stage_event(context=v)))
perfetto_row("interned render stage", "iid", NUMBER_FORMS,
             lambda i, v: trace_packet(sequence(1) + interned(stages=[(v, b"s%d" % i)])) +
             render_packet(1000 + i, stage_event(queue=v, stage=v)))
perfetto_row("interned render stage", "name", NAME_FORMS,
             lambda i, v: trace_packet(sequence(1) + interned(stages=[(i + 2, v)])) +
             render_packet(1000 + i, stage_event(queue=i + 2, stage=i + 2)), own=lambda i: b"n%d" % i,
             long_record=lambda room: trace_packet(sequence(1) + interned(stages=[(2, b"n" * room)])) +
             render_packet(1000, stage_event(queue=2, stage=2)))
perfetto_row("render stage event", "gpu id", NUMBER_FORMS, lambda i, v: render_packet(1000 + i, stage_event(gpu=v)))
perfetto_row("render stage event", "context", NUMBER_FORMS,
             lambda i, v: render_packet(1000 + i, stage_event(context=v)))
perfetto_row("render stage event", "hardware queue", NUMBER_FORMS,
             lambda i, v: render_packet(1000 + i, stage_event(queue=v)))
perfetto_row("render stage event", "stage", NUMBER_FORMS, lambda i, v: render_packet(1000 + i, stage_event(stage=v)))
perfetto_row("render stage event", "event id", NUMBER_FORMS,
             lambda i, v: render_packet(1000 + i, stage_event(event_id=v)))
perfetto_row("render stage event", "submission", NUMBER_FORMS,
             lambda i, v: render_packet(1000 + i, stage_event(submission=v)))
perfetto_row("render stage event", "render pass", NUMBER_FORMS,
             lambda i, v: render_packet(1000 + i, stage_event(render_pass=v)))
perfetto_row("render stage event", "label", NAME_FORMS,
             lambda i, v: render_packet(1000 + i, stage_event(labels=[v])), own=lambda i: b"l%d" % i,
             long_record=lambda room: render_packet(1000, stage_event(labels=[b"l" * room])))
perfetto_row("render stage event", "labels", ("equal",),
             lambda i, v: render_packet(1000 + i, stage_event(labels=[b"l"] * 64)))


# --- tessly -------------------------------------------------------------------

def record(field, body):
    message = bytes_field(field, body)
    return struct.pack("<I", len(message)) + message


TESSLY_HEAD = record(1, b"") + record(2, number_field(1, 1) + bytes_field(6, b"GPU"))


def tessly_row(kind, field, forms, make_record, own=lambda i: i + 1, long_record=None):
    def make(size, form):
        if form == "long":
            return stream_of(size, TESSLY, TESSLY_HEAD + long_record(size - len(TESSLY_HEAD) - 64 - size // 32000),
                             lambda i: b"\0" * size, 0)
        return stream_of(size, TESSLY, TESSLY_HEAD, lambda i: make_record(i, value_of(form, own, i)), 0)
    rows("gpu_timeline_channels", kind, field, forms)(make)


def labels(field, values):
    return b"".join(bytes_field(field, v) for v in values)


tessly_row("tessly frame", "frame id", NUMBER_FORMS,
           lambda i, v: record(3, number_field(1, v) + number_field(3, 1000 + i)))
tessly_row("tessly frame", "timestamp", NUMBER_FORMS,
           lambda i, v: record(3, number_field(1, i) + number_field(3, v)))
tessly_row("tessly device metadata", "name", NAME_FORMS, lambda i, v: record(2, bytes_field(6, v)),
           own=lambda i: b"n%d" % i, long_record=lambda room: record(2, bytes_field(6, b"n" * room)))
tessly_row("tessly submit", "submit id", NUMBER_FORMS,
           lambda i, v: record(4, number_field(1, 1000 + i) + number_field(3, v)))
tessly_row("tessly submit", "timestamp", NUMBER_FORMS,
           lambda i, v: record(4, number_field(1, v) + number_field(3, i)))
tessly_row("tessly begin renderpass", "tag id", NUMBER_FORMS,
           lambda i, v: record(5, number_field(1, v) + labels(6, [b"p"])))
tessly_row("tessly begin renderpass", "debug label", NAME_FORMS,
           lambda i, v: record(5, number_field(1, i + 1) + labels(6, [v])), own=lambda i: b"p%d" % i,
           long_record=lambda room: record(5, number_field(1, 1) + labels(6, [b"p" * room])))
tessly_row("tessly begin renderpass", "attachment index", NUMBER_FORMS,
           lambda i, v: record(5, number_field(1, i + 1) + bytes_field(7, number_field(1, 1) + number_field(2, v))))
tessly_row("tessly continue renderpass", "tag id", NUMBER_FORMS,
           lambda i, v: (record(5, number_field(1, i + 1)) if i % 16 == 0 else b"") +
           record(6, number_field(1, v) + number_field(2, 3) + labels(3, [b"c"])), own=lambda i: i - i % 16 + 1)
tessly_row("tessly continue renderpass", "debug label", NAME_FORMS,
           lambda i, v: (record(5, number_field(1, 1)) if i == 0 else b"") +
           record(6, number_field(1, 1) + labels(3, [v])), own=lambda i: b"c%d" % i,
           long_record=lambda room: record(5, number_field(1, 1)) + record(6, number_field(1, 1) + labels(3, [b"c" * room])))
for _field, _name in ((7, "dispatch"), (8, "trace rays"), (9, "image transfer"), (10, "buffer transfer"),
                      (11, "acceleration structure build"), (12, "acceleration structure transfer"),
                      (13, "dispatch data graph")):
    _label_field = {7: 5, 8: 5, 13: 2}.get(_field, 4)
    tessly_row("tessly " + _name, "tag id", NUMBER_FORMS,
               lambda i, v, f=_field, l=_label_field: record(f, number_field(1, v) + labels(l, [b"d"])))
    tessly_row("tessly " + _name, "debug label", NAME_FORMS,
               lambda i, v, f=_field, l=_label_field: record(f, number_field(1, i + 1) + labels(l, [v])),
               own=lambda i: b"d%d" % i,
               long_record=lambda room, f=_field, l=_label_field: record(f, number_field(1, 1) + labels(l, [b"d" * room])))


# --- two kinds together, and one kind in other orders ---------------------------

def pair_of(size, part, first, head, one, other, interleaved=False):
    """head, then n records one(i) and m records other(j, n), their bytes shared
    as fill_pair shares them; interleaved spreads each kind's records among the
    other's, else all of one go before all of the other."""
    def make(n, m):
        ones = [one(i) for i in range(n)]
        others = [other(j, max(n, 1)) for j in range(m)]
        return frames(first, head + b"".join(mixed(ones, others) if interleaved else ones + others))
    return fill_pair(size, part, make)


@pair("gpu_timeline_channels", "interned render stage", "render stage event",
      "each event's hardware queue and stage are looked up among the stages its sequence interned")
def _(size, part):
    # Events on each stage in turn, on contexts that change after every round
    # of them, so that each defines a queue.
    return pair_of(size, part, PERFETTO, PERFETTO_HEAD,
                   lambda i: trace_packet(sequence(1) + interned(stages=[(i + 2, b"s%d" % i)])),
                   lambda j, n: render_packet(1000 + j, stage_event(event_id=j, context=j // n, queue=j % n + 2,
                                                                    stage=j % n + 2)))


@pair("gpu_timeline_channels", "interned graphics context", "render stage event",
      "each event's context is defined from the graphics context its sequence interned under its handle")
def _(size, part):
    return pair_of(size, part, PERFETTO, PERFETTO_HEAD,
                   lambda i: trace_packet(sequence(1) + interned(contexts=[(1000 + i, 100 + i, 2)])),
                   lambda j, n: render_packet(1000 + j, stage_event(event_id=j, gpu=j // n, context=1000 + j % n)))


CLEARED = number_field(13, 1)


@pair("gpu_timeline_channels", "interned render stage", "incremental state clear",
      "each clear empties the tables the sequence's interned stages and contexts filled")
def _(size, part):
    # The packets' own sequence (none named), stages of no name many to a
    # packet, and clears of four bytes: as many of each as the bytes allow.
    return pair_of(size, part, PERFETTO, b"",
                   lambda i: trace_packet(bytes_field(12, b"".join(bytes_field(24, number_field(1, 256 * i + k + 1))
                                                                   for k in range(256)))),
                   lambda j, n: trace_packet(CLEARED))


@pair("gpu_timeline_channels", "trace packet sequence", "render stage event",
      "each event's interned look-ups go to the state of its own packet sequence")
def _(size, part):
    return pair_of(size, part, PERFETTO, PERFETTO_HEAD,
                   lambda i: trace_packet(sequence(i + 2) + CLEARED + clock_defaults(MONOTONIC_RAW) +
                                          interned(contexts=[(42, 100 + i, 2)], stages=[(1, b"s%d" % i)])),
                   lambda j, n: render_packet(1000 + j, stage_event(event_id=j, gpu=j % 8, queue=1, stage=1),
                                              seq=j % n + 2))


@pair("gpu_timeline_channels", "dropped packet", "interned render stage",
      "each interned packet that needs the sequence's state is dropped, with a warning, while a loss left it unknown")
def _(size, part):
    needs = number_field(13, 2)
    return pair_of(size, part, PERFETTO, PERFETTO_HEAD, lambda i: trace_packet(sequence(1) + number_field(42, 1)),
                   lambda j, n: trace_packet(sequence(1) + needs + interned(stages=[(j + 2, b"s")])) +
                   trace_packet(sequence(1) + number_field(8, 1000 + j)), interleaved=True)


@pair("gpu_timeline_channels", "tessly begin renderpass", "tessly continue renderpass",
      "each continuation extends the pending render pass its tag names, or is skipped with a warning")
def _(size, part):
    return pair_of(size, part, TESSLY, TESSLY_HEAD,
                   lambda i: record(5, number_field(1, i + 1) + labels(6, [b"p"])),
                   lambda j, n: record(6, number_field(1, j % 7 + 1) + number_field(2, 3) + labels(3, [b"c%d" % j])),
                   interleaved=True)


@pair("gpu_timeline_channels", "tessly submit", "tessly dispatch",
      "each work item is timed by the submission before it")
def _(size, part):
    return pair_of(size, part, TESSLY, TESSLY_HEAD,
                   lambda i: record(4, number_field(1, 1000 + i) + number_field(3, i)),
                   lambda j, n: record(7, number_field(1, j + 1) + labels(5, [b"d"])), interleaved=True)


def ordered_stream(first, head, records):
    return frames(first, head + b"".join(records))


def perfetto_events(size, make):
    """make(i) for as many i as fit after the Perfetto head."""
    return frames_fitting(size - len(PERFETTO_HEAD), make)


def frames_fitting(room, make):
    """How many make(i) fit in room bytes with their frames."""
    count, used = 0, 1 + 2 * (room // MOST_PER_FRAME + 1)
    while True:
        used += len(make(count))
        if used > room:
            return count
        count += 1


@ordered("gpu_timeline_channels", "render stage event", ("shuffled", "reversed", "interleaved"))
def _(size, order):
    """Times shuffled or falling; or events spread over eight GPUs and eight sequences in turn."""
    if order == "interleaved":
        opening = b"".join(trace_packet(sequence(s) + CLEARED + clock_defaults(MONOTONIC_RAW) +
                                        interned(contexts=[(42, 100, 2)], stages=[(1, b"s")])) for s in range(2, 10))
        count = perfetto_events(size - len(opening), lambda j: render_packet(
            1000 + j, stage_event(event_id=j, gpu=j % 8, queue=1, stage=1), seq=j % 8 + 2))
        return ordered_stream(PERFETTO, PERFETTO_HEAD + opening, [render_packet(
            1000 + j, stage_event(event_id=j, gpu=j % 8, queue=1, stage=1), seq=j % 8 + 2) for j in range(count)])
    count = perfetto_events(size, lambda j: render_packet(1000 + j, stage_event(event_id=j)))
    times = in_order(range(count), order)
    return ordered_stream(PERFETTO, PERFETTO_HEAD,
                          [render_packet(1000 + t, stage_event(event_id=j)) for j, t in enumerate(times)])


@ordered("gpu_timeline_channels", "interned render stage", ("reused",))
def _(size, order):
    """One iid interned, named by an event, cleared with the sequence's state and interned anew under another name."""
    def round_of(j):
        return (trace_packet(sequence(1) + CLEARED + interned(stages=[(2, b"s%d" % j)])) +
                render_packet(1000 + j, stage_event(event_id=j, context=j, queue=2, stage=2)))
    count = perfetto_events(size, round_of)
    return ordered_stream(PERFETTO, PERFETTO_HEAD, [round_of(j) for j in range(count)])


def tessly_records(size, make):
    return frames_fitting(size - len(TESSLY_HEAD), make)


@ordered("gpu_timeline_channels", "tessly frame", ("shuffled", "reversed"))
def _(size, order):
    count = tessly_records(size, lambda i: record(3, number_field(1, i) + number_field(3, 1000 + i)))
    times = in_order(range(count), order)
    return ordered_stream(TESSLY, TESSLY_HEAD,
                          [record(3, number_field(1, i) + number_field(3, 1000 + t)) for i, t in enumerate(times)])


@ordered("gpu_timeline_channels", "tessly submit", ("shuffled", "reversed"))
def _(size, order):
    """Submissions out of time order, each followed by a work item it times."""
    def one(i, t):
        return record(4, number_field(1, 1000 + t) + number_field(3, i)) + record(7, number_field(1, i + 1))
    count = tessly_records(size, lambda i: one(i, i))
    times = in_order(range(count), order)
    return ordered_stream(TESSLY, TESSLY_HEAD, [one(i, t) for i, t in enumerate(times)])


@ordered("gpu_timeline_channels", "tessly begin renderpass", ("interleaved", "reused"))
def _(size, order):
    """Continuations of two passes in turn, of which only the pending one takes them; or one tag begun
    again after each frame ended the pass before."""
    if order == "interleaved":
        def one(i):
            return ((record(5, number_field(1, i % 2 + 1)) if i % 8 < 2 else b"") +
                    record(6, number_field(1, i % 2 + 1) + labels(3, [b"c%d" % i])))
        count = tessly_records(size, one)
        return ordered_stream(TESSLY, TESSLY_HEAD, [one(i) for i in range(count)])

    def again(i):
        return (record(5, number_field(1, 7) + labels(6, [b"p%d" % i])) +
                record(6, number_field(1, 7) + labels(3, [b"c"])) + record(3, number_field(1, i) +
                                                                          number_field(3, 1000 + i)))
    count = tessly_records(size, again)
    return ordered_stream(TESSLY, TESSLY_HEAD, [again(i) for i in range(count)])
