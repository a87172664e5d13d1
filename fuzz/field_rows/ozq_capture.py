"""ozq_capture: one data file of frames after a fixed captured.xml, through
pass one, pass two and the documents. decode_frames reads the same frames
(pass one only) and registers these rows too.

Every row is the seed's summary and attribute frames, then one frame kind
filled with one record kind; times rise by a microsecond per record. In the
"long" form a name or length takes half the input and the records after it
name it (forks of the thread it names, samples in the image it names).
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from field_rows import fill_pair, fit, in_order, ordered, pair, rows  # noqa: E402
import ozq_frames as z  # noqa: E402
from one_bucket_inputs import packed  # noqa: E402

IDS = ("distinct", "equal", "previous")
NAMES = ("distinct", "equal", "long")
SIZES = ("distinct", "equal", "long")

# What a filler returns to stop after the records before.
TOO_LONG = b"\xff" * (1 << 21)

# (kind, field, forms, make(size, form)), registered for each target that reads these frames.
FRAME_ROWS = []


def row(kind, field, forms):
    def register(function):
        FRAME_ROWS.append((kind, field, forms, function))
        return function
    return register


def t(i):
    return z.T0 + 1000 * i


def ident(form, i, base=1000):
    """An id in one of the id forms: its own per record, one for all, or the one of the record before."""
    if form == "distinct":
        return base + i
    if form == "equal":
        return base
    return base + max(i - 1, 0)


def name(form, i, prefix=b"n"):
    if form == "equal":
        return prefix + b"-the-same-name"
    return prefix + b"%013d" % i


def long_text(size, prefix=b"n"):
    return prefix + b"x" * (size // 2)


# --- perf records ------------------------------------------------------------

def forks_of(pid):
    """Forks of processes from the thread pid, each child its own process."""
    return lambda i: z.perf_fork(20000 + i, pid, 20000 + i, pid, t(10 + i))


@row("perf COMM", "pid", IDS)
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_comm(ident(form, i), 1000 + i, b"comm", t(i)))


@row("perf COMM", "tid", IDS)
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_comm(100, ident(form, i), b"comm", t(i)))


@row("perf COMM", "comm", NAMES)
def _(size, form):
    if form == "long":
        first = z.perf_comm(100, 100, b"n" * z.LONGEST_PERF_NAME, t(0))
        return z.fill_perf(size, forks_of(100), first_head=first)
    return z.fill_perf(size, lambda i: z.perf_comm(1000 + i, 1000 + i, name(form, i), t(i)))


@row("perf COMM", "comm of one thread renamed", ("distinct", "equal"))
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_comm(100, 100, name(form, i), t(i)))


for _kind, _number in (("perf FORK", 7), ("perf EXIT", 4)):
    for _field in ("pid", "ppid", "tid", "ptid"):
        def _make(size, form, _number=_number, _field=_field):
            def one(i):
                values = {"pid": 1000 + i, "ppid": 100, "tid": 1000 + i, "ptid": 100}
                values[_field] = ident(form, i)
                if form == "previous" and _field in ("ppid", "ptid"):
                    # The parent is the child of the record before: a chain of forks.
                    values[_field] = 1000 + max(i - 1, 0)
                return z.perf_fork(values["pid"], values["ppid"], values["tid"], values["ptid"], t(i), _number)
            return z.fill_perf(size, one)
        FRAME_ROWS.append((_kind, _field, IDS, _make))


def _mmap_rows(kind, make_mmap):
    def build(size, form, field):
        def one(i):
            values = {"pid": 100, "start": 0x10000000 + 0x10000 * i, "length": 0x1000, "offset": 0,
                      "filename": b"/lib/l%08d.so" % i}
            if field == "pid":
                values["pid"] = ident(form, i)
            elif field == "start":
                values["start"] = {"distinct": 0x10000000 + 0x10000 * i, "equal": 0x10000000,
                                   "previous": 0x10000000 + 0x800 * i}[form]
            elif field == "length":
                values["length"] = {"distinct": 0x1000 * (i + 1), "equal": 0x1000, "long": 1 << 47}[form]
            elif field == "offset":
                values["offset"] = {"distinct": 0x1000 * i, "equal": 0x1000}[form]
            elif field == "filename":
                values["filename"] = name(form, i, b"/lib/")
            return make_mmap(values["pid"], values["pid"], values["start"], values["length"], values["offset"],
                             values["filename"], t(i))
        if field == "filename" and form == "long":
            path = b"/lib/" + b"p" * z.LONGEST_PERF_NAME
            first = make_mmap(100, 100, 0x10000000, 0x100000, 0, path, t(0))
            return z.fill_perf(size, lambda i: z.perf_sample(100, 100, t(1 + i), ip=0x10000000 + 16 * i),
                               first_head=first)
        return z.fill_perf(size, one)
    for field, forms in (("pid", IDS), ("start", IDS), ("length", SIZES), ("offset", ("distinct", "equal")),
                         ("filename", NAMES)):
        FRAME_ROWS.append((kind, field, forms, lambda size, form, field=field: build(size, form, field)))


_mmap_rows("perf MMAP", z.perf_mmap)
_mmap_rows("perf MMAP2", z.perf_mmap2)


@row("perf MMAP2", "build id", ("distinct", "equal"))
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_mmap2(100, 100, 0x10000000 + 0x10000 * i, 0x1000, 0,
                                                    b"/lib/l%08d.so" % (i if form == "distinct" else 0), t(i),
                                                    build_id=(b"%020d" % (i if form == "distinct" else 7))))


@row("perf SAMPLE", "tid", IDS)
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_sample(100, ident(form, i), t(i)))


@row("perf SAMPLE", "pid", IDS)
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_sample(ident(form, i), 1000 + i, t(i)))


@row("perf SAMPLE", "cpu", IDS)
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_sample(100, 100, t(i), cpu=ident(form, i, 0) % 8))


@row("perf SAMPLE", "ip", ("distinct", "equal"))
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_sample(100, 100, t(i), ip=0x400000 + (16 * i if form == "distinct" else 0)))


@row("perf SAMPLE", "callchain length", SIZES)
def _(size, form):
    if form == "long":
        # As long as a perf record's 16-bit size allows: the header and the
        # five words before the chain, then the chain.
        chain = [0x400000 + 8 * k for k in range(65535 // 8 - 1 - 5)]
        return z.fill_perf(size, lambda i: z.perf_sample(100, 100, t(i), callchain=chain))
    return z.fill_perf(size, lambda i: z.perf_sample(100, 100, t(i), callchain=[0x400000 + 8 * k for k in
                                                                                 range(1 + (i % 64 if form == "distinct" else 8))]))


@row("perf SAMPLE", "callchain entries", ("distinct", "equal"))
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_sample(100, 100, t(i), callchain=[
        0x400000 + (16 * (8 * i + k) if form == "distinct" else 0) for k in range(8)]))


@row("perf LOST", "lost", SIZES)
def _(size, form):
    count = {"distinct": None, "equal": 5, "long": (1 << 63) - 1}[form]
    return z.fill_perf(size, lambda i: z.perf_lost(i + 1 if count is None else count, t(i)))


@row("perf LOST_SAMPLES", "lost", SIZES)
def _(size, form):
    count = {"distinct": None, "equal": 5, "long": (1 << 63) - 1}[form]
    return z.fill_perf(size, lambda i: z.perf_lost(i + 1 if count is None else count, t(i), kind=13))


@row("perf SWITCH", "tid", IDS)
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_switch(100, ident(form, i), t(i), misc=(i % 2) << 13))


@row("perf SWITCH_CPU_WIDE", "next_prev tid", IDS)
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_switch(100, 100, t(i), 100, ident(form, i), misc=(i % 2) << 13))


@row("perf SWITCH_CPU_WIDE", "cpu", IDS)
def _(size, form):
    return z.fill_perf(size, lambda i: z.record(15, [z.pid_tid(1000 + i, 1000 + i)] + z.trailer(
        100, 100, t(i), ident(form, i, 0) % 8), (i % 2) << 13))


@row("perf AUX", "aux_offset", IDS)
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_aux({"distinct": 0x1000 * i, "equal": 0, "previous": 0x800 * i}[form],
                                                  0x1000, 0, t(i)))


@row("perf AUX", "aux_size", SIZES)
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_aux(0x1000 * i if form != "long" else (1 << 40) * i,
                                                  {"distinct": 16 * (i + 1), "equal": 0x1000, "long": 1 << 40}[form],
                                                  0, t(i)))


@row("perf ITRACE_START", "tid", IDS)
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_itrace_start(100, ident(form, i), t(i)))


@row("perf THROTTLE", "time", ("distinct", "equal"))
def _(size, form):
    return z.fill_perf(size, lambda i: z.perf_throttle(t(i if form == "distinct" else 0), 5 + i % 2))


@row("perf kallsyms text", "symbol names", NAMES)
def _(size, form):
    if form == "long":
        return z.fill_perf(size, lambda i: z.perf_kallsyms(b"ffffffff81000000 T " + b"s" * (size // 2) + b"\n")
                           if i == 0 else TOO_LONG)
    return z.fill_perf(size, lambda i: z.perf_kallsyms(b"%x T %s\n" % (0xFFFFFFFF81000000 + 16 * i, name(form, i))))


@row("perf unknown type", "type", ("distinct", "equal"))
def _(size, form):
    return z.fill_perf(size, lambda i: z.record(16 + (i % 0x7FF0 if form == "distinct" else 0), [i, i]))


# --- proc records -------------------------------------------------------------

def proc_then_forks(size, first_record, pid):
    """A proc frame of one record, then a perf_data frame of forks of pid (chains of children)."""
    base = z.head() + z.proc(first_record)
    room = size - len(base) - z.PERF_DATA_OVERHEAD
    body = bytearray()
    i = 0
    while True:
        parent = pid if i == 0 else 20000 + i - 1
        one = z.perf_fork(20000 + i, parent, 20000 + i, parent, t(10 + i))
        if len(body) + len(one) > room:
            break
        body += one
        i += 1
    return base + z.perf_data(bytes(body))


@row("proc comm", "pid", IDS)
def _(size, form):
    return z.fill_proc(size, lambda i: z.comm(ident(form, i), 1000 + i, 1, b"/bin/app", b"app"))


@row("proc comm", "tid", IDS)
def _(size, form):
    return z.fill_proc(size, lambda i: z.comm(100, ident(form, i), 1, b"/bin/app", b"app"))


@row("proc comm", "ppid", IDS)
def _(size, form):
    return z.fill_proc(size, lambda i: z.comm(1000 + i, 1000 + i, ident(form, i), b"/bin/app", b"app"))


@row("proc comm", "image", NAMES)
def _(size, form):
    if form == "long":
        return proc_then_forks(size, z.comm(100, 100, 1, b"/opt/" + b"i" * (size // 2), b"app"), 100)
    return z.fill_proc(size, lambda i: z.comm(1000 + i, 1000 + i, 1, name(form, i, b"/bin/"), b"app"))


@row("proc comm", "comm", NAMES)
def _(size, form):
    if form == "long":
        return proc_then_forks(size, z.comm(100, 100, 1, b"/bin/app", long_text(size)), 100)
    return z.fill_proc(size, lambda i: z.comm(1000 + i, 1000 + i, 1, b"/bin/app", name(form, i)))


@row("proc comm", "comm of a thread of one process", ("equal", "long"))
def _(size, form):
    if form == "long":
        # One long name, given again by every thread's record.
        text = b"c" * 600000
        return z.fill_proc(size, lambda i: z.comm(100, 1000 + i, 1, b"/bin/app", text if i < 1 else b"app"),
                           first=z.comm(100, 100, 1, b"/bin/app", b"app"))
    return z.fill_proc(size, lambda i: z.comm(100, 1000 + i, 1, b"/bin/app", b"c" * 4000))


@row("proc memmap", "pid", IDS)
def _(size, form):
    return z.fill_proc(size, lambda i: z.memmap(ident(form, i), ident(form, i),
                                                b"00400000-00452000 r-xp 00000000 08:02 1 /bin/app\n"))


@row("proc memmap", "maps lines", NAMES)
def _(size, form):
    if form == "long":
        line = b"00400000-00452000 r-xp 00000000 08:02 1 /" + b"p" * (size // 2) + b"\n"
        return z.fill_proc(size, lambda i: z.memmap(100, 100, line) if i == 0 else
                           z.memmap(100, 100, b"00400000-00452000 r-xp 00000000 08:02 1 /bin/app\n"))
    return z.fill_proc(size, lambda i: z.memmap(100, 100, b"%08x-%08x r-xp 00000000 08:02 1 %s\n" % (
        0x400000 + 0x10000 * i, 0x400000 + 0x10000 * i + 0x1000, name(form, i, b"/lib/"))))


def pea(key, config=0, sample_type=0xA7 | 0x10000, size=128):
    body = z.u64(config) + z.u64(500000) + z.u64(sample_type) + z.u64(0x14) + z.u64(0x61943303)
    body = body.ljust(size - 8, b"\0")
    return packed(1) + z.u32(1) + z.u32(size) + body + packed(key)


def summary_only():
    return z.frame(z.seed_frames()[0])


@row("proc pea", "key", IDS)
def _(size, form):
    return z.fill_proc(size, lambda i: pea(ident(form, i, 3)), base=summary_only())


@row("proc pea", "config", ("distinct", "equal"))
def _(size, form):
    return z.fill_proc(size, lambda i: pea(3 + i, config=i if form == "distinct" else 0), base=summary_only())


@row("proc pea", "size", SIZES)
def _(size, form):
    if form == "long":
        return z.fill_proc(size, lambda i: pea(3, size=size // 2) if i == 0 else pea(4 + i), base=summary_only())
    return z.fill_proc(size, lambda i: pea(3 + i, size=64 + 8 * (i % 8) if form == "distinct" else 64), base=summary_only())


@row("proc keys", "count", SIZES)
def _(size, form):
    def keys(count, first):
        return packed(2) + packed(count) + b"".join(packed(first + k) + packed(1) for k in range(count))
    if form == "long":
        return z.fill_proc(size, lambda i: keys(size // 8, 30000) if i == 0 else TOO_LONG)
    return z.fill_proc(size, lambda i: keys(1 + (i % 16 if form == "distinct" else 4), 30000 + 16 * i))


@row("proc keys", "id", IDS)
def _(size, form):
    return z.fill_proc(size, lambda i: packed(2) + packed(1) + packed(ident(form, i, 30000)) + packed(1))


@row("proc keys", "key", IDS)
def _(size, form):
    return z.fill_proc(size, lambda i: packed(2) + packed(1) + packed(30000 + i) + packed(ident(form, i, 3)),
                       first=b"".join(pea(3 + k) for k in range(4)), base=summary_only())


@row("proc legacy_keys", "count", SIZES)
def _(size, form):
    def legacy(count):
        # The seed's attribute reads format 0x14: ID and LOST, no group: value, id, lost.
        return packed(6) + packed(count) + packed(1) * count + z.u64(5) + z.u64(17498) + z.u64(0)
    if form == "long":
        return z.fill_proc(size, lambda i: legacy(size // 2) if i == 0 else TOO_LONG)
    return z.fill_proc(size, lambda i: legacy(1))


@row("proc legacy_keys", "key", IDS)
def _(size, form):
    return z.fill_proc(size, lambda i: packed(6) + packed(1) + packed(1) + z.u64(i) + z.u64(ident(form, i, 17498)) +
                       z.u64(0))


for _tag, _kind in ((7, "proc online"), (8, "proc offline")):
    def _make(size, form, _tag=_tag):
        return z.fill_proc(size, lambda i: packed(_tag) + packed(1000 * i) + packed(ident(form, i, 0) % 8 if form != "distinct" else i))
    FRAME_ROWS.append((_kind, "device_no", IDS, _make))


@row("proc counter", "device_no", IDS)
def _(size, form):
    return z.fill_proc(size, lambda i: packed(10) + packed(1000 * i) + packed(ident(form, i, 0)) + packed(1) +
                       packed(i) + packed(-1))


@row("proc counter", "key", IDS)
def _(size, form):
    return z.fill_proc(size, lambda i: packed(10) + packed(1000 * i) + packed(0) + packed(ident(form, i, 3)) +
                       packed(i) + packed(-1))


@row("proc counter", "entries", SIZES)
def _(size, form):
    def record(i, count):
        return packed(10) + packed(1000 * i) + b"".join(packed(k % 8) + packed(1 + k // 8) + packed(k)
                                                        for k in range(count)) + packed(-1)
    if form == "long":
        return z.fill_proc(size, lambda i: record(0, size // 4) if i == 0 else TOO_LONG)
    return z.fill_proc(size, lambda i: record(i, 1 + (i % 32 if form == "distinct" else 8)))


def tracepoint_format(name_, ident_, fields=1):
    body = b"".join(b"\tfield:int f%d;\toffset:%d;\tsize:4;\tsigned:1;\n" % (k, 8 + 4 * k) for k in range(fields))
    return packed(3) + z.text(b"name: %s\nID: %d\nformat:\n\tfield:unsigned short common_type;\toffset:0;\tsize:2;"
                              b"\tsigned:0;\n%s\nprint fmt: \"x\"\n" % (name_, ident_, body))


@row("proc tracepoint_format", "ID", IDS)
def _(size, form):
    return z.fill_proc(size, lambda i: tracepoint_format(b"t%d" % i, ident(form, i, 100)))


@row("proc tracepoint_format", "name", NAMES)
def _(size, form):
    if form == "long":
        return z.fill_proc(size, lambda i: tracepoint_format(b"t" * (size // 2), 100) if i == 0 else
                           tracepoint_format(b"u%d" % i, 101 + i))
    return z.fill_proc(size, lambda i: tracepoint_format(name(form, i, b"t"), 100 + i))


@row("proc tracepoint_format", "fields", SIZES)
def _(size, form):
    if form == "long":
        return z.fill_proc(size, lambda i: tracepoint_format(b"t", 100, size // 60) if i == 0 else TOO_LONG)
    return z.fill_proc(size, lambda i: tracepoint_format(b"t%d" % i, 100 + i, 1 + (i % 16 if form == "distinct" else 4)))


@row("proc kallsyms", "symbol names", NAMES)
def _(size, form):
    if form == "long":
        return z.fill_proc(size, lambda i: packed(9) + z.text(b"ffffffff81000000 T " + b"s" * (size // 2) + b"\n")
                           if i == 0 else TOO_LONG)
    return z.fill_proc(size, lambda i: packed(9) + z.text(b"%x T %s\n" % (0xFFFFFFFF81000000 + 16 * i, name(form, i))))


@row("proc kallsyms", "module", NAMES)
def _(size, form):
    if form == "long":
        module = b"m" * (size // 2)
        return z.fill_proc(size, lambda i: packed(9) + z.text(b"%x t s%d\t[%s]\n" % (
            0xFFFFFFFFC0000000 + 16 * i, i, module)) if i == 0 else
            packed(9) + z.text(b"%x t s%d\t[m]\n" % (0xFFFFFFFFC0000000 + 16 * i, i)))
    return z.fill_proc(size, lambda i: packed(9) + z.text(b"%x t s%d\t[%s]\n" % (
        0xFFFFFFFFC0000000 + 16 * i, i, name(form, i, b"m"))))


for _tag, _kind, _line in ((11, "proc ftrace_header_page", b"\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"),
                           (12, "proc ftrace_header_event", b"\ttype_len    :    5 bits\n")):
    def _make(size, form, _tag=_tag, _line=_line):
        if form == "long":
            return z.fill_proc(size, lambda i: packed(_tag) + z.text(_line * (size // 2 // len(_line)))
                               if i == 0 else TOO_LONG)
        return z.fill_proc(size, lambda i: packed(_tag) + z.text(_line))
    FRAME_ROWS.append((_kind, "text", ("equal", "long"), _make))


for _field in ("metric_key", "event_code", "event_key"):
    def _make(size, form, _field=_field):
        def one(i):
            # One event of the seed's attribute (key 1, config 0) unless the field says otherwise.
            values = {"metric_key": 5000 + i, "event_code": 0, "event_key": 1}
            values[_field] = ident(form, i, {"metric_key": 5000, "event_code": 0, "event_key": 1}[_field])
            return (packed(13) + packed(values["metric_key"]) + packed(values["event_code"]) +
                    packed(values["event_key"]) + packed(0))
        return z.fill_proc(size, one)
    FRAME_ROWS.append(("proc metric_event_key", _field, IDS, _make))


@row("proc kernel_build_id", "build id", ("distinct", "equal"))
def _(size, form):
    return z.fill_proc(size, lambda i: packed(14) + z.string(b"%020d" % (i if form == "distinct" else 1)))


@row("proc kernel_module_build_id", "module_name", NAMES)
def _(size, form):
    if form == "long":
        return z.fill_proc(size, lambda i: packed(15) + z.string(b"m" * (size // 2) if i == 0 else b"m%d" % i) +
                           z.string(b"%020d" % i))
    return z.fill_proc(size, lambda i: packed(15) + z.string(name(form, i, b"m")) + z.string(b"%020d" % i))


@row("proc kernel_module_build_id", "build id", ("distinct", "equal"))
def _(size, form):
    return z.fill_proc(size, lambda i: packed(15) + z.string(b"m") + z.string(b"%020d" % (i if form == "distinct" else 1)))


# --- the other frames ---------------------------------------------------------

def summary(records):
    return z.frame(bytes([1]) + records)


@row("summary core", "no", IDS)
def _(size, form):
    return z.fill_frames(size, lambda i: summary(packed(3) + packed(ident(form, i, 0)) + packed(0x410FD080) +
                                                 z.string(b"Cortex")))


@row("summary core", "cpuid", ("distinct", "equal"))
def _(size, form):
    return z.fill_frames(size, lambda i: summary(packed(3) + packed(i) + packed(0x41000 + (i if form == "distinct" else 0)) +
                                                 z.string(b"Cortex")))


@row("summary core", "name", NAMES)
def _(size, form):
    if form == "long":
        return z.fill_frames(size, lambda i: summary(packed(3) + packed(i) + packed(0x410FD) +
                                                     z.string(b"c" * (size // 2) if i == 0 else b"c")))
    return z.fill_frames(size, lambda i: summary(packed(3) + packed(i) + packed(0x410FD) + z.string(name(form, i, b"c"))))


def smessage(attributes):
    """The capture's one smessage with these attributes, and the seed's cores after it."""
    canary = b"1\n2\r\n3\r4\n\r5"
    cores = z.seed_frames()[0]
    cores = cores[cores.index(b"\x03\x00\x00\x08AMD"):]
    return (z.frame(bytes([1]) + packed(1) + z.string(canary) + packed(1) + packed(1) + packed(1) + packed(0) +
                    b"".join(z.string(k) + z.string(v) for k, v in attributes) + z.string(b"") + cores) +
            z.frame(z.seed_frames()[1]))


def fill_attributes(size, make):
    attributes, used = [], 400
    while True:
        one = make(len(attributes))
        used += len(one[0]) + len(one[1]) + 6
        if used > size:
            break
        attributes.append(one)
    return smessage(attributes)


@row("summary smessage", "attribute key", NAMES)
def _(size, form):
    if form == "long":
        return smessage([(b"k" * (size - 1000), b"v")])
    return fill_attributes(size, lambda i: (name(form, i, b"k"), b"v"))


@row("summary smessage", "attribute value", NAMES)
def _(size, form):
    if form == "long":
        return smessage([(b"uname", b"Linux vm 6.1.0 " + b"6" * (size - 1000))])
    return fill_attributes(size, lambda i: (b"k%d" % i, name(form, i, b"v")))


def block_counter(cpu, records):
    return z.frame(bytes([5]) + packed(cpu) + b"".join(packed(k) + packed(v) for k, v in records))


@row("block_counter", "cpu", IDS)
def _(size, form):
    return z.fill_frames(size, lambda i: block_counter(ident(form, i, 0) % 8 if form != "distinct" else i,
                                                       [(0, 1000 * i), (3, i)]))


@row("block_counter", "key", IDS)
def _(size, form):
    return z.fill_frames(size, lambda i: block_counter(0, [(0, 1000 * i), (ident(form, i, 3), i)]))


@row("block_counter", "thread", IDS)
def _(size, form):
    return z.fill_frames(size, lambda i: block_counter(0, [(0, 1000 * i), (1, ident(form, i)), (3, i)]))


@row("block_counter", "records", SIZES)
def _(size, form):
    if form == "long":
        return z.fill_frames(size, lambda i: block_counter(0, [(0, 10 * k) if k % 2 == 0 else (3, k)
                                                               for k in range(size // 5)]) if i == 0 else TOO_LONG)
    return z.fill_frames(size, lambda i: block_counter(i % 8, [(0, 1000 * i)] + [(3 + k, k) for k in
                                                                                range(1 + (i % 32 if form == "distinct" else 8))]))


def external(fd, data, close=()):
    return z.frame(bytes([10]) + b"".join(packed(-1) + packed(c) for c in close) + packed(fd) + data)


@row("external", "fd", IDS)
def _(size, form):
    return z.fill_frames(size, lambda i: external(ident(form, i, 3), b"ANNOTATE 1\n" if form != "equal" or i == 0 else b"x"))


@row("external", "channel name line", NAMES)
def _(size, form):
    if form == "long":
        return z.fill_frames(size, lambda i: external(3, b"N" * (size // 2)) if i == 0 else external(3, b"N" * 1000))
    return z.fill_frames(size, lambda i: external(3 + i, name(form, i, b"CH") + b"\n"))


@row("external", "close", IDS)
def _(size, form):
    return z.fill_frames(size, lambda i: external(ident(form, i, 3), b"KOVNN_V1\n", close=[ident(form, i, 3)]))


@row("spe_aux", "device_no", IDS)
def _(size, form):
    return z.fill_frames(size, lambda i: z.spe_aux(ident(form, i, 0) % 8 if form != "distinct" else i, 64 * i, b"\0" * 64))


@row("spe_aux", "offset", IDS)
def _(size, form):
    return z.fill_frames(size, lambda i: z.spe_aux(0, {"distinct": 64 * i, "equal": 0, "previous": 32 * i}[form], b"\0" * 64))


@row("spe_aux", "length", SIZES)
def _(size, form):
    if form == "long":
        return z.fill_frames(size, lambda i: z.spe_aux(0, 0, b"\0" * (size // 2)) if i == 0 else
                             z.spe_aux(0, size // 2 + 64 * i, b"\0" * 64))
    return z.fill_frames(size, lambda i: z.spe_aux(0, 64 * i, b"\0" * (1 + (i % 64 if form == "distinct" else 16))))


def sync_thread(device, pid, tid, freq, points):
    return z.frame(bytes([15]) + packed(device) + packed(pid) + packed(tid) + packed(freq) +
                   b"".join(packed(a) + packed(b) for a, b in points))


@row("perf_sync_thread", "tid", IDS)
def _(size, form):
    return z.fill_frames(size, lambda i: sync_thread(0, 100, ident(form, i), 24000000, [(1000 * i, 24 * i)]))


@row("perf_sync_thread", "device_no", IDS)
def _(size, form):
    return z.fill_frames(size, lambda i: sync_thread(ident(form, i, 0), 100, 100, 24000000, [(1000 * i, 24 * i)]))


@row("perf_sync_thread", "points", SIZES)
def _(size, form):
    if form == "long":
        return z.fill_frames(size, lambda i: sync_thread(0, 100, 100, 24000000, [(1000 * k, 24 * k) for k in range(size // 8)])
                             if i == 0 else TOO_LONG)
    return z.fill_frames(size, lambda i: sync_thread(0, 100, 100, 24000000, [(1000 * (i * 64 + k), 24 * (i * 64 + k))
                                                                            for k in range(1 + (i % 32 if form == "distinct" else 8))]))


def metadata(records):
    return z.frame(bytes([16]) + b"".join(packed(k) + z.text(v) for k, v in records))


@row("metadata", "key", IDS)
def _(size, form):
    return z.fill_frames(size, lambda i: metadata([(ident(form, i, 1), b"v")]))


@row("metadata", "value", NAMES)
def _(size, form):
    if form == "long":
        return z.fill_frames(size, lambda i: metadata([(1, b"v" * (size // 2))]) if i == 0 else metadata([(2 + i, b"v")]))
    return z.fill_frames(size, lambda i: metadata([(1 + i, name(form, i, b"v"))]))


# --- two kinds together ---------------------------------------------------------
#
# Each generator is make(size, part): part of the bytes goes to the first
# kind's records, the rest to the second's, arranged so that each record of
# one kind meets every record of the other it can (every exit is of a thread
# every series holds state for, every sample of a thread the forks began).

# (first kind, second kind, why, make(size, part)), registered for each target.
PAIR_ROWS = []


def at_least_one(build):
    """build as the fillers call it, from no records up: a pair holds at least one record of each kind, and an
    order at least one record, that the others' ids can name."""
    return lambda *counts: build(*(max(1, n) for n in counts))


