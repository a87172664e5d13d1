"""gpu_timeline_channels: byte 0 picks the channel (0 Perfetto, 1 tessly),
then 16-bit frames carrying the channel's stream: Perfetto trace packets
(field 1 of Trace), or tessly timeline records each after a 32-bit length.
Each row fills the stream with one message kind after the few packets or
records that let the processor take it, the field in its forms."""

import struct

from . import rows, varint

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
