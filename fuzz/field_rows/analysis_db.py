"""analysis_db: index.db and data.db. The index's three entry kinds
(hierarchy entries of directories and streams, L0 index entries, keyed
record entries), each field that keys, points or sizes, appended to a
committed index over its data.db; pairs of an entry kind and the nodes or
blocks its entries name; and entries listed out of the order a writer
leaves them in.

An index names each node once for the whole file: no id ends and comes back,
so no row reuses one."""

from field_rows import fill, fill_pair, fill_product, fit, in_order, ordered, pair, rows, shuffled
from growing_inputs import join_files, seed, split_files_of
from one_bucket_inputs import entry

# The seed's index declares directory 2 under the root and stream 3 in it, and
# L0 entries of stream 3 over the one L1 block at data.db offset 0.
BASE = split_files_of(seed("analysis_db", "overlapping_blocks"))
FIRST_ID = 1000


def database(size, make, head=b""):
    """The seed's index, then head, then as many entries make(i) as fit; the seed's data.db."""
    data = BASE[1]
    room = size - 8 - len(data)
    index = fill(room, make, head=BASE[0] + head)[0]
    return join_files(index, data)


def ids(form, first=FIRST_ID):
    return {"distinct": lambda i: first + i, "equal": lambda i: first, "previous": lambda i: first + max(0, i - 1)}[form]


@rows("analysis_db", "directory", "parent", ("distinct", "equal", "previous"))
def _(size, form):
    """Directories each under a directory of its own, all under one, or each under the directory before it."""
    parent = {"distinct": lambda i: 0, "equal": lambda i: 2, "previous": lambda i: 2 if i == 0 else FIRST_ID + i - 1}[form]
    return database(size, lambda i: entry(1, parent(i), i, 0, FIRST_ID + i))


@rows("analysis_db", "directory", "key", ("distinct", "equal"))
def _(size, form):
    key = (lambda i: i) if form == "distinct" else (lambda i: 9)
    return database(size, lambda i: entry(1, 2, key(i), 0, FIRST_ID + i))


@rows("analysis_db", "directory", "id", ("distinct", "equal"))
def _(size, form):
    ident = ids(form)
    return database(size, lambda i: entry(1, 2, i, 0, ident(i)))


@rows("analysis_db", "stream", "parent", ("distinct", "equal", "previous"))
def _(size, form):
    """Streams each in a directory of its own (declared beside it), all in one, or in the stream before it."""
    if form == "distinct":
        return database(size, lambda i: entry(1, 2, i, 0, FIRST_ID + 2 * i) + entry(1, FIRST_ID + 2 * i, 0, 1,
                                                                                    FIRST_ID + 2 * i + 1))
    parent = (lambda i: 2) if form == "equal" else (lambda i: 2 if i == 0 else FIRST_ID + i - 1)
    return database(size, lambda i: entry(1, parent(i), 100 + i, 1, FIRST_ID + i))


@rows("analysis_db", "stream", "key", ("distinct", "equal"))
def _(size, form):
    key = (lambda i: 100 + i) if form == "distinct" else (lambda i: 100)
    return database(size, lambda i: entry(1, 2, key(i), 1, FIRST_ID + i))


@rows("analysis_db", "stream", "id", ("distinct", "equal"))
def _(size, form):
    ident = ids(form)
    return database(size, lambda i: entry(1, 2, 100 + i, 1, ident(i)))


@rows("analysis_db", "L0 entry", "stream", ("distinct", "equal"))
def _(size, form):
    """L0 entries over the seed's block, each of a stream of its own (declared before it) or all of stream 3."""
    if form == "distinct":
        return database(size, lambda i: entry(1, 2, 100 + i, 1, FIRST_ID + i) +
                        entry(2, FIRST_ID + i, 0, 0, 1 << 19, 0, 0, 4))
    return database(size, lambda i: entry(2, 3, 0, i, 1 << 19, i, 0, 4))


@rows("analysis_db", "L0 entry", "block offset", ("distinct", "equal"))
def _(size, form):
    offset = (lambda i: 64 * i) if form == "distinct" else (lambda i: 0)
    return database(size, lambda i: entry(2, 3, i, 0, i, 0, offset(i), 4))


@rows("analysis_db", "L0 entry", "block size", ("long",))
def _(size, form):
    return database(size, lambda i: entry(2, 3, i, 0, i, 0, 0, (1 << 62) + i))


@rows("analysis_db", "L0 entry", "first key", ("distinct", "equal", "previous"))
def _(size, form):
    """Key ranges apart, all one, or each overlapping the one before it."""
    first = {"distinct": lambda i: 2 * i, "equal": lambda i: 0, "previous": lambda i: i}[form]
    return database(size, lambda i: entry(2, 3, first(i), i, first(i) + 1, i, 0, 4))


@rows("analysis_db", "keyed record", "owner", ("distinct", "equal"))
def _(size, form):
    owner = ids(form, 3)
    return database(size, lambda i: entry(3, owner(i), i, 0, 4))


@rows("analysis_db", "keyed record", "key", ("distinct", "equal"))
def _(size, form):
    key = (lambda i: i) if form == "distinct" else (lambda i: 1)
    return database(size, lambda i: entry(3, 3, key(i), 0, 4))


@rows("analysis_db", "keyed record", "record offset", ("distinct", "equal"))
def _(size, form):
    offset = (lambda i: i % 4) if form == "distinct" else (lambda i: 0)
    return database(size, lambda i: entry(3, 3, i, offset(i), 1))


@rows("analysis_db", "keyed record", "record size", ("long",))
def _(size, form):
    return database(size, lambda i: entry(3, 3, i, 0, (1 << 62) + i))


