"""analysis_db: index.db and data.db. The index's three entry kinds
(hierarchy entries of directories and streams, L0 index entries, keyed
record entries), each field that keys, points or sizes, appended to a
committed index over its data.db."""

from field_rows import fill, rows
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