def two(first, second, why):
    def register(function):
        PAIR_ROWS.append((first, second, why, function))
        return function
    return register


CORES = 8
THREADS = 1000


def threads(c, count):
    """Forks of `count` threads of process 100; their tids."""
    for i in range(count):
        c.perf(z.perf_fork(100, 100, THREADS + i, 100, c.tick()))
    return [THREADS + i for i in range(count)]


def processes(c, count, parent=100):
    """Forks of `count` processes, each the child of the one before (the first of `parent`); their pids."""
    pids = []
    for j in range(count):
        pid = 20000 + j
        before = parent if j == 0 else pid - 1
        c.perf(z.perf_fork(pid, before, pid, before, c.tick()))
        pids.append(pid)
    return pids


@two("perf SAMPLE", "perf FORK", "a sample finds its thread among the lives forks began, and marks the forks it "
     "came from referenced")
def _(size, part):
    def build(samples, forks):
        c = z.Capture()
        pids = processes(c, forks)
        # The last child first: its sample walks the whole chain of forks behind it.
        for i in range(samples):
            pid = pids[-1 - i % forks]
            c.perf(z.perf_sample(pid, pid, c.tick(), cpu=i % CORES))
        return c.data()
    return fill_pair(size, part, at_least_one(build))


@two("perf SAMPLE", "perf COMM", "a sample finds the thread a rename named and makes it referenced, so that the "
     "documents list it by that name")
