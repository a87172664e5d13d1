"""kovnn_consume: 16-bit frames, the stream metadata first, then pipe packets.
The stream metadata and the directory are the committed seed's (a 4-byte
thread id); each row fills message packets with one message kind after a few
messages that give it an entity and its labels, the field in its forms."""

import struct

from growing_inputs import seed, split_frames

from . import rows

NUMBER_FORMS = ("distinct", "equal", "previous")
NAME_FORMS = ("distinct", "equal", "previous", "long")
MESSAGE_WORD = 0x04010000
MOST_PER_PACKET = 0xFFFF - 8
GUID = 0x7000000000000000


def guid(i):
    return GUID | (0x1000 + i)


def label(g, text):
    text = text + b"\0"
    return struct.pack("<IQI", 0, g, len(text)) + text + b"\0" * (-len(text) % 4)


def entity(g):
    return struct.pack("<IQ", 1, g)


def event_class(g, name):
    return struct.pack("<IQQ", 2, g, name)


def relationship(kind, g, head, tail, attribute):
    return struct.pack("<IIQQQQ", 3, kind, g, head, tail, attribute)


def event(time, thread, g):
    return struct.pack("<IQIQ", 4, time, thread, g)


TYPE, NAME, NETWORK, START = GUID | 0, GUID | 3, GUID | 1, GUID | 9
SETUP = (entity(1) + label(TYPE, b"type") + label(NETWORK, b"network") +
         relationship(3, GUID | 2, 1, NETWORK, TYPE) + label(NAME, b"name") + label(START, b"start_of_life") +
         event_class(GUID | 10, START))


def frame(body):
    return struct.pack("<H", len(body)) + body


def packet(messages):
    return struct.pack("<II", MESSAGE_WORD, len(messages)) + messages


def channel(size, message):
    """The seed's metadata and directory, the setup, then message(i) in packets while the input has room."""
    head = b"".join(frame(f) for f in split_frames(seed("kovnn_consume", "network_tid4"), 2)[:2])
    out = bytearray(head + frame(packet(SETUP)))
    current, i = bytearray(), 0
    while True:
        body = message(i)
        if len(current) + len(body) > MOST_PER_PACKET:
            out += frame(packet(bytes(current)))
            current = bytearray()
        if len(out) + 10 + len(current) + len(body) > size:
            break
        current += body
        i += 1
    if current:
        out += frame(packet(bytes(current)))
    return bytes(out)


def value_of(form, own, i):
    return own(i if form == "distinct" else 0 if form == "equal" else max(i - 1, 0))


def row(kind, field, forms, message, own=guid):
    rows("kovnn_consume", kind, field, forms)(
        lambda size, form: channel(size, lambda i: message(i, value_of(form, own, i))))


row("entity", "guid", NUMBER_FORMS, lambda i, v: entity(v))
row("label", "guid", NUMBER_FORMS, lambda i, v: label(v, b"l"))
row("label", "value", ("distinct", "equal", "previous"),
    lambda i, v: label(guid(i), v) + relationship(3, guid(1 << 30 | i), 1, guid(i), NAME), own=lambda i: b"n%d" % i)
rows("kovnn_consume", "label", "value", ("long",))(
    lambda size, form: channel(size, lambda i: label(guid(i), b"n" * (MOST_PER_PACKET - 80)) +
                               relationship(3, guid(1 << 30 | i), 1, guid(i), NAME) if i == 0 else
                               relationship(3, guid(1 << 30 | i), 1, guid(0), NAME)))
row("event class", "guid", NUMBER_FORMS, lambda i, v: event_class(v, START))
row("event class", "name guid", NUMBER_FORMS, lambda i, v: label(guid(i), b"c") + event_class(guid(1 << 30 | i), v))
row("relationship", "type", NUMBER_FORMS, lambda i, v: relationship(v, guid(i), 1, NETWORK, TYPE),
    own=lambda i: i % 5)
row("relationship", "guid", NUMBER_FORMS, lambda i, v: relationship(3, v, 1, NETWORK, TYPE))
row("relationship", "head", NUMBER_FORMS,
    lambda i, v: entity(guid(i)) + relationship(0, guid(1 << 30 | i), v, guid(i), TYPE))
row("relationship", "tail", NUMBER_FORMS,
    lambda i, v: entity(guid(i)) + relationship(0, guid(1 << 30 | i), 1, v, TYPE))
row("relationship", "attribute", NUMBER_FORMS,
    lambda i, v: label(guid(i), b"a") + relationship(3, guid(1 << 30 | i), 1, NETWORK, v))
row("relationship", "label link name", NUMBER_FORMS,
    lambda i, v: entity(guid(i)) + relationship(3, guid(1 << 30 | i), guid(i), NETWORK if v & 1 else NAME, NAME),
    own=lambda i: i)
row("event", "timestamp", NUMBER_FORMS,
    lambda i, v: event(v, 7, guid(i)) + relationship(1, guid(1 << 30 | i), 1, guid(i), GUID | 10),
    own=lambda i: 10 + i)
row("event", "thread", NUMBER_FORMS,
    lambda i, v: event(10 + i, v, guid(i)) + relationship(1, guid(1 << 30 | i), 1, guid(i), GUID | 10),
    own=lambda i: i)
row("event", "event guid", NUMBER_FORMS,
    lambda i, v: event(10 + i, 7, v) + relationship(1, guid(1 << 30 | i), 1, v, GUID | 10))
