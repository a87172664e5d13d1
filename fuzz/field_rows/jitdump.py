"""jitdump: two dump files (jit-42.dump, jit-43.dump) by the rule of
fuzz_files.hpp. Each row fills the first with one record kind after a
load or two it refers to, the field in its forms; the long form is one
record whose field (a name, a code size, a count of entries) takes the
input."""

from growing_inputs import jit_debug, jit_file, jit_input, jit_load, jit_move, jit_record, u32, u64

from . import fill, fill_pair, fitting, in_order, ordered, pair, rows

NUMBER_FORMS = ("distinct", "equal", "previous")
NAME_FORMS = ("distinct", "equal", "previous", "long")
BASE = 0x10000
HEAD = 8 + 40  # the input's file length and the dump's file header


def value_of(form, own, i):
    return own(i if form == "distinct" else 0 if form == "equal" else max(i - 1, 0))


def dump(size, form, record, lead=(), own=lambda i: i, long_record=None):
    lead = b"".join(lead)
    if form == "long":
        return jit_input(jit_file([lead, long_record(size - HEAD - len(lead))]))
    body, _ = fill(size - HEAD, lambda i: record(i + 1, value_of(form, own, i)), lead)
    return jit_input(jit_file([body]))


def row(kind, field, forms, record, lead=(), own=lambda i: i, long_record=None):
    rows("jitdump", kind, field, forms)(lambda size, form: dump(size, form, record, lead, own, long_record))


def at(i):
    return BASE + 16 * i


def load_of_name(room):
    return jit_load(1, BASE, 16, 0, name=b"n" * (room - 16 - 40 - 1 - 16))


row("code load", "code address", NUMBER_FORMS, lambda t, v: jit_load(t, at(v), 16, t), own=at)
row("code load", "code index", NUMBER_FORMS, lambda t, v: jit_load(t, at(t), 16, v))
row("code load", "pid", NUMBER_FORMS, lambda t, v: jit_load(t, at(t), 16, t, pid=v), own=lambda i: 1000 + i)
row("code load", "timestamp", NUMBER_FORMS, lambda t, v: jit_load(v, at(t), 16, t), own=lambda i: i + 1)
row("code load", "name", NAME_FORMS, lambda t, v: jit_load(t, at(t), 16, t, name=b"f%d" % v),
    long_record=load_of_name)
row("code load", "code size", ("distinct", "equal", "previous", "long"),
    lambda t, v: jit_load(t, BASE + 4096 * t, v, t), own=lambda i: i % 4000 + 1,
    long_record=lambda room: jit_load(1, BASE, room - 16 - 40 - 2, 0))

# Moves of the load first in the file.
LOADS = [jit_load(1, at(i), 16, i) for i in range(64)]
# A move of code no load put there ends the file: each record loads its own
# code and moves this load's, the first's or the one before's.
row("code move", "old address", NUMBER_FORMS,
    lambda t, v: jit_load(t, at(t), 16, t) + jit_move(t, v, BASE + 0x100000 + 16 * t, 16, t),
    own=lambda i: at(i + 1))
row("code move", "new address", NUMBER_FORMS, lambda t, v: jit_move(t, BASE, v, 16, 0), lead=LOADS,
    own=lambda i: BASE + 0x100000 + 16 * i)
row("code move", "code index", NUMBER_FORMS, lambda t, v: jit_move(t, at(t % 64), at(t % 64), 16, v), lead=LOADS)
row("code move", "chain", ("previous",), lambda t, v: jit_move(t, at(v), at(v + 1), 16, 0), lead=LOADS[:1])
row("code move", "code size", NUMBER_FORMS, lambda t, v: jit_move(t, BASE, BASE + 16 * t, v, 0), lead=LOADS,
    own=lambda i: 16 + i)

# Line tables, each before the load it describes (one a load takes, kept
# until then), and entries of one table.
row("code debug info", "code address", NUMBER_FORMS,
    lambda t, v: jit_debug(t, v, [(v, t, b"s.c")]) + jit_load(t, v, 16, t), lead=(), own=at)
