#!/usr/bin/python3
"""Inputs of one shape at a growing size, for the readers' fuzz targets: each
shape makes one record name, extend, nest or repeat what other records hold,
so that work per record that walks or copies what the others hold shows as
growth faster than the input.

    growing_inputs.py <target>/<shape> <n> <out>
    growing_inputs.py --list

check_growth.py runs them at several n:
    check_growth.py build/fuzz/bin hoskel_convert \\
        'fuzz/growing_inputs.py hoskel_convert/cores_of_distinct_cpus {n} {out}' 2000 8000 32000
Every input is the target's own framing (fuzz_files.hpp for several files,
16-bit frames for channels), so that the bytes go to the reader whole.
"""

import struct
import sys

from ozq_frames import Capture, MetricSeries, perf_aux, spe_aux
from symbol_name_images import usable_values

SHAPES = {}


def shape(name):
    def register(function):
        SHAPES[name] = function
        return function
    return register


def u8(v): return struct.pack("<B", v & 0xFF)
def u16(v): return struct.pack("<H", v & 0xFFFF)
def u32(v): return struct.pack("<I", v & 0xFFFFFFFF)
def u64(v): return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def join_files(*files):
    """The rule of fuzz_files.hpp: a 32-bit little-endian length before each file."""
    return b"".join(u32(len(f)) + f for f in files)


def frames(*bodies):
    """The 16-bit little-endian framing of channel targets."""
    out = bytearray()
    for body in bodies:
        assert len(body) <= 0xFFFF
        out += u16(len(body)) + body
    return bytes(out)


# --- hoskel.raw: little-endian, 64-bit pointers, a generic record store ------

def hoskel_file(strings=b"", cores=(), slots=0, tasks=None, images=None, charts=(), series=(), records=(), name=0,
                events=None):
    """cores: (midr, cluster_key); tasks: (timestamp, id, name); images: (timestamp, task, map, length, at, path);
    charts: (name, flags); series: (chart, name, units, description); records: bodies (type, core, time, rest);
    events: the PMU event codes of core i's slots, events(i) (0x11, 0x12, ... when None)."""
    body = bytearray()
    body += u32(3)  # a plain run of records
    body += u32(name) + u64(0) + u32(0)
    body += u32(len(cores))
    body += u32(len(tasks) if tasks is not None else 0)
    body += u32(len(images) if images is not None else 0)
    body += u32(slots) + u32(len(strings)) + u32(len(series))
    body += u64(0) + u64(1) + u64(1) + u64(0)
    body += u32(len(strings)) + strings
    for i, (midr, cluster) in enumerate(cores):
        codes = events(i) if events is not None else [0x11 + s for s in range(slots)]
        assert len(codes) == slots
        body += u64(0) + u32(midr) + u64(0) + u32(cluster) + u32(slots) + b"".join(u32(c) for c in codes)
    if tasks is not None:
        body += u32(len(tasks))
        for timestamp, task, text in tasks:
            body += u64(timestamp) + u32(task) + u32(text)
    if images is not None:
        body += u32(len(images))
        for timestamp, task, start, length, at, path in images:
            if tasks is not None:
                body += u64(timestamp) + u32(task)
            body += u64(start) + u64(length) + u64(at) + u32(path)
    if series:
        body += u32(len(charts))
        for text, flags in charts:
            body += u32(text) + u8(1) + u8(1) + u8(flags)
        for chart, text, units, description in series:
            body += u32(chart) + u32(text) + u32(units) + u32(description) + u32(0) + u64(0x3FF0000000000000)
            body += u8(1) + u8(1) + u8(0)
    head = 12 + 4  # magic, version, header length
    body += b"\0" * ((8 - (head + len(body)) % 8) % 8)
    body += u64(0) * 5
    store = b"".join(u64(len(r)) + r for r in records)
    return b"HOSKEL64"[::-1] + u32(1) + u32(head + len(body)) + bytes(body) + store


def hoskel_record(kind, core, time, rest=b""):
    return u32(kind) + u32(core) + u64(time) + rest