def _(size, part):
    def build(samples, comms):
        c = z.Capture()
        for j in range(comms):
            c.perf(z.perf_comm(100, THREADS + j, b"w%013d" % j, c.tick()))
        for i in range(samples):
            c.perf(z.perf_sample(100, THREADS + i % comms, c.tick(), cpu=i % CORES))
        return c.data()
    return fill_pair(size, part, at_least_one(build))


@two("perf SAMPLE", "perf EXIT", "a sample of an exited thread joins the life that ended or begins another, and "
     "the exit of a sampled thread ends the streams its samples opened")
def _(size, part):
    def build(samples, exits):
        c = z.Capture()
        for j in range(exits):
            if j < samples:
                c.perf(z.perf_sample(100, THREADS + j, c.tick(), cpu=j % CORES))
            c.perf(z.perf_exit(100, THREADS + j, c.tick()))
        # The rest, of the threads that exited: each comes after its thread's end.
        for i in range(exits, samples):
            c.perf(z.perf_sample(100, THREADS + i % exits, c.tick(), cpu=i % CORES))
        return c.data()
    return fill_pair(size, part, at_least_one(build))


def mapping(j):
    return 0x10000000 + 0x10000 * j


@two("perf SAMPLE", "perf MMAP2", "a sample's addresses are looked up among the mappings its process's mmaps made")
def _(size, part):
    def build(samples, mmaps):
        c = z.Capture()
        for j in range(mmaps):
            c.perf(z.perf_mmap2(100, 100, mapping(j), 0x10000, 0, b"/lib/l%08d.so" % j, c.tick()))
        for i in range(samples):
            chain = [mapping((i + k) % mmaps) + 16 * k for k in range(4)]
            c.perf(z.perf_sample(100, 100, c.tick(), cpu=i % CORES, ip=chain[0], callchain=chain))
        return c.data()
    return fill_pair(size, part, at_least_one(build))


