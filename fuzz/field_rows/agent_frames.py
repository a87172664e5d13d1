"""agent_frames: the bytes a peer sends on one connection, frames of a 32-bit
little-endian length and a request packet. Each request kind, with the fields
that key, name or count: the packet's sequence, a session's tools and their
arguments, what it launches (command, arguments, environment) or attaches
to, its output directory, and the frame's own length."""

from field_rows import fill, fill_pair, in_order, mixed, ordered, pair, rows, varint
from growing_inputs import u32

# Byte 0: each read delivers 256 bytes.
HEAD = bytes([255])


def field(number, payload):
    """A length-delimited field (a string, bytes or a message)."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def number(field_number, value):
    return varint(field_number << 3) + varint(value)


def packet(sequence, kind, body=b""):
    """RequestPacket: sequence (1), the request in field `kind`."""
    return number(1, sequence) + field(kind, body)


def frame(body):
    return u32(len(body)) + body


PLATFORM_PROBE, RECIPE_PROBE, START, STOP, PROGRESS, VERSION, PROCESS_LIST = 2, 3, 4, 5, 6, 7, 9


def tool(name, arguments=()):
    return field(1, name) + b"".join(field(2, a) for a in arguments)


def session(tools=(tool(b"perf"),), target=field(3, b""), output=None):
    """ProfilingSession: attach (1), launch (2) or system-wide (3), tool configs (10), output directory (11)."""
    body = target + b"".join(field(10, t) for t in tools)
    if output is not None:
        body += field(11, output)
    return body


def stream(size, make):
    return fill(size, lambda i: frame(make(i)), head=HEAD)[0]


def ids(form):
    return (lambda i: 1 + i) if form == "distinct" else (lambda i: 7)


def names(form, stem=b"t"):
    return (lambda i: stem + b"%d" % i) if form == "distinct" else (lambda i: stem)


for _kind, _field in (("platform probe", PLATFORM_PROBE), ("get progress", PROGRESS), ("get version", VERSION),
                      ("get process list", PROCESS_LIST), ("stop session", STOP)):
    @rows("agent_frames", _kind, "sequence", ("distinct", "equal"))
    def _(size, form, _field=_field):
        sequence = ids(form)
        return stream(size, lambda i: packet(sequence(i), _field))


for _kind, _field in (("recipe probe", RECIPE_PROBE), ("start session", START)):
    @rows("agent_frames", _kind, "sequence", ("distinct", "equal"))
    def _(size, form, _field=_field):
        sequence = ids(form)
        return stream(size, lambda i: packet(sequence(i), _field, field(1, session())))

    @rows("agent_frames", _kind, "tool name", ("distinct", "equal", "long"))
    def _(size, form, _field=_field):
        """Requests each naming tools of their own, all one tool, or one request naming one tool as long as the
        input; sixteen tools a request."""
        if form == "long":
            return HEAD + frame(packet(1, _field, field(1, session(tools=[tool(b"p" * (size - 64))]))))
        name = names(form)
        return stream(size, lambda i: packet(i, _field, field(1, session(
            tools=[tool(name(16 * i + t)) for t in range(16)]))))

    @rows("agent_frames", _kind, "tool arguments", ("distinct", "equal", "long"))
    def _(size, form, _field=_field):
        """A tool of many arguments: each of its own, all one, or one as long as the input."""
        if form == "long":
            arguments = [b"a" * (size - 64)]
        else:
            argument = names(form, b"--a")
            arguments = [argument(i) for i in range(size // (len(argument(size)) + 2))]
        tools = [tool(b"perf", arguments)]
        body = packet(1, _field, field(1, session(tools=tools)))
        while len(body) + 5 > size:
            arguments = arguments[:int(len(arguments) * 0.99)] if form != "long" else [arguments[0][:-64]]
            body = packet(1, _field, field(1, session(tools=[tool(b"perf", arguments)])))
        return HEAD + frame(body)

    @rows("agent_frames", _kind, "launch command", ("distinct", "long"))
    def _(size, form, _field=_field):
        if form == "long":
            return HEAD + frame(packet(1, _field, field(1, session(target=field(2, field(1, b"c" * (size - 64)))))))
        return stream(size, lambda i: packet(i, _field, field(1, session(target=field(2, field(1, b"/c%d" % i))))))

    @rows("agent_frames", _kind, "launch environment key", ("distinct", "equal"))
    def _(size, form, _field=_field):
        """One launch of an environment of as many entries as fit, keys each of their own or all one."""
        key = names(form, b"K")
        count = size // (len(key(size)) + 7)
        while True:
            environment = b"".join(field(3, field(1, key(i)) + field(2, b"v")) for i in range(count))
            body = packet(1, _field, field(1, session(target=field(2, field(1, b"/c") + environment))))
            if len(body) + 5 <= size:
                return HEAD + frame(body)
            count = int(count * 0.99)

    @rows("agent_frames", _kind, "attach process id", ("distinct", "equal"))
    def _(size, form, _field=_field):
        pid = ids(form)
        return stream(size, lambda i: packet(i, _field, field(1, session(target=field(1, number(1, pid(i)))))))

    @rows("agent_frames", _kind, "output directory", ("distinct", "equal", "long"))
    def _(size, form, _field=_field):
        if form == "long":
            return HEAD + frame(packet(1, _field, field(1, session(output=b"/" + b"o" * (size - 64)))))
        directory = names(form, b"/tmp/o")
        return stream(size, lambda i: packet(i, _field, field(1, session(output=directory(i)))))


@rows("agent_frames", "frame", "length", ("long",))
def _(size, form):
    """One frame whose length names the whole input, and one naming far more than follows."""
    body = packet(1, VERSION)
    return HEAD + frame(body + b"\0" * (size - 64 - len(body))) + u32(0x7FFFFFF0) + body


# --- two kinds together, and one kind in other orders ---------------------------

def interleaved(size, part, one, other):
    """Frames of n requests one(i) and m requests other(j), each kind spread
    among the other's, their bytes shared as fill_pair shares them."""
    return fill_pair(size, part, lambda n, m: HEAD + b"".join(
        mixed([frame(one(i)) for i in range(n)], [frame(other(j)) for j in range(m)])))


