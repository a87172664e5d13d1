"""kovnn_consume: 16-bit frames, the stream metadata first, then pipe packets.
The stream metadata and the directory are the committed seed's (a 4-byte
thread id); each row fills message packets with one message kind after a few
messages that give it an entity and its labels, the field in its forms."""

import itertools
import struct

from growing_inputs import seed, split_frames

from . import fill_pair, fitting, in_order, ordered, pair, rows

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


def packed_channel(size, setup, messages):
    """The seed's metadata and directory, the setup, then the messages in packets while the input has room."""
    head = b"".join(frame(f) for f in split_frames(seed("kovnn_consume", "network_tid4"), 2)[:2])
    out = bytearray(head + frame(packet(setup)))
    current = bytearray()
    for body in messages:
        if len(current) + len(body) > MOST_PER_PACKET:
            out += frame(packet(bytes(current)))
            current = bytearray()
        if len(out) + 10 + len(current) + len(body) > size:
            break
        current += body
    if current:
        out += frame(packet(bytes(current)))
    return bytes(out)


def channel(size, message):
    return packed_channel(size, SETUP, (message(i) for i in itertools.count()))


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


# --- two kinds together, and one kind in other orders ---------------------------

INFERENCE, EXECUTION_OF, CONNECTION = GUID | 16, GUID | 17, GUID | 18
END, END_CLASS, DEATH = GUID | 19, GUID | 20, GUID | 21
# What ends and links need beside the setup: their labels, the end-of-life
# class and one event late enough to end anything the setup started.
ENDS = (label(INFERENCE, b"inference") + label(EXECUTION_OF, b"execution_of") + label(CONNECTION, b"connection") +
        label(END, b"end_of_life") + event_class(END_CLASS, END) + event(1000, 7, DEATH))


def network(i):
    return guid(1 << 27 | i)


def inference(i):
    return guid(1 << 26 | i)


def typed_as(g, kind, i, k):
    """Entity g given its type by a property link alone."""
    return relationship(3, rel(i, k), g, kind, TYPE)


def messages_channel(size, messages):
    return packed_channel(size, SETUP + ENDS, messages)


def room(size):
    """The bytes of messages a channel of `size` bytes holds after the seed's frames and the setup, with
    room for the packets' framing."""
    return size - len(packed_channel(0, SETUP + ENDS, ())) - 10 * (size // MOST_PER_PACKET + 1)


def pair_channel(size, part, make):
    """The channel of the messages make(n, m) lists for n records of a pair's
    first kind and m of its second, their bytes shared as fill_pair shares them."""
    return fill_pair(size, part, lambda n, m: messages_channel(float("inf"), make(n, m)))


@pair("kovnn_consume", "network end", "entity", "a network's end takes out of the model every entity that is its own")
def _(size, part):
    # Layers of no network, typed first; then networks each typed and ended.
    return pair_channel(size, part, lambda n, m: [typed_as(layer(j), LAYER, j, 0) for j in range(m)] + [
        typed_as(network(i), NETWORK, i, 0) + relationship(1, rel(i, 1), network(i), DEATH, END_CLASS)
        for i in range(n)])


@pair("kovnn_consume", "inference end", "layer", "an inference's end draws a job for each layer of its network")
def _(size, part):
    # Layers of network 1 first; then inferences of it, each started and ended.
    return pair_channel(size, part, lambda n, m: [
        typed_as(layer(j), LAYER, j, 0) + child(1, layer(j), j, 1) for j in range(m)] + [
        typed_as(inference(i), INFERENCE, i, 0) + relationship(0, rel(i, 1), 1, inference(i), EXECUTION_OF) +
        relationship(1, rel(i, 2), inference(i), BIRTH, START_CLASS) +
        relationship(1, rel(i, 3), inference(i), DEATH, END_CLASS) for i in range(n)])


@pair("kovnn_consume", "layer connection", "layer", "each connection to a layer looks over the inputs it already has")
def _(size, part):
    # Layer 0 and m more first; then connections from each of those in turn into layer 0.
    return pair_channel(size, part, lambda n, m: [typed_as(layer(j), LAYER, j, 0) for j in range(m + 1)] + [
        relationship(0, rel(i, 1), layer(i % max(m, 1) + 1), layer(0), CONNECTION) for i in range(n)])


@pair("kovnn_consume", "label", "name link", "each name link copies the text of the label it names")
def _(size, part):
    # Labels as long as kept first; then names of guids never typed, which wait with their text.
    text = b"n" * 4096
    return pair_channel(size, part, lambda n, m: [label(guid(i), text) for i in range(n)] + [
        relationship(3, rel(j), workload(j), guid(j % max(n, 1)), NAME) for j in range(m)])


def filled(size, message):
    """message(i) for as many i as the channel has room for."""
    return fitting(room(size), message)


@ordered("kovnn_consume", "event", ("shuffled", "reversed"))
def _(size, order):
    """Events of times out of order, each starting a layer of network 1."""
    def started(i, t):
        return (event(10 + t, 7, guid(i)) + typed_as(layer(i), LAYER, i, 0) + child(1, layer(i), i, 1) +
                relationship(1, rel(i, 2), layer(i), guid(i), START_CLASS))
    count = len(filled(size, lambda i: started(i, i)))
    times = in_order(range(count), order)
    return messages_channel(size, [started(i, t) for i, t in enumerate(times)])


@ordered("kovnn_consume", "network", ("reused",))
def _(size, order):
    """One guid typed a network, given a layer, ended, and typed again."""
    def again(i):
        return (typed_as(network(0), NETWORK, i, 0) + typed_as(layer(i), LAYER, i, 1) +
                child(network(0), layer(i), i, 2) + relationship(1, rel(i, 3), network(0), DEATH, END_CLASS))
    return messages_channel(size, filled(size, again))


@ordered("kovnn_consume", "layer", ("interleaved", "reused"))
def _(size, order):
    """Layers of eight networks in turn; or one layer guid declared afresh, each time a child of network 1,
    with an inference of the network ended after every 64."""
    if order == "interleaved":
        def networks():
            return b"".join(typed_as(network(n), NETWORK, n, 0) + relationship(3, rel(n, 1), network(n), PROCESS,
                                                                                PROCESS_ID) +
                            relationship(3, rel(n, 2), network(n), NETWORK_NAME, NAME) +
                            relationship(1, rel(n, 3), network(n), BIRTH, START_CLASS) for n in range(8))
        return messages_channel(size, [networks()] + filled(size - 400, lambda i: typed_as(layer(i), LAYER, i, 0) +
                                                             child(network(i % 8), layer(i), i, 1)))

    def again(i):
        out = entity(layer(0)) + typed_as(layer(0), LAYER, i, 0) + child(1, layer(0), i, 1)
        if i % 64 == 63:
            out += (typed_as(inference(i), INFERENCE, i, 2) +
                    relationship(0, rel(i, 3), 1, inference(i), EXECUTION_OF) +
                    relationship(1, rel(i, 4), inference(i), BIRTH, START_CLASS) +
                    relationship(1, rel(i, 5), inference(i), DEATH, END_CLASS))
        return out
    return messages_channel(size, filled(size, again))