@two("perf FORK", "perf MMAP2", "a forked process starts with its parent's mappings, and a mapping added to it "
     "copies those it shared")
def _(size, part):
    def build(forks, mmaps):
        c = z.Capture()
        parents = (mmaps + 1) // 2
        for j in range(parents):
            c.perf(z.perf_mmap2(100, 100, mapping(j), 0x10000, 0, b"/lib/l%08d.so" % j, c.tick()))
        for i in range(forks):
            c.perf(z.perf_fork(20000 + i, 100, 20000 + i, 100, c.tick()))
        # Each child's own mapping, beyond its parent's.
        for j in range(parents, mmaps):
            child = 20000 + (j - parents) % forks
            c.perf(z.perf_mmap2(child, child, mapping(j), 0x10000, 0, b"/lib/l%08d.so" % j, c.tick()))
        return c.data()
    return fill_pair(size, part, at_least_one(build))


@two("perf FORK", "perf EXIT", "an exit ends the life a fork began, and an exit of a thread that exited before "
     "finds the life it ended")
def _(size, part):
    def build(forks, exits):
        c = z.Capture()
        tids = threads(c, forks)
        for j in range(exits):
            c.perf(z.perf_exit(100, tids[j % forks], c.tick(), cpu=j % CORES))
        return c.data()
    return fill_pair(size, part, at_least_one(build))