def start(i, tools=(tool(b"perf"),)):
    return packet(i, START, field(1, session(tools=tools)))


@pair("agent_frames", "start session", "get progress",
      "each progress request reads the running session's status, or the last one once")
def _(size, part):
    return interleaved(size, part, lambda i: start(2 * i), lambda j: packet(2 * j + 1, PROGRESS))


@pair("agent_frames", "start session", "stop session", "each stop reaches the running session's stop handler")
def _(size, part):
    return interleaved(size, part, lambda i: start(2 * i), lambda j: packet(2 * j + 1, STOP, number(1, j & 1)))


@pair("agent_frames", "recipe probe", "start session",
      "a start finds the engine busy while a readiness check of an unknown tool still runs")
def _(size, part):
    return interleaved(size, part, lambda i: packet(2 * i, RECIPE_PROBE, field(1, session(tools=[tool(b"nope")]))),
                       lambda j: start(2 * j + 1))


@pair("agent_frames", "platform probe", "stop session", "each stop reaches the running probe's tool instance")
def _(size, part):
    return interleaved(size, part, lambda i: packet(2 * i, PLATFORM_PROBE), lambda j: packet(2 * j + 1, STOP))


@ordered("agent_frames", "start session", ("shuffled", "reversed", "reused"))
def _(size, order):
    """Sequence numbers out of order; or one output directory and sequence taken again by each session after
    the one before ended."""
    if order == "reused":
        return stream(size, lambda i: packet(7, START, field(1, session(output=b"/tmp/o"))))
    count = fill(size, lambda i: frame(start(i)), head=HEAD)[1]
    numbers = in_order(range(count), order)
    return HEAD + b"".join(frame(start(n)) for n in numbers)
