"""hoskel_convert: a hoskel.raw file. The header's tables (cores and their PMU
slots, tasks, images, charts and series, the string table) and the record
store's nine record kinds, each field that keys, names, counts or points;
pairs of a table and the records that look in it, or of records whose
handling reads state others left on a core; and records stored out of time
order or spread over cores."""

from field_rows import fill, fill_pair, fit, in_order, ordered, pair, rows
from growing_inputs import hoskel_file, hoskel_record, u8, u32, u64

# A processor the model table does not know; cpuid_midr(i) gives i its own.
UNKNOWN_MIDR = 0x48000010


def cpuid_midr(i):
    """A midr of CPU id i: implementer in bits 24-31, part number in bits 4-15."""
    return ((0x40 + (i >> 12)) & 0xFF) << 24 | (i & 0xFFF) << 4


def strings_of(names):
    """A string table of the names, and the index of each."""
    table, at = bytearray(b"\0"), []
    for name in names:
        at.append(len(table))
        table += name + b"\0"
    return bytes(table), at


# --- the header's tables ------------------------------------------------------

@rows("hoskel_convert", "core", "midr", ("distinct", "equal"))
def _(size, form):
    midr = (lambda i: cpuid_midr(i)) if form == "distinct" else (lambda i: UNKNOWN_MIDR)
    return fit(size, lambda n: hoskel_file(cores=[(midr(i), 0) for i in range(n)],
                                           records=[hoskel_record(6, 0, 10, u8(0))]))


@rows("hoskel_convert", "core", "cluster key", ("distinct", "equal"))
def _(size, form):
    key = (lambda i: i) if form == "distinct" else (lambda i: 7)
    return fit(size, lambda n: hoskel_file(cores=[(UNKNOWN_MIDR, key(i)) for i in range(n)],
                                           records=[hoskel_record(6, 0, 10, u8(0))]))


@rows("hoskel_convert", "core", "pmu event", ("distinct", "equal", "long"))
def _(size, form):
    """One core of as many slots as fit: a code per slot, one code in all, or (long) every slot a code of its own
    sampled once."""
    code = (lambda s: 0x100 + s) if form != "equal" else (lambda s: 0x11)

    def make(n):
        records = [hoskel_record(1, 0, 10, u64(1) * n)] if form == "long" else [hoskel_record(6, 0, 10, u8(0))]
        return hoskel_file(cores=[(UNKNOWN_MIDR, 0)], slots=n, events=lambda i: [code(s) for s in range(n)],
                           records=records)
    return fit(size, make)


@rows("hoskel_convert", "core", "pmu event of many cores", ("distinct", "equal"))
def _(size, form):
    """1,000 cores, each a CPU of its own with its own codes (distinct), or of one CPU with one set (equal)."""
    cores = 1000
    midr = (lambda i: cpuid_midr(i)) if form == "distinct" else (lambda i: UNKNOWN_MIDR)

    def make(n):
        slots = n // cores
        return hoskel_file(cores=[(midr(i), 0) for i in range(cores)], slots=slots,
                           events=lambda i: [0x100 + s + (i * slots if form == "distinct" else 0) for s in range(slots)],
                           records=[hoskel_record(6, 0, 10, u8(0))])
    return fit(size, make)


@rows("hoskel_convert", "task", "task id", ("distinct", "equal"))
def _(size, form):
    task = (lambda i: i + 1) if form == "distinct" else (lambda i: 1)
    return fit(size, lambda n: hoskel_file(strings=b"\0t\0", cores=[(0, 0)], tasks=[(0, task(i), 1) for i in range(n)],
                                           records=[hoskel_record(3, 0, 10, u32(1) + u8(0))]))