@two("metric series", "thread exits", "each series' per-core state may hold a record of any exiting thread, which "
     "it drops once its core's time passes the exit")
def _(size, part):
    def build(series, exits):
        c = z.MetricSeries(series)
        for i in range(exits):
            tid = THREADS + i
            c.fork(tid)
            # Sampled on another core, so that the exit reaches the counters.
            c.sample(0, tid, 1)
            c.exit(tid)
        # The series' core used once more.
        c.add(14, [], 100)
        return c.capture()
    return fill_pair(size, part, at_least_one(build))


@two("metric series", "perf SWITCH", "each series' next value is split over the stretches the switches on its core "
     "made since its previous one")
def _(size, part):
    def build(series, switches):
        c = z.MetricSeries(series)
        c.fork(101)
        for i in range(switches):
            c.add(14, [], 101 - i % 2)
        c.sample_every_series(0)
        return c.capture()
    return fill_pair(size, part, at_least_one(build))


@two("metric series", "cores", "each series keeps a state per core it has values on, and a core it comes to late "
     "replays the changes made there since it was registered")
def _(size, part):
    def build(series, cores):
        c = z.MetricSeries(series)
        c.fork(101)
        # Every core known and changed once after the series were registered.
        for core in range(cores):
            c.add(14, [], 101, cpu=core)
        # Then each series sampled on a core of its own, as far as the cores go.
        for k in range(series):
            c.sample(k, 100, k % cores)
        return c.capture()
    return fill_pair(size, part, at_least_one(build))