# --- pairs ----------------------------------------------------------------------

HEADER = BASE[0][:24]
# Directory 2 under the root, of a family no record decoder reads.
FAMILY = entry(1, 0, 5, 0, 2)
ENTRIES_PER_BLOCK = 4


def own_database(index, data=BASE[1]):
    """The seed's index header, then index; then data.db."""
    return join_files(HEADER + index, data)


def block(j):
    """An L1 block of keys j*4 to j*4 + 3, each naming the first byte of data.db."""
    return entry(j * ENTRIES_PER_BLOCK, 0, 0, 1) + entry(1, 0, 0, 0) * (ENTRIES_PER_BLOCK - 1)


def blocks(m):
    """data.db of m blocks, and where each lies."""
    data, at = bytearray(), []
    for j in range(m):
        at.append((len(data), len(block(j))))
        data += block(j)
    return bytes(data), at


@pair("analysis_db", "stream", "block", "each stream's records are read from the L1 blocks its L0 entries name")
def _(size, part):
    """Every stream's L0 entries name every block of data.db, their key ranges one after the other."""
    def make(n, m):
        data, at = blocks(m)
        index = FAMILY + b"".join(entry(1, 2, s, 1, FIRST_ID + s) for s in range(n))
        for s in range(n):
            index += b"".join(entry(2, FIRST_ID + s, j * ENTRIES_PER_BLOCK, 0, j * ENTRIES_PER_BLOCK + 3, 0, *at[j])
                              for j in range(m))
        return own_database(index, data)
    return fill_product(size, part, make)


@pair("analysis_db", "stream", "directory", "a stream's family is found by walking up the directories above it")
def _(size, part):
    """A chain of directories, each under the one before; streams spread over the chain, an L0 entry each."""
    def make(n, m):
        m = max(m, 1)
        index = FAMILY + b"".join(entry(1, 2 if d == 0 else FIRST_ID + d - 1, 0, 0, FIRST_ID + d) for d in range(m))
        sid = FIRST_ID + m
        index += b"".join(entry(1, FIRST_ID + s % m, 1 + s, 1, sid + s) + entry(2, sid + s, 0, 0, 0, 0, 0, 4)
                          for s in range(n))
        return own_database(index)
    return fill_pair(size, part, make)


@pair("analysis_db", "keyed record", "stream", "the keyed records of each stream are looked up by the stream's id")
def _(size, part):
    def make(n, m):
        m = max(m, 1)
        index = FAMILY + b"".join(entry(1, 2, s, 1, FIRST_ID + s) for s in range(m))
        index += b"".join(entry(3, FIRST_ID + i % m, i, 0, 1) for i in range(n))
        return own_database(index)
    return fill_pair(size, part, make)


# --- orders -----------------------------------------------------------------------

STREAMS = 64


@ordered("analysis_db", "L0 entry", ("shuffled", "reversed", "interleaved"))
def _(size, order):
    """L0 entries of key ranges one after the other, over the seed's block: of one stream out of key order, or
    of 64 streams in turn."""
    stream = (lambda i: FIRST_ID + i % STREAMS) if order == "interleaved" else (lambda i: FIRST_ID)
    head = FAMILY + b"".join(entry(1, 2, s, 1, FIRST_ID + s) for s in range(STREAMS))
    _, count = fill(size - 8 - len(HEADER) - len(BASE[1]), lambda i: entry(2, stream(i), 2 * i, 0, 2 * i + 1, 0, 0, 4),
                    head=head)
    entries = in_order([entry(2, stream(i), 2 * i, 0, 2 * i + 1, 0, 0, 4) for i in range(count)], order)
    return own_database(head + b"".join(entries))


@ordered("analysis_db", "keyed record", ("shuffled", "interleaved"))
def _(size, order):
    """Keyed records of 64 owners, in no order, or the owners in turn."""
    head = FAMILY + b"".join(entry(1, 2, s, 1, FIRST_ID + s) for s in range(STREAMS))
    record = lambda i: entry(3, FIRST_ID + (i % STREAMS if order == "interleaved" else i * STREAMS // count), i, 0, 1)
    count = fill(size - 8 - len(HEADER) - len(BASE[1]), lambda i: entry(3, FIRST_ID + 63, i, 0, 1), head=head)[1]
    return own_database(head + b"".join(in_order([record(i) for i in range(count)], order)))


@ordered("analysis_db", "directory", ("shuffled", "reversed"))
def _(size, order):
    """A chain of directories, each under the one before, listed deepest first or in no order; a stream at its
    foot."""
    def make(n):
        chain = in_order([entry(1, 2 if d == 0 else FIRST_ID + d - 1, 0, 0, FIRST_ID + d) for d in range(n)], order)
        return own_database(FAMILY + b"".join(chain) + entry(1, FIRST_ID + n - 1, 0, 1, 10) + entry(2, 10, 0, 0, 0, 0,
                                                                                                 0, 4))
    return fit(size, make)


@ordered("analysis_db", "stream", ("shuffled", "reversed"))
def _(size, order):
    """Streams, each in a directory of its own, listed before their directories (reversed) or in no order."""
    def make(n):
        nodes = [entry(1, 2, d, 0, FIRST_ID + d) for d in range(n)]
        nodes += [entry(1, FIRST_ID + d, 0, 1, FIRST_ID + n + d) + entry(2, FIRST_ID + n + d, 0, 0, 0, 0, 0, 4)
                  for d in range(n)]
        return own_database(FAMILY + b"".join(in_order(nodes, order)))
    return fit(size, make)
