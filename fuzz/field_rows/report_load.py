"""report_load: a report directory of each kind (samples, SPE, CAM: byte 0),
its index.db, data.db and warnings.xml. The index's entry kinds appended to a
committed report's index, and warnings.xml's warning element with its title,
category and text."""

from field_rows import fill, rows
from growing_inputs import join_files, seed, split_files_of
from one_bucket_inputs import entry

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