@two("block_counter", "perf FORK", "a block counter value of a thread finds the life a fork began and marks it "
     "referenced")
def _(size, part):
    def build(values, forks):
        c = z.Capture()
        tids = threads(c, forks)
        for i in range(values):
            c.frame(block_counter(i % CORES, [(0, 1000 * (forks + i)), (1, tids[i % forks]), (3, i)]))
        return c.data()
    return fill_pair(size, part, at_least_one(build))


def annotate_channel(fd, records, tid=100, pid=100):
    """An ANNOTATE 1 channel opened on fd: its name line, its prologue, then its records."""
    return external(fd, b"ANNOTATE 1\n" + z.u32(tid) + z.u32(pid) + records)


def annotation(kind, payload):
    return bytes([kind]) + z.u32(len(payload)) + payload


def annotation_counter(key):
    """A delta counter's definition (no activities), then one value of it; both before the capture starts."""
    definition = (b"".join(packed(v) for v in (key, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0)) + b"\x80\x80\x80\xff" +
                  b"c%d\0n\0u\0d" % key)
    return annotation(8, definition) + annotation(9, packed(0) + packed(0) + packed(key) + packed(1))


@two("annotation counters", "thread exits", "an annotation counter may hold a value or a zero mark of any exiting "
     "thread, which it writes or drops at the exit")
def _(size, part):
    def build(counters, exits):
        c = z.Capture()
        c.frame(annotate_channel(3, b"".join(annotation_counter(k) for k in range(counters))))
        for i in range(exits):
            c.perf(z.perf_sample(100, THREADS + i, c.tick(), cpu=i % CORES))
            c.perf(z.perf_exit(100, THREADS + i, c.tick(), cpu=i % CORES))
        return c.data()
    return fill_pair(size, part, at_least_one(build))


@two("perf LOST", "perf SAMPLE", "each lost record's warning is looked up among those kept, and leaves its core a "
     "loss mark every later sample there consults")
def _(size, part):
    def build(losses, samples):
        c = z.Capture()
        for i in range(max(losses, samples)):
            if i < losses:
                c.perf(z.perf_lost(1 + i, c.tick(), cpu=i % CORES))
            if i < samples:
                c.perf(z.perf_sample(100, 100, c.tick(), cpu=i % CORES))
        return c.data()
    return fill_pair(size, part, at_least_one(build))