@shape("hoskel_convert/cores_of_distinct_cpus")
def hoskel_cores_of_distinct_cpus(n):
    """Every core an unknown processor of its own (a cluster each), each running once."""
    cores = [(0x41000000 | (i + 1) << 4, i) for i in range(n)]
    records = [hoskel_record(7, i, 10 + i, u64(0x1000 + i)) for i in range(n)]
    return hoskel_file(cores=cores, records=records)


@shape("hoskel_convert/pmu_slots_of_distinct_cpus")
def hoskel_pmu_slots_of_distinct_cpus(n):
    """Every core an unknown processor of its own with one PMU slot (a series each), each sampling it once."""
    cores = [(0x41000000 | (i + 1) << 4, i) for i in range(n)]
    records = [hoskel_record(1, i, 10 + i, u64(5)) for i in range(n)]
    return hoskel_file(cores=cores, slots=1, records=records)


@shape("hoskel_convert/distinct_codes_of_one_core")
def hoskel_distinct_codes_of_one_core(n):
    """One core of an unknown processor whose n PMU slots count n distinct event codes, never sampled."""
    codes = usable_values(0x100, n)
    return hoskel_file(cores=[(0x48000010, 0)], slots=n, events=lambda i: codes,
                       records=[hoskel_record(6, 0, 10, u8(0))])


@shape("hoskel_convert/distinct_codes_of_one_core_each_sampled")
def hoskel_distinct_codes_of_one_core_each_sampled(n):
    """One core of an unknown processor whose n PMU slots count n distinct event codes, all sampled once."""
    codes = usable_values(0x100, n)
    return hoskel_file(cores=[(0x48000010, 0)], slots=n, events=lambda i: codes,
                       records=[hoskel_record(1, 0, 10, u64(1) * n)])


@shape("hoskel_convert/distinct_codes_of_many_unknown_cores")
def hoskel_distinct_codes_of_many_unknown_cores(n):
    """n cores, each an unknown processor of its own whose 124 PMU slots count event codes no other core counts."""
    slots = 124
    codes = usable_values(0x100, slots * n)
    return hoskel_file(cores=[(0x40000000 + 16 * i, 0) for i in range(n)], slots=slots,
                       events=lambda i: codes[slots * i:slots * (i + 1)], records=[hoskel_record(6, 0, 10, u8(0))])


@shape("hoskel_convert/per_core_series_on_many_cores")
def hoskel_per_core_series_on_many_cores(n):
    """As many per-core custom series as cores, each core sampling one series."""
    strings = b"\0c\0"
    cores = [(0, 0)] * n
    series = [(0, 1, 1, 1)] * n
    records = [hoskel_record(4, i, 10 + i, u32(i) + u64(i)) for i in range(n)]
    return hoskel_file(strings=strings, cores=cores, charts=[(1, 1 << 3)], series=series, records=records)


