"""report_load: a report directory of each kind (samples, SPE, CAM: byte 0),
its index.db, data.db and warnings.xml. The index's entry kinds appended to a
committed report's index, and warnings.xml's warning element with its title,
category and text; pairs of CAM records and the views, tracks or warnings
they join; and CAM records and warnings out of the order a writer leaves
them in.

The capture beside the report is fixed and holds no image: the first image a
samples or SPE report names ends its load, so no pair joins symbols to
images."""

from field_rows import fill, fill_pair, fit, in_order, ordered, pair, rows, shuffled
from growing_inputs import join_files, seed, split_files_of
from one_bucket_inputs import entry, packed

BASE = split_files_of(seed("report_load", "records_naming_one_kernel_symbol")[1:])
FIRST_ID = 100000
REPORTS = {"samples": 0, "SPE": 1, "CAM": 2}


def report(size, kind, make=None, warnings=None):
    """byte 0 for the report, the seed's index with as many entries make(i) as fit, its data.db, and warnings.xml."""
    data = BASE[1]
    warnings = warnings if warnings is not None else BASE[2]
    room = size - 1 - 12 - len(data) - len(warnings)
    index = fill(room, make, head=BASE[0])[0] if make else BASE[0]
    return bytes([REPORTS[kind]]) + join_files(index, data, warnings)


# Room for warnings.xml beside byte 0, the seed's index and data.db and their lengths.
def warnings_room(size):
    return size - 1 - 12 - len(BASE[0]) - len(BASE[1])


def warnings_file(size, warning):
    return fill(warnings_room(size), warning, head=b"<warnings>", tail=b"</warnings>")[0]


def one_warning(size, title, text):
    markup = b'<warnings><warning title="%s" category_id="misc" severity="low">%s</warning></warnings>'
    room = warnings_room(size) - len(markup % (b"", b"")) - 1
    return markup % (b"w" * room, b"t") if title else markup % (b"w", b"t" * room)


for _kind in REPORTS:
    @rows("report_load", "directory (%s)" % _kind, "parent", ("distinct", "equal", "previous"))
    def _(size, form, _kind=_kind):
        parent = {"distinct": lambda i: 0, "equal": lambda i: 2,
                  "previous": lambda i: 2 if i == 0 else FIRST_ID + i - 1}[form]
        return report(size, _kind, lambda i: entry(1, parent(i), 1000 + i, 0, FIRST_ID + i))

    @rows("report_load", "stream (%s)" % _kind, "key", ("distinct", "equal"))
    def _(size, form, _kind=_kind):
        key = (lambda i: 1000 + i) if form == "distinct" else (lambda i: 1000)
        return report(size, _kind, lambda i: entry(1, 2, key(i), 1, FIRST_ID + i))

    @rows("report_load", "keyed record (%s)" % _kind, "owner", ("distinct", "equal"))
    def _(size, form, _kind=_kind):
        owner = (lambda i: FIRST_ID + i) if form == "distinct" else (lambda i: 2)
        return report(size, _kind, lambda i: entry(3, owner(i), 1000 + i, 0, 4))

    @rows("report_load", "L0 entry (%s)" % _kind, "stream", ("distinct", "equal"))
    def _(size, form, _kind=_kind):
        if form == "distinct":
            return report(size, _kind, lambda i: entry(1, 2, 1000 + i, 1, FIRST_ID + i) +
                          entry(2, FIRST_ID + i, 0, 0, 1, 0, 0, 4))
        return report(size, _kind, lambda i: entry(2, 3, 0, i, 1, i, 0, 4))

    @rows("report_load", "warning (%s)" % _kind, "title", ("distinct", "equal", "long"))
    def _(size, form, _kind=_kind):
        if form == "long":
            return report(size, _kind, warnings=one_warning(size, True, False))
        title = (lambda i: b"w%d" % i) if form == "distinct" else (lambda i: b"w")
        return report(size, _kind, warnings=warnings_file(
            size, lambda i: b'<warning title="%s" category_id="misc" severity="low">t</warning>' % title(i)))

    @rows("report_load", "warning (%s)" % _kind, "text", ("distinct", "equal", "long"))
    def _(size, form, _kind=_kind):
        if form == "long":
            return report(size, _kind, warnings=one_warning(size, False, True))
        body = (lambda i: b"t%d" % i) if form == "distinct" else (lambda i: b"t")
        return report(size, _kind, warnings=warnings_file(
            size, lambda i: b'<warning title="w" category_id="misc" severity="low">%s</warning>' % body(i)))

    @rows("report_load", "warning (%s)" % _kind, "category", ("distinct", "equal"))
    def _(size, form, _kind=_kind):
        names = (b"misc", b"database", b"threads", b"corruption", b"cam", b"elf_dwarf", b"live", b"nonsense")
        category = (lambda i: names[i % len(names)]) if form == "distinct" else (lambda i: b"misc")
        return report(size, _kind, warnings=warnings_file(
            size, lambda i: b'<warning title="w" category_id="%s" severity="low">t</warning>' % category(i)))