row("code debug info", "file name", NAME_FORMS,
    lambda t, v: jit_debug(t, at(t), [(at(t), t, b"s%d.c" % v)]) + jit_load(t, at(t), 16, t),
    long_record=lambda room: jit_debug(1, BASE, [(BASE, 1, b"s" * (room - 16 - 16 - 16 - 1 - 75))]) +
    jit_load(1, BASE, 16, 0))


def debug_entries(count_room, line_of):
    count = count_room // 18
    return jit_debug(1, BASE, [(BASE + i, line_of(i), b"") for i in range(count)])


rows("jitdump", "code debug info entry", "line", NUMBER_FORMS)(
    lambda size, form: jit_input(jit_file([debug_entries(size - HEAD - 100 - 32,
                                                         {"distinct": lambda i: i, "equal": lambda i: 1,
                                                          "previous": lambda i: max(i - 1, 0)}[form]),
                                           jit_load(2, BASE, 16, 0)])))
rows("jitdump", "code debug info", "entry count", ("long",))(
    lambda size, form: jit_input(jit_file([jit_record(2, 1, u64(BASE) + u64(1 << 60) + b"\0" * (size - HEAD - 32))])))
row("extra debug info", "code address", NUMBER_FORMS,
    lambda t, v: jit_record(0xFFFFFFFF, t, u64(v) + u64(1) + u64(v) + u32(t) + u32(0) + b"x\0") +
    jit_load(t, v, 16, t), own=at)
row("code close", "timestamp", NUMBER_FORMS, lambda t, v: jit_record(3, v, b""), lead=LOADS[:1],
    own=lambda i: i + 1)
row("code unwinding info", "unwinding size", ("distinct", "equal", "previous", "long"),
    lambda t, v: jit_record(4, t, u64(v) + u64(v) + u64(0) + b"\0" * v), own=lambda i: i % 64,
    long_record=lambda room: jit_record(4, 1, u64(room - 40) + u64(0) + u64(0) + b"\0" * (room - 40)))
row("unknown record", "id", NUMBER_FORMS, lambda t, v: jit_record(v, t, b""), own=lambda i: 5 + i)


# Both files: loads of one code index and address in each, the second of another pid.
def two_files(size, form):
    half = (size - 16) // 2
    own = {"distinct": lambda i: i, "equal": lambda i: 0, "previous": lambda i: max(i - 1, 0)}[form]
    first, _ = fill(half - 40, lambda i: jit_load(i + 1, at(i), 16, own(i)))
    second, _ = fill(half - 40, lambda i: jit_load(i + 1, at(i), 16, own(i), pid=43))
    return jit_input(jit_file([first]), jit_file([second], pid=43))


rows("jitdump", "second file code load", "code index", NUMBER_FORMS)(two_files)


# --- two kinds together, and one kind in other orders ---------------------------

def two_kinds(size, part, make):
    """One file of the records make(n, m) lists for n records of a pair's first
    kind and m of its second, their bytes shared as fill_pair shares them."""
    return fill_pair(size, part, lambda n, m: jit_input(jit_file(make(n, m))))


@pair("jitdump", "code load", "code move", "each move looks up the code it moves among the entries made so far")
def _(size, part):
    # Move j moves load j's code, from where the load put it, onto the next
    # load's place: each opens a generation over the last.
    return two_kinds(size, part, lambda n, m: [jit_load(i + 1, at(i), 16, i) for i in range(n)] + [
        jit_move(n + j + 1, at(j % max(n, 1)), at((j + 1) % max(n, 1)), 16, j) for j in range(m)])


@pair("jitdump", "code debug info", "code load", "each load takes the line table queued for its address")
def _(size, part):
    return two_kinds(size, part, lambda n, m: [
        jit_debug(i + 1, at(i), [(at(i) + k, k + 1, b"s.c") for k in range(4)]) for i in range(n)] + [
        jit_load(1 << 20 | j, at(j), 16, j) for j in range(m)])