def text_record(j):
    return annotation(1, packed(0) + packed(1) + b"t%d" % j)


@two("external channel", "external message", "each message goes to the processor of its channel, and every "
     "channel is a source of the replay's merge")
def _(size, part):
    def build(channels, messages):
        c = z.Capture()
        for k in range(channels):
            c.frame(annotate_channel(3 + k, b""))
        for j in range(messages):
            c.frame(external(3 + j % channels, text_record(j)))
        return c.data()
    return fill_pair(size, part, at_least_one(build))


@two("perf AUX", "spe_aux", "every replayed entry lets every CPU with aux data decode up to its time, and each "
     "chunk is loaded for the CPU whose AUX record reported it")
def _(size, part):
    def build(auxes, chunks):
        c = z.Capture()
        per = max(1, chunks // auxes)
        for j in range(chunks):
            c.frame(z.spe_aux(j % auxes, 64 * (j // auxes), b"\0" * 64))
        for i in range(auxes):
            c.perf(z.perf_aux(0, 64 * per, 0, c.tick(), cpu=i))
        return c.data()
    return fill_pair(size, part, at_least_one(build))


@two("proc pea", "perf SAMPLE", "each sample is read by the attribute its id names, among those the pea and keys "
     "records made")
def _(size, part):
    def build(attributes, samples):
        c = z.MetricSeries(attributes, metric_events=False)
        for i in range(samples):
            c.sample(i % attributes, 100, i % CORES)
        return c.capture()
    return fill_pair(size, part, at_least_one(build))


def kernel_module(j):
    return packed(9) + z.text(b"%x t s%d\t[m%d]\n" % (0xFFFFFFFFC0000000 + 0x10000 * j, j, j))


@two("proc kallsyms", "perf SAMPLE", "a kernel address of a sample is looked up among the module mappings the "
     "kallsyms records made")
def _(size, part):
    kernel = (1 << 64) - 128

    def build(modules, samples):
        c = z.Capture()
        for j in range(modules):
            c.proc(kernel_module(j))
        for i in range(samples):
            address = 0xFFFFFFFFC0000000 + 0x10000 * (i % modules) + 8
            c.perf(z.perf_sample(100, 100, c.tick(), cpu=i % CORES, ip=address, callchain=[kernel, address]))
        return c.data()
    return fill_pair(size, part, at_least_one(build))


# --- one kind in other orders -----------------------------------------------------
#
# Each generator is make(size, order). Times step a microsecond per record;
# "shuffled" gives the same times in an order that looks random, "reversed"
# gives them falling, "interleaved" spreads the records over the eight cores
# in runs of each core's own frames whose times interleave with the other
# cores', and "reused" ends the thread, process or descriptor a record names
# and names it again, now within the second in which an exited thread's life
# still takes it, now after it.

# (kind, orders, make(size, order)), registered for each target.
ORDER_ROWS = []

TIMED = ("shuffled", "reversed", "interleaved")
RUN = 64
# Past the second in which a thread's life still takes its records after its exit.
NEW_LIFE = 1500000000


def order_row(kind, orders=TIMED):
    def register(function):
        ORDER_ROWS.append((kind, orders, function))
        return function
    return register


def placement(count, order):
    """(record number, time, core) in the order the records are written, for the timed orders."""
    times = in_order([t(i) for i in range(count)], order)
    if order != "interleaved":
        return [(i, times[i], 0) for i in range(count)]
    # Record g runs on core g mod 8; each core's records go in runs of RUN, the cores' runs in turn.
    placed = []
    per_core = (count + CORES - 1) // CORES
    for first in range(0, per_core, RUN):
        for core in range(CORES):
            for j in range(first, min(first + RUN, per_core)):
                g = j * CORES + core
                if g < count:
                    placed.append((g, times[g], core))
    return placed


def perf_in_order(size, order, make):
    """Records make(i, time, core) in the order asked for, each in a perf_data frame of its core."""
    def build(count):
        c = z.Capture()
        for i, time, core in placement(count, order):
            c.perf(make(i, time, core), device=core)
        return c.data()
    return fit(size, at_least_one(build))


def reusing(size, make, ids=64):
    """Rounds of `ids` threads of process 100, each round's threads named by make(c, tid, round) and exiting, the
    next round naming the same tids: at once, or past the second of the lives that ended, in turn."""
    def build(rounds):
        c = z.Capture()
        for r in range(rounds):
            for k in range(ids):
                make(c, THREADS + k, r)
            for k in range(ids):
                c.perf(z.perf_exit(100, THREADS + k, c.tick()))
            if r % 2:
                c.tick(NEW_LIFE)
        return c.data()
    return fit(size, at_least_one(build))


@order_row("perf SAMPLE", TIMED + ("reused",))
def _(size, order):
    if order == "reused":
        return reusing(size, lambda c, tid, r: [c.perf(z.perf_sample(100, tid, c.tick(), cpu=tid % CORES))
                                               for _ in range(4)])
    return perf_in_order(size, order, lambda i, time, core: z.perf_sample(100, THREADS + i % 256, time, cpu=core))


@order_row("perf FORK", TIMED + ("reused",))
def _(size, order):
    if order == "reused":
        return reusing(size, lambda c, tid, r: c.perf(z.perf_fork(100, 100, tid, 100, c.tick())))
    return perf_in_order(size, order, lambda i, time, core: z.perf_fork(100, 100, THREADS + i, 100, time, cpu=core))


@order_row("perf EXIT", TIMED + ("reused",))
def _(size, order):
    if order == "reused":
        # Each life referenced by a sample, so that its end reaches the streams.
        return reusing(size, lambda c, tid, r: c.perf(z.perf_sample(100, tid, c.tick(), cpu=tid % CORES)))
    return perf_in_order(size, order, lambda i, time, core: z.perf_exit(100, THREADS + i, time, cpu=core))


@order_row("perf COMM", TIMED + ("reused",))
def _(size, order):
    if order == "reused":
        return reusing(size, lambda c, tid, r: c.perf(z.perf_comm(100, tid, b"r%d" % r, c.tick())))
    return perf_in_order(size, order, lambda i, time, core: z.perf_comm(100, THREADS + i % 256, b"c%013d" % i, time,
                                                                       cpu=core))


@order_row("perf MMAP2", TIMED + ("reused",))
def _(size, order):
    if order == "reused":
        # Processes of their own, each exiting and its pid mapped again.
        def build(rounds, ids=64):
            c = z.Capture()
            for r in range(rounds):
                for k in range(ids):
                    pid = 20000 + k
                    c.perf(z.perf_mmap2(pid, pid, mapping(r), 0x10000, 0, b"/lib/l%08d.so" % r, c.tick()))
                for k in range(ids):
                    c.perf(z.perf_exit(20000 + k, 20000 + k, c.tick()))
                if r % 2:
                    c.tick(NEW_LIFE)
            return c.data()
        return fit(size, at_least_one(build))
    return perf_in_order(size, order, lambda i, time, core: z.perf_mmap2(100, 100, mapping(i), 0x10000, 0,
                                                                        b"/lib/l%08d.so" % i, time, cpu=core))


@order_row("perf SWITCH_CPU_WIDE", TIMED + ("reused",))
def _(size, order):
    def switch(tid, time, core, i):
        # Out of the thread before, then into this one.
        return (z.perf_switch(100, tid - 1, time, 100, tid, misc=z.SWITCH_OUT, cpu=core) +
                z.perf_switch(100, tid, time, 100, tid - 1, cpu=core))
    if order == "reused":
        return reusing(size, lambda c, tid, r: c.perf(switch(tid, c.tick(), 0, r)))
    return perf_in_order(size, order, lambda i, time, core: switch(THREADS + 1 + i % 256, time, core, i))


@order_row("perf LOST")
def _(size, order):
    return perf_in_order(size, order, lambda i, time, core: z.perf_lost(1 + i, time, cpu=core))


@order_row("perf AUX")
def _(size, order):
    return perf_in_order(size, order, lambda i, time, core: z.perf_aux(0x1000 * i, 0x1000, 0, time, cpu=core))


@order_row("perf ITRACE_START")
def _(size, order):
    return perf_in_order(size, order, lambda i, time, core: z.perf_itrace_start(100, THREADS + i % 256, time,
                                                                               cpu=core))


@order_row("perf THROTTLE")
def _(size, order):
    return perf_in_order(size, order, lambda i, time, core: z.perf_throttle(time, 5 + i % 2, cpu=core))


@order_row("metric series")
def _(size, order):
    # A few series, each sampled in turn: the series' values in the order asked for, over the cores.
    def build(count, series=64):
        c = z.MetricSeries(series)
        base = c.time
        for i, time, core in placement(count, order):
            c.time = base + time - z.T0
            c.perf += z.record(9, [c.first_id + i % series, 0x400000, z.pid_tid(100, 100), c.time, core, 0])
        return c.capture()
    return fit(size, at_least_one(build))


def proc_in_order(size, order, make):
    """Proc records make(i, timestamp, device) in the order asked for, on the delta clock."""
    def build(count):
        c = z.Capture()
        for i, time, core in placement(count, order):
            c.proc(make(i, time - z.T0, core))
        return c.data()
    return fit(size, at_least_one(build))


@order_row("proc counter")
def _(size, order):
    # The seed's own counter (key 1) on each core.
    return proc_in_order(size, order, lambda i, time, core: packed(10) + packed(time) + packed(core) + packed(1) +
                         packed(1 + i) + packed(-1))


@order_row("proc online")
def _(size, order):
    return proc_in_order(size, order, lambda i, time, core: packed(7 + i % 2) + packed(time) + packed(core))


@order_row("proc comm", ("shuffled", "reversed"))
def _(size, order):
    # Processes each the child of the one before: "reversed" names each before its parent.
    def build(count):
        c = z.Capture()
        for j in in_order(range(count), order):
            c.proc(z.comm(20000 + j, 20000 + j, 100 if j == 0 else 20000 + j - 1, b"/bin/p%d" % j, b"p%d" % j))
        return c.data()
    return fit(size, at_least_one(build))


@order_row("block_counter")
def _(size, order):
    def build(count):
        c = z.Capture()
        for i, time, core in placement(count, order):
            c.frame(block_counter(core, [(0, time - z.T0), (1, THREADS + i % 256), (3, i)]))
        return c.data()
    return fit(size, at_least_one(build))


@order_row("summary core", ("shuffled", "reversed"))
def _(size, order):
    def build(count):
        c = z.Capture()
        for n in in_order(range(count), order):
            c.frame(summary(packed(3) + packed(n) + packed(0x410FD080) + z.string(b"Cortex")))
        return c.data()
    return fit(size, at_least_one(build))


@order_row("perf_sync_thread", TIMED)
def _(size, order):
    def build(count):
        c = z.Capture()
        for i, time, core in placement(count, order):
            c.frame(sync_thread(core, 100, 100, 24000000, [(time - z.T0, 24 * i)]))
        return c.data()
    return fit(size, at_least_one(build))


@order_row("spe_aux", ("interleaved",))
def _(size, order):
    # Each device's chunks follow on from each other; the devices' chunks in turn.
    def build(count):
        c = z.Capture()
        for i, _time, core in placement(count, order):
            c.frame(z.spe_aux(core, 64 * (i // CORES), b"\0" * 64))
        return c.data()
    return fit(size, at_least_one(build))


@order_row("external", ("shuffled", "interleaved", "reused"))
def _(size, order):
    channels = 64

    def build(count):
        c = z.Capture()
        if order == "reused":
            # The descriptor closed and opened again as a new channel, every message.
            for j in range(count):
                c.frame(external(3, b"ANNOTATE 1\n" + z.u32(100) + z.u32(100) + text_record(j), close=[3]))
            return c.data()
        for k in range(channels):
            c.frame(annotate_channel(3 + k, b""))
        for j in in_order(range(count), order):
            # Interleaved: the channels in turn; shuffled: each message to a channel that looks random.
            c.frame(external(3 + j % channels, text_record(j)))
        return c.data()
    return fit(size, at_least_one(build))


def register(target):
    for kind, field, forms, make in FRAME_ROWS:
        rows(target, kind, field, forms)(make)
    for first, second, why, make in PAIR_ROWS:
        pair(target, first, second, why)(make)
    for kind, orders, make in ORDER_ROWS:
        ordered(target, kind, orders)(make)


register("ozq_capture")