# --- CAM records ------------------------------------------------------------------

TOP_LEVEL = 0xFFFFFFFF
CAM_DIRECTORY = entry(1, 0, 2, 0, 2)
VIEW_TOKEN, LABEL_TOKEN, TRACK_TOKEN = 0, 1, 2
FIRST_VIEW = 3


def text(data):
    return packed(len(data)) + data


def u32(value):
    # The one-byte -1 stands for all 32 bits set, as the reader takes it.
    return bytes([0x7F]) if value == TOP_LEVEL else packed(value)


VIEW = packed(0) + packed(0) + text(b"v") + packed(-1)


def label(uid):
    return u32(uid) + text(b"l")


def track(uid, parent):
    return u32(uid) + u32(parent) + text(b"")


def cam_report(views, records, warnings=b"<warnings/>"):
    """A CAM report of view streams 3, 4, ... (a view record each), then records (stream, token, payload) in
    index order; every record has bytes of its own in data.db."""
    index = bytearray(BASE[0][:24] + CAM_DIRECTORY + b"".join(entry(1, 2, v, 1, FIRST_VIEW + v) for v in range(views)))
    data = bytearray()
    for owner, token, payload in [(FIRST_VIEW + v, VIEW_TOKEN, VIEW) for v in range(views)] + list(records):
        index += entry(3, owner, token, len(data), len(payload))
        data += payload
    return bytes([REPORTS["CAM"]]) + join_files(bytes(index), bytes(data), warnings)


@pair("report_load", "CAM label", "CAM view", "a CAM record joins the view its stream's first record made")
def _(size, part):
    """Labels of every view in turn."""
    return fill_pair(size, part, lambda n, m: cam_report(
        max(m, 1), [(FIRST_VIEW + i % max(m, 1), LABEL_TOKEN, label(i)) for i in range(n)]))


@pair("report_load", "CAM child track", "CAM parent track",
      "a track joins the children of the track its parent uid names; a parent's growing children move")
def _(size, part):
    """Top-level tracks, then children of each in turn, in one view."""
    def make(n, m):
        m = max(m, 1)
        parents = [(FIRST_VIEW, TRACK_TOKEN, track(1 + p, TOP_LEVEL)) for p in range(m)]
        children = [(FIRST_VIEW, TRACK_TOKEN, track(m + 1 + c, 1 + c % m)) for c in range(n)]
        return cam_report(1, parents + children)
    return fill_pair(size, part, make)


@pair("report_load", "CAM track", "warning",
      "a track whose parent is missing adds its warning to those warnings.xml gave the report")
def _(size, part):
    """Tracks each naming a parent of its own that no track has, and warnings.xml's warnings."""
    def make(n, m):
        warnings = b"<warnings>" + b"".join(
            b'<warning title="w%d" category_id="cam" severity="low">t</warning>' % w for w in range(m)) + b"</warnings>"
        return cam_report(1, [(FIRST_VIEW, TRACK_TOKEN, track(1 + t, 0x10000000 + t)) for t in range(n)], warnings)
    return fill_pair(size, part, make)



@ordered("report_load", "CAM track", ("shuffled", "reversed", "reused"))
def _(size, order):
    """A chain of tracks, each the child of the one before, listed in no order or deepest first (a track before
    its parent is refused with a warning); or one uid used by every track, each under that uid."""
    def make(n):
        if order == "reused":
            tracks = [track(7, TOP_LEVEL if i == 0 else 7) for i in range(n)]
        else:
            tracks = in_order([track(1 + t, TOP_LEVEL if t == 0 else t) for t in range(n)], order)
        return cam_report(1, [(FIRST_VIEW, TRACK_TOKEN, t) for t in tracks])
    return fit(size, make)


@ordered("report_load", "CAM label", ("shuffled", "interleaved", "reused"))
def _(size, order):
    """Labels of ids in no order, of 64 views in turn, or of one id again and again (its first text stays)."""
    def make(n):
        views = 64 if order == "interleaved" else 1
        uids = shuffled(range(n)) if order == "shuffled" else [0] * n if order == "reused" else range(n)
        return cam_report(views, [(FIRST_VIEW + i % views, LABEL_TOKEN, label(uid)) for i, uid in enumerate(uids)])
    return fit(size, make)


@ordered("report_load", "warning (samples)", ("shuffled", "reversed"))
def _(size, order):
    """Warnings whose titles sort in another order than the document's."""
    count = fill(warnings_room(size) - 40, lambda i: b'<warning title="w%07d" category_id="misc" severity="low">'
                 b"t</warning>" % i)[1]
    warnings = in_order([b'<warning title="w%07d" category_id="misc" severity="low">t</warning>' % i
                         for i in range(count)], order)
    return report(size, "samples", warnings=b"<warnings>" + b"".join(warnings) + b"</warnings>")