@shape("hoskel_convert/series_sampled_around_many_switches")
def hoskel_series_sampled_around_many_switches(n):
    """Per-core series sampled on one core, then many switches there, then every series sampled again."""
    strings = b"\0c\0"
    series = [(0, 1, 1, 1)] * (n // 2)
    records = [hoskel_record(4, 0, 10, u32(1) + u32(i) + u64(1)) for i in range(n // 2)]
    records += [hoskel_record(3, 0, 20 + i, u32(1 + i % 2) + u8(0)) for i in range(n)]
    records += [hoskel_record(4, 0, 30 + n, u32(1) + u32(i) + u64(1000)) for i in range(n // 2)]
    return hoskel_file(strings=strings, cores=[(0, 0)], tasks=[(0, 1, 1), (0, 2, 1)], charts=[(1, 1 << 3)],
                       series=series, records=records)


@shape("hoskel_convert/series_made_on_one_core_around_switches_on_another")
def hoskel_series_made_on_one_core_around_switches_on_another(n):
    """Per-core series each sampled once on core 1, then many switches and idle toggles on core 0."""
    strings = b"\0c\0"
    series = [(0, 1, 1, 1)] * (n // 2)
    records = [hoskel_record(4, 1, 10, u32(3) + u32(i) + u64(1)) for i in range(n // 2)]
    times = usable_values(20, 2 * n)
    for i in range(n):
        records.append(hoskel_record(3, 0, times[2 * i], u32(1 + i % 2) + u8(0)))
        records.append(hoskel_record(6, 0, times[2 * i + 1], u8(i % 2)))
    return hoskel_file(strings=strings, cores=[(0, 0), (0, 0)], tasks=[(0, 1, 1), (0, 2, 1), (0, 3, 1)],
                       charts=[(1, 1 << 3)], series=series, records=records)


# --- ozq capture data files (ozq_frames.py's encoders) -------------------------

def ozq_metric_series_sampled_once_then_thread_exits(n):
    """n/4 metric series (an attribute each) each sampled once on core 0, then n threads that fork, are sampled
    once on core 1 and exit."""
    c = MetricSeries(max(n // 4, 1))
    for i in range(n):
        tid = 1000 + i
        c.fork(tid)
        # A sample names the thread, so that its exit reaches the counters; on another core, of the first series.
        c.sample(0, tid, 1)
        c.exit(tid)
    return c.capture()


def ozq_metric_series_sampled_around_many_switches(n):
    """n/2 metric series (an attribute each) each sampled once on core 0 by one thread, then n switches there
    between it and a second thread, then every series sampled again."""
    c = MetricSeries(max(n // 2, 1))
    c.fork(101)
    for i in range(n):
        c.add(14, [], 101 - i % 2)
    c.sample_every_series(0)
    return c.capture()


def ozq_metric_series_sampled_on_eight_cores_then_thread_exits(n):
    """n/4 metric series (an attribute each) each sampled once on each of cores 0 to 7, then n threads that fork,
    are sampled once on core 8 and exit, then a switch on each of cores 0 to 7."""
    cores = 8
    c = MetricSeries(max(n // 4, 1))
    for core in range(1, cores):
        c.sample_every_series(core)
    for i in range(n):
        tid = 1000 + i
        c.fork(tid)
        c.sample(0, tid, cores)
        c.exit(tid)
    # Each series' every core is used once more.
    for core in range(cores):
        c.add(14, [], 100, core)
    return c.capture()


@shape("ozq_capture/aux_records_of_many_cpus")
def ozq_aux_records_of_many_cpus(n):
    """n CPUs each with a chunk of aux data, then an AUX record of each reporting it, one after another: the
    replay has an entry per CPU, and every CPU aux data to decode."""
    c = Capture()
    for cpu in range(n):
        c.frame(spe_aux(cpu, 0, b"\0" * 64))
    for cpu in range(n):
        c.perf(perf_aux(0, 64, 0, c.tick(), cpu=cpu))
    return c.data()


SHAPES["ozq_capture/metric_series_sampled_around_many_switches"] = ozq_metric_series_sampled_around_many_switches
SHAPES["ozq_capture/metric_series_sampled_once_then_thread_exits"] = ozq_metric_series_sampled_once_then_thread_exits
SHAPES["ozq_capture/metric_series_sampled_on_eight_cores_then_thread_exits"] = \
    ozq_metric_series_sampled_on_eight_cores_then_thread_exits


@shape("hoskel_convert/tasks_switched_in_turn")
def hoskel_tasks_switched_in_turn(n):
    """Many tasks, each switched in once on one of a few cores and sampled there."""
    strings = b"\0t\0"
    tasks = [(0, i + 1, 1) for i in range(n)]
    records = []
    for i in range(n):
        records.append(hoskel_record(3, i % 4, 10 + 2 * i, u32(i + 1) + u8(0)))
        records.append(hoskel_record(7, i % 4, 11 + 2 * i, u64(0x1000 + i)))
    return hoskel_file(strings=strings, cores=[(0, 0)] * 4, tasks=tasks, records=records)


@shape("hoskel_convert/images_of_one_task")
def hoskel_images_of_one_task(n):
    """One task mapping many images of distinct paths, from the top of its space down, sampled in each."""
    strings = bytearray(b"\0")
    offsets = []
    for i in range(n):
        offsets.append(len(strings))
        strings += b"/l%d\0" % i
    top = 1 << 40
    images = [(0, 1, top - (i + 1) * 0x10000, 0x8000, 0, offsets[i]) for i in range(n)]
    records = [hoskel_record(3, 0, 5, u32(1) + u8(0))]
    records += [hoskel_record(7, 0, 10 + i, u64(top - (i + 1) * 0x10000 + 8)) for i in range(n)]
    return hoskel_file(strings=bytes(strings), cores=[(0, 0)], tasks=[(0, 1, 0)], images=images, records=records)


@shape("hoskel_convert/annotation_channels")
def hoskel_annotation_channels(n):
    """Annotations on many channels and groups of one task."""
    records = []
    for i in range(n):
        text = b"a%d" % i
        records.append(hoskel_record(5, 0, 10 + i, u64(len(text)) + u32(i) + u32(i) + u32(0) + u8(i % 4) + text))
    return hoskel_file(cores=[(0, 0)], records=records)


# --- inputs that repeat what a committed seed holds --------------------------

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def seed(target, name):
    with open(os.path.join(HERE, "corpus", target, name), "rb") as f:
        return f.read()


def split_frames(data, width):
    """Frames of a channel seed: a little-endian length of `width` bytes and that many bytes."""
    out, at = [], 0
    while at + width <= len(data):
        length = int.from_bytes(data[at:at + width], "little")
        out.append(data[at + width:at + width + length])
        at += width + length
    return out


def repeated_channel(target, name, lead, width, keep_first):
    def make(n):
        data = seed(target, name)
        head, rest = data[:lead], data[lead:]
        parts = split_frames(rest, width)
        fixed, repeated = parts[:keep_first], parts[keep_first:]
        body = fixed + repeated * n
        return head + b"".join(len(p).to_bytes(width, "little") + p for p in body)
    return make


for _target, _name, _lead, _width, _keep in (
        ("agent_frames", "start_system_wide", 1, 4, 0),
        ("agent_frames", "start_stop_progress", 1, 4, 0),
        ("agent_frames", "duplicate_and_too_many_tools", 1, 4, 0),
        ("agent_frames", "recipe_probe", 1, 4, 0),
        ("agent_frames", "process_list_terminate", 1, 4, 0),
        ("gpu_timeline_channels", "perfetto_render_stages", 1, 2, 0),
        ("gpu_timeline_channels", "perfetto_service", 1, 2, 0),
        ("gpu_timeline_channels", "tessly_records", 1, 2, 0),
        ("kovnn_consume", "network_tid4", 0, 2, 1),
        ("kovnn_consume", "network_tid8", 0, 2, 1)):
    _make = repeated_channel(_target, _name, _lead, _width, _keep)
    _make.__doc__ = "The frames of seed %s repeated n times%s." % (_name, " after its first" if _keep else "")
    SHAPES["%s/repeated_%s" % (_target, _name)] = _make


# --- jitdump: one file of records after the file header ----------------------

def jit_file(records, pid=42):
    header = u32(0x4A695444) + u32(1) + u32(40) + u32(0xB7) + u32(0) + u32(pid) + u64(0) + u64(0)
    return header + b"".join(records)


def jit_record(kind, time, payload):
    return u32(kind) + u32(16 + len(payload)) + u64(time) + payload


def jit_load(time, address, size, index, name=b"f", pid=42):
    """A load whose code is its size of bytes."""
    payload = u32(pid) + u32(pid) + u64(address) + u64(address) + u64(size) + u64(index) + name + b"\0"
    return jit_record(0, time, payload + b"\x90" * size)


def jit_debug(time, address, entries):
    body = u64(address) + u64(len(entries))
    for at, line, name in entries:
        body += u64(at) + u32(line) + u32(0) + name + b"\0"
    return jit_record(2, time, body)


def jit_move(time, old, new, size, index, pid=42):
    return jit_record(1, time, u32(pid) + u32(pid) + u64(new) + u64(old) + u64(new) + u64(size) + u64(index))


def jit_input(*files):
    return join_files(*files)


@shape("jitdump/loads_from_the_top_down")
def jit_loads_from_the_top_down(n):
    """Loads of distinct code that never overlap, each below the one before."""
    top = 1 << 40
    return jit_input(jit_file([jit_load(i + 1, top - (i + 1) * 16, 16, i) for i in range(n)]))


@shape("jitdump/loads_of_many_processes")
def jit_loads_of_many_processes(n):
    """One load per process."""
    return jit_input(jit_file([jit_load(i + 1, 0x10000, 16, i, pid=1000 + i) for i in range(n)]))


@shape("jitdump/lines_before_one_load")
def jit_lines_before_one_load(n):
    """Many line tables for one address, then its load."""
    records = [jit_debug(1 + i, 0x10000, [(0x10000, i, b"s.c")]) for i in range(n)]
    return jit_input(jit_file(records + [jit_load(n + 1, 0x10000, 16, 0)]))


@shape("jitdump/moves_in_a_chain")
def jit_moves_in_a_chain(n):
    """One load moved on and on, each move from where the last one put it."""
    records = [jit_load(1, 0x10000, 16, 0)]
    records += [jit_move(2 + i, 0x10000 + i * 16, 0x10000 + (i + 1) * 16, 16, 0) for i in range(n)]
    return jit_input(jit_file(records))


@shape("jitdump/loads_nested_in_one")
def jit_loads_nested_in_one(n):
    """One large load, then small loads inside it, each opening a generation over the last."""
    records = [jit_load(1, 0x10000, 4096, 0)]
    records += [jit_load(2 + i, 0x10000 + (i % 256) * 16, 16, 1 + i) for i in range(n)]
    return jit_input(jit_file(records))


@shape("jitdump/one_name_for_many_loads")
def jit_one_name_for_many_loads(n):
    """Loads of one code index in two files, each named by one long name."""
    name = b"n" * 4096
    records = [jit_load(i + 1, 0x10000 + i * 16, 16, 7, name=name if i < 64 else b"m") for i in range(n)]
    return jit_input(jit_file(records), jit_file(records[:64], pid=43))


# --- kernel texts ------------------------------------------------------------

@shape("kernel_texts/kallsyms_of_many_modules")
def kallsyms_of_many_modules(n):
    """Symbols of many modules, interleaved, each module's symbols spread over the address space."""
    lines = b"".join(b"%x t s%d\t[m%d]\n" % (0xffff000000000000 + i * 0x1000, i, i % (n // 4 + 1)) for i in range(n))
    return bytes([0, 7]) + lines


@shape("kernel_texts/kallsyms_of_one_long_module")
def kallsyms_of_one_long_module(n):
    """Symbols of one module whose name is long."""
    module = b"m" * 2000
    lines = b"".join(b"%x t s\t[%s]\n" % (0xffff000000000000 + i * 0x10, module) for i in range(n // 100 + 1))
    return bytes([0, 7]) + lines


@shape("kernel_texts/ftrace_format_of_many_fields")
def ftrace_format_of_many_fields(n):
    """A tracepoint format of many distinct fields, one record."""
    fields = b"".join(b"\tfield:int f%d;\toffset:%d;\tsize:4;\tsigned:1;\n" % (i, (i * 4) % 4096) for i in range(n))
    text = b"name: many\nID: 1\nformat:\n" + fields + b"\nprint fmt: \"x\"\n"
    return bytes([1]) + join_files(b"", b"", text, b"\1" * 4096)


@shape("kernel_texts/ftrace_format_of_one_field_named_many_times")
def ftrace_format_of_one_field_named_many_times(n):
    """A tracepoint format whose fields all have one name."""
    fields = b"\tfield:int f;\toffset:0;\tsize:4;\tsigned:1;\n" * n
    text = b"name: same\nID: 1\nformat:\n" + fields + b"\nprint fmt: \"x\"\n"
    return bytes([1]) + join_files(b"", b"", text, b"\1" * 64)


@shape("kernel_texts/maps_lines_of_one_long_path")
def maps_lines_of_one_long_path(n):
    """Lines of a maps text naming one long path."""
    path = b"/" + b"p" * 3000
    line = b"00400000-00452000 r-xp 00000000 08:02 173521 %s\n" % path
    return bytes([2]) + line * (n // 30 + 1)


@shape("kernel_texts/maps_lines")
def maps_lines(n):
    """Many short lines of a maps text."""
    return bytes([2]) + b"".join(b"%x-%x r-xp 0 08:02 1 /l%d\n" % (i * 0x1000, i * 0x1000 + 0x1000, i) for i in range(n))


# --- spe records ---------------------------------------------------------------

@shape("spe_records/aux_of_many_samples")
def spe_aux_of_many_samples(n):
    """The three samples of a seed's aux bytes, repeated."""
    data = seed("spe_records", "aux_three_samples")
    return data[:1] + data[1:] * n


@shape("spe_records/stored_records_repeated")
def spe_stored_records_repeated(n):
    """A stored record repeated."""
    return seed("spe_records", "stored_record") * n


# --- qerb ----------------------------------------------------------------------

@shape("qerb_read/records_repeated")
def qerb_records_repeated(n):
    """The raw seed's records after its header, repeated (the reader keeps the first 64 Ki)."""
    data = seed("qerb_read", "raw")
    return data[:32] + data[32:] * n


# --- image metadata: the documents beside functions.bin ------------------------

@shape("image_metadata/inlines_nested")
def image_metadata_inlines_nested(n):
    """inlines.xml with elements nested n deep."""
    text = b'<inlines version="1">' + b'<inline uid="1" name="a">' * n + b"</inline>" * n + b"</inlines>"
    base = seed("image_metadata", "records_overlapping_one_of_many_regions")
    files = split_files_of(base)
    return join_files(files[0], files[1], text, files[3], files[4])


@shape("image_metadata/inlines_of_one_uid")
def image_metadata_inlines_of_one_uid(n):
    """inlines.xml naming one uid many times."""
    text = b'<inlines version="1">' + b'<inline uid="1" name="a"/>' * n + b"</inlines>"
    files = split_files_of(seed("image_metadata", "records_overlapping_one_of_many_regions"))
    return join_files(files[0], files[1], text, files[3], files[4])


@shape("image_metadata/sources_of_one_long_path")
def image_metadata_sources_of_one_long_path(n):
    """sources.xml whose root path is long and whose sources are many."""
    text = (b'<sources version="1" path="/%s" modified="0">' % (b"p" * 4096) +
            b"".join(b'<source path="/s" uid="%d"/>' % (i + 1) for i in range(n)) + b"</sources>")
    files = split_files_of(seed("image_metadata", "records_overlapping_one_of_many_regions"))
    return join_files(files[0], files[1], files[2], text, files[4])


def split_files_of(data):
    files, at = [], 0
    while at + 4 <= len(data):
        (length,) = struct.unpack_from("<I", data, at)
        files.append(data[at + 4:at + 4 + length])
        at += 4 + length
    while len(files) < 5:
        files.append(b"")
    return files


# --- analysis databases: index.db entries over a committed data.db -------------

# The database's packed integers, written as the one-bucket inputs write them.
from one_bucket_inputs import entry  # noqa: E402


def database(index_entries, data_name="overlapping_blocks"):
    files = split_files_of(seed("analysis_db", data_name))
    return join_files(files[0][:24] + index_entries, files[1])


@shape("analysis_db/overlapping_entries_of_one_stream")
def analysis_db_overlapping_entries_of_one_stream(n):
    """One stream whose L0 entries all overlap, each naming the one L1 block."""
    body = entry(1, 0, 5, 0, 2) + entry(1, 2, 0, 1, 3)
    body += b"".join(entry(2, 3, 0, i, 1 << 19, i, 0, 4) for i in range(n))
    return database(body)


@shape("analysis_db/streams_of_one_directory")
def analysis_db_streams_of_one_directory(n):
    """Many streams under one directory, each with one L0 entry."""
    body = entry(1, 0, 5, 0, 2)
    body += b"".join(entry(1, 2, i, 1, 3 + i) for i in range(n))
    body += b"".join(entry(2, 3 + i, 0, 0, 0, 0, 0, 4) for i in range(n))
    return database(body)


@shape("analysis_db/keyed_records_of_one_owner")
def analysis_db_keyed_records_of_one_owner(n):
    """Keyed records of one owner and of many owners."""
    body = entry(1, 0, 5, 0, 2)
    body += b"".join(entry(3, 2, i, 0, 4) for i in range(n // 2))
    body += b"".join(entry(3, 10 + i, 1, 0, 4) for i in range(n // 2))
    return database(body)


def main(argv):
    if len(argv) == 2 and argv[1] == "--list":
        for name, function in sorted(SHAPES.items()):
            print("%-48s %s" % (name, (function.__doc__ or "").strip().splitlines()[0]))
        return 0
    if len(argv) != 4 or argv[1] not in SHAPES:
        sys.exit(__doc__)
    data = SHAPES[argv[1]](int(argv[2]))
    with open(argv[3], "wb") as out:
        out.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