@rows("hoskel_convert", "task", "name", ("distinct", "equal", "long"))
def _(size, form):
    """Tasks, each switched in once, named each by its own string, all by one, or all by one string as long as
    half the input."""
    def make(n):
        if form == "distinct":
            table, at = strings_of([b"t%d" % i for i in range(n)])
        elif form == "equal":
            table, at = b"\0t\0", [1] * n
        else:
            table, at = b"\0" + b"n" * (size // 2) + b"\0", [1] * n
        records = [hoskel_record(3, i % 4, 10 + i, u32(i + 1) + u8(0)) for i in range(n)]
        return hoskel_file(strings=table, cores=[(0, 0)] * 4, tasks=[(0, i + 1, at[i]) for i in range(n)],
                           records=records)
    return fit(size, make)


def images_file(n, path, task, start, strings, tasks):
    images = [(0, task(i), start(i), 0x1000, 0, path(i)) for i in range(n)]
    records = [hoskel_record(3, 0, 5, u32(1) + u8(0))]
    records += [hoskel_record(7, 0, 10 + i, u64(start(i) + 8)) for i in range(min(n, 1000))]
    return hoskel_file(strings=strings, cores=[(0, 0)], tasks=tasks, images=images, records=records)


@rows("hoskel_convert", "image", "path", ("distinct", "equal", "long"))
def _(size, form):
    def make(n):
        if form == "distinct":
            table, at = strings_of([b"/l%d" % i for i in range(n)])
        elif form == "equal":
            table, at = b"\0/l\0", [1] * n
        else:
            table, at = b"\0/" + b"p" * (size // 2) + b"\0", [1] * n
        return images_file(n, lambda i: at[i], lambda i: 1, lambda i: 0x10000 + i * 0x1000, table, [(0, 1, 0)])
    return fit(size, make)


@rows("hoskel_convert", "image", "task", ("distinct", "equal"))
def _(size, form):
    task = (lambda i: i + 1) if form == "distinct" else (lambda i: 1)
    return fit(size, lambda n: images_file(n, lambda i: 1, task, lambda i: 0x10000 + i * 0x1000, b"\0/l\0",
                                           [(0, 1, 0)]))


@rows("hoskel_convert", "image", "map address", ("distinct", "equal", "previous"))
def _(size, form):
    """Images apart (distinct), all at one address (equal), or each inside the one before it (previous)."""
    start = {"distinct": lambda i: 0x10000 + i * 0x2000, "equal": lambda i: 0x10000,
             "previous": lambda i: 0x10000 + i * 8}[form]
    return fit(size, lambda n: images_file(n, lambda i: 1, lambda i: 1, start, b"\0/l\0", [(0, 1, 0)]))


def series_file(n, chart_of, charts, table, texts, records=None, cores=1):
    """n per-core series: series i in chart chart_of(i), its name, units and description texts(i)."""
    series = [(chart_of(i),) + texts(i) for i in range(n)]
    return hoskel_file(strings=table, cores=[(0, 0)] * cores, charts=charts, series=series,
                       records=records if records is not None else [hoskel_record(4, 0, 10, u32(1) + u64(1))])


@rows("hoskel_convert", "chart", "name", ("distinct", "equal", "long"))
def _(size, form):
    """A chart per series, named each by its own string, all by one, or all by one as long as half the input."""
    def make(n):
        if form == "distinct":
            table, at = strings_of([b"c%d" % i for i in range(n)])
        elif form == "equal":
            table, at = b"\0c\0", [1] * n
        else:
            table, at = b"\0" + b"c" * (size // 2) + b"\0", [1] * n
        return series_file(n, lambda i: i, [(at[i], 1 << 3) for i in range(n)], table, lambda i: (1, 1, 1))
    return fit(size, make)


@rows("hoskel_convert", "series", "chart index", ("distinct", "equal", "previous"))
def _(size, form):
    """Series each in a chart of its own, all in one, or each in the chart of the series before it."""
    def make(n):
        chart_of = {"distinct": lambda i: i, "equal": lambda i: 0, "previous": lambda i: max(0, i - 1)}[form]
        return series_file(n, chart_of, [(1, 1 << 3)] * n, b"\0s\0", lambda i: (1, 1, 1))
    return fit(size, make)


@rows("hoskel_convert", "series", "name", ("distinct", "equal", "long"))
def _(size, form):
    def make(n):
        if form == "distinct":
            table, at = strings_of([b"s%d" % i for i in range(n)])
        elif form == "equal":
            table, at = b"\0s\0", [1] * n
        else:
            table, at = b"\0" + b"s" * (size // 2) + b"\0", [1] * n
        return series_file(n, lambda i: 0, [(1, 1 << 3)], table, lambda i: (at[i], at[i], at[i]))
    return fit(size, make)


@rows("hoskel_convert", "header", "name", ("long",))
def _(size, form):
    text = b"\0" + b"n" * (size - 400) + b"\0"
    return hoskel_file(strings=text, cores=[(0, 0)], name=1, records=[hoskel_record(6, 0, 10, u8(0))])


# --- the record store ---------------------------------------------------------

def store(size, record, cores=4, tasks=1, slots=0, events=None, charts=(), series=(), strings=b"\0t\0", midr=0):
    """A header of the given tables, then as many records as fit."""
    head = hoskel_file(strings=strings, cores=[(midr, 0)] * cores, slots=slots, events=events,
                       tasks=[(0, i + 1, 1) for i in range(tasks)] if tasks else None, charts=charts, series=series)
    return fill(size, lambda i: u64(len(record(i))) + record(i), head=head)[0]


def task_of(form):
    return {"distinct": lambda i: i + 1, "equal": lambda i: 1, "previous": lambda i: 1 + (i % 2)}[form]


def core_of(form, cores=64):
    return (lambda i: i % cores) if form == "distinct" else (lambda i: 0)


@rows("hoskel_convert", "counter sample", "core", ("distinct", "equal"))
def _(size, form):
    core = core_of(form)
    return store(size, lambda i: hoskel_record(1, core(i), 10 + i, u32(1) + u64(i)), cores=64, slots=1,
                 midr=UNKNOWN_MIDR)


@rows("hoskel_convert", "counter sample", "task", ("distinct", "equal", "previous"))
def _(size, form):
    task = task_of(form)
    return store(size, lambda i: hoskel_record(1, 0, 10 + i, u32(task(i)) + u64(i)), cores=1, slots=1,
                 midr=UNKNOWN_MIDR)


@rows("hoskel_convert", "counter sample", "custom value count", ("long",))
def _(size, form):
    """One sample carrying a value of every custom series the header has room for."""
    def make(n):
        pairs = b"".join(u32(s) + u64(s) for s in range(n))
        record = hoskel_record(1, 0, 10, u32(0) + u32(n) + pairs)
        return hoskel_file(strings=b"\0s\0", cores=[(0, 0)], tasks=[(0, 1, 1)], charts=[(1, 1 << 3)],
                           series=[(0, 1, 1, 1)] * n, records=[record])
    return fit(size, make)


@rows("hoskel_convert", "counter sample", "custom series number", ("distinct", "equal"))
def _(size, form):
    series = 1000
    number = (lambda i: i % series) if form == "distinct" else (lambda i: 0)
    return store(size, lambda i: hoskel_record(1, 0, 10 + i, u32(1) + u32(1) + u32(number(i)) + u64(i)), cores=1,
                 charts=[(1, 1 << 3)], series=[(0, 1, 1, 1)] * series)


@rows("hoskel_convert", "counter sample with pc", "pc", ("distinct", "equal"))
def _(size, form):
    pc = (lambda i: 0x10000 + i * 4) if form == "distinct" else (lambda i: 0x10000)
    return store(size, lambda i: hoskel_record(2, 0, 10 + i, u32(1) + u64(pc(i)) + u64(i)), cores=1, slots=1,
                 midr=UNKNOWN_MIDR)


@rows("hoskel_convert", "context switch", "task id", ("distinct", "equal", "previous"))
def _(size, form):
    task = task_of(form)
    return store(size, lambda i: hoskel_record(3, i % 4, 10 + i, u32(task(i)) + u8(i % 2)))


@rows("hoskel_convert", "context switch", "core", ("distinct", "equal"))
def _(size, form):
    core = core_of(form, 4096)
    return store(size, lambda i: hoskel_record(3, core(i), 10 + i, u32(1 + i % 2) + u8(0)), cores=4096)


@rows("hoskel_convert", "custom counter sample", "series number", ("distinct", "equal"))
def _(size, form):
    series = 4000
    number = (lambda i: i % series) if form == "distinct" else (lambda i: 0)
    return store(size, lambda i: hoskel_record(4, 0, 10 + i, u32(1) + u32(number(i)) + u64(i)), cores=1,
                 charts=[(1, 1 << 3)], series=[(0, 1, 1, 1)] * series)


@rows("hoskel_convert", "custom counter sample", "task", ("distinct", "equal", "previous"))
def _(size, form):
    task = task_of(form)
    return store(size, lambda i: hoskel_record(4, 0, 10 + i, u32(task(i)) + u32(0) + u64(i)), cores=1,
                 charts=[(1, 1 << 3)], series=[(0, 1, 1, 1)])


@rows("hoskel_convert", "custom counter sample", "core", ("distinct", "equal"))
def _(size, form):
    core = core_of(form, 4096)
    return store(size, lambda i: hoskel_record(4, core(i), 10 + i, u32(1) + u32(0) + u64(i)), cores=4096,
                 charts=[(1, 1 << 3)], series=[(0, 1, 1, 1)])


def annotation(i, channel, group, text, task=1, kind=0):
    return hoskel_record(5, 0, 10 + i, u32(task) + u64(len(text)) + u32(channel) + u32(group) + u32(0) + u8(kind) + text)


@rows("hoskel_convert", "annotation", "channel", ("distinct", "equal"))
def _(size, form):
    channel = (lambda i: i) if form == "distinct" else (lambda i: 3)
    return store(size, lambda i: annotation(i, channel(i), 0, b"a", kind=1 + i % 3))


@rows("hoskel_convert", "annotation", "group", ("distinct", "equal"))
def _(size, form):
    group = (lambda i: i) if form == "distinct" else (lambda i: 3)
    return store(size, lambda i: annotation(i, i % 7, group(i), b"a", kind=1 + i % 3))


@rows("hoskel_convert", "annotation", "task", ("distinct", "equal"))
def _(size, form):
    task = task_of(form)
    return store(size, lambda i: annotation(i, 0, 0, b"a", task=task(i)))


@rows("hoskel_convert", "annotation", "text length", ("distinct", "long"))
def _(size, form):
    """Texts of growing length, or one text as long as the input; each kind in turn."""
    if form == "long":
        return store(size, lambda i: annotation(i, 1, 1, b"x" * (size - 400), kind=0))
    return store(size, lambda i: annotation(i, i % 5, i % 3, b"x" * (i % 512), kind=i % 4))


@rows("hoskel_convert", "idle", "core", ("distinct", "equal"))
def _(size, form):
    core = core_of(form, 4096)
    return store(size, lambda i: hoskel_record(6, core(i), 10 + i, u8(i % 2)), cores=4096)


@rows("hoskel_convert", "pc sample", "pc", ("distinct", "equal"))
def _(size, form):
    pc = (lambda i: 0x10000 + i * 4) if form == "distinct" else (lambda i: 0x10000)
    return store(size, lambda i: hoskel_record(7, 0, 10 + i, u64(pc(i))), cores=1)


@rows("hoskel_convert", "pc sample", "core", ("distinct", "equal"))
def _(size, form):
    core = core_of(form, 4096)
    return store(size, lambda i: hoskel_record(7, core(i), 10 + i, u64(0x10000)), cores=4096)


@rows("hoskel_convert", "pmu event value", "event number", ("distinct", "equal"))
def _(size, form):
    slots = 4000
    event = (lambda i: 0x100 + i % slots) if form == "distinct" else (lambda i: 0x100)
    return store(size, lambda i: hoskel_record(8, 0, 10 + i, u32(event(i)) + u64(i)), cores=1, slots=slots,
                 events=lambda c: [0x100 + s for s in range(slots)], midr=UNKNOWN_MIDR)


@rows("hoskel_convert", "pmu event value", "core", ("distinct", "equal"))
def _(size, form):
    core = core_of(form, 4096)
    return store(size, lambda i: hoskel_record(8, core(i), 10 + i, u32(0x11) + u64(i)), cores=4096, slots=1,
                 midr=UNKNOWN_MIDR)


@rows("hoskel_convert", "warning", "type", ("distinct", "equal"))
def _(size, form):
    kinds = (0, 1, 3, 4, 5)
    kind = (lambda i: kinds[i % len(kinds)]) if form == "distinct" else (lambda i: 1)
    return store(size, lambda i: hoskel_record(9, 0, 10 + i, u32(kind(i))))


# --- pairs ----------------------------------------------------------------------

# A chart whose series are per-core (flag bit 3), and one of its series.
PER_CORE_CHART = (1, 1 << 3)
PER_CORE_SERIES = (0, 1, 1, 1)


def custom_value(core, time, task, series, value):
    return hoskel_record(4, core, time, u32(task) + u32(series) + u64(value))


def switch(core, time, task):
    return hoskel_record(3, core, time, u32(task) + u8(0))


def values_around(n, m, value, between):
    """Every series valued on core 1, m records between(time, i), then every series valued again on core 1: each
    second value spans every record between."""
    records = [switch(1, 5, 1)] + [value(1, 10, s, 1) for s in range(n)]
    records += [between(20 + i, i) for i in range(m)]
    return records + [value(1, 30 + m, s, 1000) for s in range(n)]


def custom_values_around(n, m, between):
    records = values_around(n, m, lambda core, time, s, v: custom_value(core, time, 1, s, v), between)
    return hoskel_file(strings=b"\0c\0", cores=[(0, 0)] * 2, tasks=[(0, 1, 1), (0, 2, 1)], charts=[PER_CORE_CHART],
                       series=[PER_CORE_SERIES] * max(n, 1), records=records)


def event_values_around(n, m, between):
    """As custom_values_around, for the events of the cores' slots (one slot each), valued with no thread."""
    n = max(n, 1)
    records = values_around(n, m, lambda core, time, s, v: hoskel_record(8, core, time, u32(0x100 + s) + u64(v)),
                            between)
    return hoskel_file(strings=b"\0t\0", cores=[(UNKNOWN_MIDR, 0)] * 2, slots=n, tasks=[(0, 1, 1), (0, 2, 1)],
                       events=lambda c: [0x100 + s for s in range(n)], records=records)


# Values around the switches of their own core, of another core, or around their core's idle stretches: each
# first kind with its inputs, each second kind with its records and why the first consults it.
VALUED = (("custom counter sample", custom_values_around, "a per-core value"),
          ("pmu event value", event_values_around, "a value no thread owns"))
BETWEEN = (
    ("context switch", lambda time, i: switch(1, time, 1 + i % 2),
     "%s is split over the switches of its core since its series' previous value"),
    ("context switch of another core", lambda time, i: switch(0, time, 1 + i % 2),
     "the switches of every core reach the scheduler monitors, which hand %s only those of its own core"),
    ("idle", lambda time, i: hoskel_record(6, 1, time, u8(1 - i % 2)),
     "%s is split over the stretches its core ran, which the idle records end and start"),
)

for _first, _make, _what in VALUED:
    for _second, _between, _why in BETWEEN:
        pair("hoskel_convert", _first, _second, _why % _what)(
            lambda size, part, _make=_make, _between=_between: fill_pair(
                size, part, lambda n, m: _make(n, m, _between)))


@pair("hoskel_convert", "custom counter sample", "core",
      "a per-core series counts every core of the header, and keeps a state for each core it is valued on")
def _(size, part):
    """Every series valued on the last core and on the first; every core switched in once."""
    def make(n, m):
        m = max(m, 1)
        records = [switch(c, 5, 1) for c in range(m)]
        records += [custom_value(m - 1, 10, 1, s, 1) for s in range(n)]
        records += [custom_value(0, 20, 1, s, 1000) for s in range(n)]
        return hoskel_file(strings=b"\0c\0", cores=[(0, 0)] * m, tasks=[(0, 1, 1)], charts=[PER_CORE_CHART],
                           series=[PER_CORE_SERIES] * max(n, 1), records=records)
    return fill_pair(size, part, make)


@pair("hoskel_convert", "counter sample", "core",
      "the cores of one processor share its PMU series, whose consumer keeps a state per core")
def _(size, part):
    """Cores of one unknown processor, a slot each; samples spread over them in turn."""
    def make(n, m):
        m = max(m, 1)
        records = [hoskel_record(1, i % m, 10 + i, u32(1) + u64(i)) for i in range(n)]
        return hoskel_file(strings=b"\0t\0", cores=[(UNKNOWN_MIDR, 0)] * m, slots=1, tasks=[(0, 1, 1)],
                           records=records)
    return fill_pair(size, part, make)


@pair("hoskel_convert", "context switch", "task",
      "a switch finds its task's thread in the map the task table made")
def _(size, part):
    def make(n, m):
        m = max(m, 1)
        records = [switch(i % 4, 10 + i, 1 + i % m) for i in range(n)]
        return hoskel_file(strings=b"\0t\0", cores=[(0, 0)] * 4, tasks=[(0, 1 + t, 1) for t in range(m)],
                           records=records)
    return fill_pair(size, part, make)


@pair("hoskel_convert", "pc sample", "image",
      "a pc is resolved in the mappings the image table made")
def _(size, part):
    """Images of the one process, apart; each pc in the image after the last one's."""
    def make(n, m):
        m = max(m, 1)
        images = [(0, 0, 0x10000 + i * 0x2000, 0x1000, 0x40, 1) for i in range(m)]
        records = [hoskel_record(7, 0, 10 + i, u64(0x10000 + (i % m) * 0x2000 + 8)) for i in range(n)]
        return hoskel_file(strings=b"\0/l\0", cores=[(0, 0)], images=images, records=records)
    return fill_pair(size, part, make)


@pair("hoskel_convert", "image", "task",
      "an image is mapped into the process of the task it names, which the task table made")
def _(size, part):
    """Images of the tasks in turn, apart in each task's space; a pc sample in each of the first task's."""
    def make(n, m):
        m = max(m, 1)
        tasks = [(0, 1 + t, 1) for t in range(m)]
        images = [(0, 1 + i % m, 0x10000 + (i // m) * 0x2000, 0x1000, 0, 1) for i in range(n)]
        records = [switch(0, 5, 1)] + [hoskel_record(7, 0, 10 + i, u64(0x10008 + i * 0x2000))
                                       for i in range(min(1000, n // m))]
        return hoskel_file(strings=b"\0/l\0", cores=[(0, 0)], tasks=tasks, images=images, records=records)
    return fill_pair(size, part, make)


@pair("hoskel_convert", "counter sample with pc", "task",
      "a sample's pc is resolved in the mappings of its task's process, which the image table gave each task")
def _(size, part):
    """Tasks each a process with one image at the same address; samples of the tasks in turn, each in its image."""
    def make(n, m):
        m = max(m, 1)
        tasks = [(0, 1 + t, 1) for t in range(m)]
        images = [(0, 1 + t, 0x10000, 0x1000, 0x40 * t, 1) for t in range(m)]
        records = [hoskel_record(2, 0, 10 + i, u32(1 + i % m) + u64(0x10008)) for i in range(n)]
        return hoskel_file(strings=b"\0/l\0", cores=[(0, 0)], tasks=tasks, images=images, records=records)
    return fill_pair(size, part, make)


# --- orders -----------------------------------------------------------------------

ORDER_CORES = 64


def ordered_store(size, order, record, **tables):
    """A header of the given tables, then as many records record(i, core) as fit, at rising times, stored in the
    order asked for; interleaved puts record i on core i % 64, the others keep every record on core 0."""
    cores = tables.pop("cores", ORDER_CORES)
    head = hoskel_file(cores=[(tables.pop("midr", 0), 0)] * cores, **tables)
    core = (lambda i: i % ORDER_CORES) if order == "interleaved" else (lambda i: 0)
    framed = lambda i: u64(len(record(i, core(i)))) + record(i, core(i))
    _, count = fill(size, framed, head=head)
    return head + b"".join(in_order([framed(i) for i in range(count)], order))


TIME_ORDERS = ("shuffled", "reversed", "interleaved")


@ordered("hoskel_convert", "context switch", TIME_ORDERS)
def _(size, order):
    return ordered_store(size, order, lambda i, c: switch(c, 10 + i, 1 + i % 8), strings=b"\0t\0",
                         tasks=[(0, 1 + t, 1) for t in range(8)])


@ordered("hoskel_convert", "custom counter sample", TIME_ORDERS)
def _(size, order):
    return ordered_store(size, order, lambda i, c: custom_value(c, 10 + i, 1 + i % 8, i % 1000, i),
                         strings=b"\0c\0", tasks=[(0, 1 + t, 1) for t in range(8)], charts=[PER_CORE_CHART],
                         series=[PER_CORE_SERIES] * 1000)


@ordered("hoskel_convert", "counter sample", TIME_ORDERS)
def _(size, order):
    return ordered_store(size, order, lambda i, c: hoskel_record(1, c, 10 + i, u32(1 + i % 8) + u64(i)),
                         strings=b"\0t\0", tasks=[(0, 1 + t, 1) for t in range(8)], slots=1, midr=UNKNOWN_MIDR)


@ordered("hoskel_convert", "pc sample", TIME_ORDERS)
def _(size, order):
    return ordered_store(size, order, lambda i, c: hoskel_record(7, c, 10 + i, u64(0x10000 + (i % 1000) * 0x20)),
                         strings=b"\0/l\0", images=[(0, 0, 0x10000 + i * 0x20, 0x10, 0, 1) for i in range(1000)])


@ordered("hoskel_convert", "idle", TIME_ORDERS)
def _(size, order):
    return ordered_store(size, order, lambda i, c: hoskel_record(6, c, 10 + i, u8((i // ORDER_CORES) % 2)))


@ordered("hoskel_convert", "pmu event value", TIME_ORDERS)
def _(size, order):
    return ordered_store(size, order, lambda i, c: hoskel_record(8, c, 10 + i, u32(0x100 + i % 64) + u64(i)),
                         slots=64, events=lambda c: [0x100 + s for s in range(64)], midr=UNKNOWN_MIDR)


# An annotation's core is not read and a warning's names only its text: their
# order is one of time.
@ordered("hoskel_convert", "annotation", ("shuffled", "reversed"))
def _(size, order):
    return ordered_store(size, order, lambda i, c: annotation(i, i % 5, i % 3, b"a%d" % i, kind=i % 4), cores=1,
                         strings=b"\0t\0", tasks=[(0, 1, 1)])


@ordered("hoskel_convert", "warning", ("shuffled", "reversed"))
def _(size, order):
    kinds = (0, 1, 3, 4, 5)
    return ordered_store(size, order, lambda i, c: hoskel_record(9, i % 4096, 10 + i, u32(kinds[i % 5])), cores=1)


@ordered("hoskel_convert", "image", ("shuffled", "reversed"))
def _(size, order):
    """Images of one process listed in the table out of address order, each pc sampled once."""
    def make(n):
        images = in_order([(0, 0, 0x10000 + i * 0x2000, 0x1000, 0, 1) for i in range(n)], order)
        records = [hoskel_record(7, 0, 10 + i, u64(0x10000 + i * 0x2000 + 8)) for i in range(min(n, 1000))]
        return hoskel_file(strings=b"\0/l\0", cores=[(0, 0)], images=images, records=records)
    return fit(size, make)


@ordered("hoskel_convert", "task", ("shuffled", "reversed"))
def _(size, order):
    """Task ids listed in the table out of order, each switched in once in id order."""
    def make(n):
        tasks = in_order([(0, 1 + t, 1) for t in range(n)], order)
        records = [switch(t % 4, 10 + t, 1 + t) for t in range(n)]
        return hoskel_file(strings=b"\0t\0", cores=[(0, 0)] * 4, tasks=tasks, records=records)
    return fit(size, make)