def extra_debug(time, address, entries):
    """Extra line tables: (address, line, discriminator) entries, each of one file name."""
    body = b"".join(u64(a) + u32(line) + u32(d) + b"x\0" for a, line, d in entries)
    return jit_record(0xFFFFFFFF, time, u64(address) + u64(len(entries)) + body)


@pair("jitdump", "extra debug info", "code load", "each load takes the extra line table queued for its address")
def _(size, part):
    return two_kinds(size, part, lambda n, m: [
        extra_debug(i + 1, at(i), [(at(i) + k, k + 1, k) for k in range(4)]) for i in range(n)] + [
        jit_load(1 << 20 | j, at(j), 16, j) for j in range(m)])


def lines_inlining(time, address, discriminators):
    """A line table of one entry per discriminator, each naming inlined code of that index."""
    entries = b"".join(u64(address + k) + u32(k + 1) + u32(d) + b"\0" for k, d in enumerate(discriminators))
    return jit_record(2, time, u64(address) + u64(len(discriminators)) + entries)


@pair("jitdump", "code load name", "code debug info discriminator",
      "each discriminator of a line table names inlined code by the index a load named")
def _(size, part):
    # Loads of many indexes, each named at length; then loads of one address,
    # each after a line table whose entries inline those indexes in turn.
    return two_kinds(size, part, lambda n, m: [
        jit_load(i + 2, at(i + 1), 16, i + 1, name=b"n" * 200 + b"%d" % i) for i in range(n)] + [
        lines_inlining(1 << 20 | j, at(0), [(16 * j + k) % max(n, 1) + 1 for k in range(16)]) +
        jit_load(1 << 20 | j, at(0), 16, 0) for j in range(m)])


@pair("jitdump", "code load", "code move of the second file",
      "the second file's moves look up code the first file's loads put there")
def _(size, part):
    return fill_pair(size, part, lambda n, m: jit_input(
        jit_file([jit_load(i + 1, at(i), 16, i) for i in range(n)]),
        jit_file([jit_move(n + j + 1, at(j % max(n, 1)), at((j + 1) % max(n, 1)), 16, j) for j in range(m)], pid=43)))


@ordered("jitdump", "code load", ("shuffled", "reversed", "interleaved", "reused"))
def _(size, order):
    """Loads listed out of time order; of eight processes in turn; or one address loaded again after each
    move took its code away."""
    room = size - HEAD
    if order == "interleaved":
        return jit_input(jit_file(fitting(room, lambda i: jit_load(i + 1, at(i // 8), 16, i, pid=1000 + i % 8))))
    if order == "reused":
        return jit_input(jit_file(fitting(room, lambda i: jit_load(2 * i + 1, at(0), 16, i) +
                                                 jit_move(2 * i + 2, at(0), at(1 + i), 16, i))))
    return jit_input(jit_file(in_order(fitting(room, lambda i: jit_load(i + 1, at(i), 16, i)), order)))


@ordered("jitdump", "code move", ("shuffled", "reversed", "interleaved"))
def _(size, order):
    """A chain of moves listed out of time order; or chains of eight processes in turn."""
    room = size - HEAD
    if order == "interleaved":
        lead = [jit_load(1, at(0), 16, p, pid=1000 + p) for p in range(8)]
        moves = fitting(room - sum(map(len, lead)), lambda j: jit_move(
            2 + j, at(j // 8), at(j // 8 + 1), 16, 0, pid=1000 + j % 8))
        return jit_input(jit_file(lead + moves))
    lead = [jit_load(1, at(0), 16, 0)]
    moves = fitting(room - len(lead[0]), lambda j: jit_move(2 + j, at(j), at(j + 1), 16, 0))
    return jit_input(jit_file(lead + in_order(moves, order)))


@ordered("jitdump", "code debug info", ("shuffled", "reversed"))
def _(size, order):
    """Line tables and the loads that take them, listed out of time order."""
    room = size - HEAD
    pairs = fitting(room, lambda i: jit_debug(2 * i + 1, at(i), [(at(i), i, b"s.c")]) +
                           jit_load(2 * i + 2, at(i), 16, i))
    return jit_input(jit_file(in_order(pairs, order)))
