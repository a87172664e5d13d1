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
LAYER, WORKLOAD, CHILD, PROCESS_ID = GUID | 4, GUID | 5, GUID | 6, GUID | 7
NETWORK_NAME, PROCESS, BIRTH, START_CLASS = GUID | 8, GUID | 11, GUID | 12, GUID | 10
# Network 1, named, with a process id and started, so that it has a track
# and the layers and workloads the rows hang under it draw theirs.
SETUP = (entity(1) + label(TYPE, b"type") + label(NETWORK, b"network") +
         relationship(3, GUID | 2, 1, NETWORK, TYPE) + label(NAME, b"name") + label(START, b"start_of_life") +
         event_class(START_CLASS, START) + label(LAYER, b"layer") + label(WORKLOAD, b"workload") +
         label(CHILD, b"child") + label(PROCESS_ID, b"processId") + label(PROCESS, b"7") +
         label(NETWORK_NAME, b"net") + relationship(3, GUID | 13, 1, NETWORK_NAME, NAME) +
         relationship(3, GUID | 14, 1, PROCESS, PROCESS_ID) + event(5, 7, BIRTH) +
         relationship(1, GUID | 15, 1, BIRTH, START_CLASS))


def layer(i):
    return guid(1 << 29 | i)


def workload(i):
    return guid(1 << 28 | i)


def rel(i, k=0):
    """The guid of the record's k-th relationship: never looked up."""
    return guid(1 << 30 | i << 3 | k)


def typed(g, kind, i, k):
    """Entity g declared and given a type, the relationship guid the k-th of record i."""
    return entity(g) + relationship(3, rel(i, k), g, kind, TYPE)


def child(parent, g, i, k):
    return relationship(0, rel(i, k), parent, g, CHILD)


def named_layer(i, name_label):
    """A layer of network 1 named by the label name_label."""
    return typed(layer(i), LAYER, i, 0) + relationship(3, rel(i, 1), layer(i), name_label, NAME) + child(1, layer(i), i, 2)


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


row("entity", "guid", NUMBER_FORMS, lambda i, v: typed(v, LAYER, i, 0))
row("label", "guid", NUMBER_FORMS, lambda i, v: label(v, b"l"))
row("label", "value", ("distinct", "equal", "previous"), lambda i, v: label(guid(i), v) + named_layer(i, guid(i)),
    own=lambda i: b"n%d" % i)
rows("kovnn_consume", "label", "value", ("long",))(
    lambda size, form: channel(size, lambda i: (label(guid(0), b"n" * (MOST_PER_PACKET - 200)) if i == 0 else b"") +
                               named_layer(i, guid(0))))
row("event class", "guid", NUMBER_FORMS, lambda i, v: event_class(v, START))
row("event class", "name guid", NUMBER_FORMS, lambda i, v: label(guid(i), b"c") + event_class(guid(1 << 30 | i), v))
# Each link type with the operands it takes: an entity link, an event link
# to the setup's start event, an other link, a property link.
row("relationship", "type", NUMBER_FORMS,
    lambda i, v: relationship(v, rel(i), 1, (NETWORK, BIRTH, NETWORK, NETWORK)[v],
                              (TYPE, START_CLASS, TYPE, TYPE)[v]), own=lambda i: i % 4)
row("relationship", "guid", NUMBER_FORMS, lambda i, v: relationship(3, v, 1, NETWORK, TYPE))
# A workload under a layer of network 1: the parent a layer of its own, the
# first layer or the record before's.
row("relationship", "head", NUMBER_FORMS,
    lambda i, v: typed(layer(i), LAYER, i, 0) + child(1, layer(i), i, 1) + typed(workload(i), WORKLOAD, i, 2) +
    child(v, workload(i), i, 3), own=layer)
# Layers as children of network 1: each its own, all the first, or the one before.
row("relationship", "tail", NUMBER_FORMS, lambda i, v: typed(layer(i), LAYER, i, 0) + child(1, v, i, 1), own=layer)
# The kind of a property link: a label "name" of its own, naming network 1
# with the name it has.
row("relationship", "attribute", NUMBER_FORMS,
    lambda i, v: label(guid(i), b"name") + relationship(3, rel(i), 1, NETWORK_NAME, v))
row("relationship", "label link name", NUMBER_FORMS,
    lambda i, v: entity(guid(i)) + relationship(3, guid(1 << 30 | i), guid(i), NETWORK if v & 1 else NAME, NAME),
    own=lambda i: i)
row("event", "timestamp", NUMBER_FORMS,
    lambda i, v: event(v, 7, guid(i)) + relationship(1, guid(1 << 30 | i), 1, guid(i), START_CLASS),
    own=lambda i: 10 + i)
row("event", "thread", NUMBER_FORMS,
    lambda i, v: event(10 + i, v, guid(i)) + relationship(1, guid(1 << 30 | i), 1, guid(i), START_CLASS),
    own=lambda i: i)
row("event", "event guid", NUMBER_FORMS,
    lambda i, v: event(10 + i, 7, v) + relationship(1, guid(1 << 30 | i), 1, v, START_CLASS))
