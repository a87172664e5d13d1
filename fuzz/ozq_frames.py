"""Encoders of an ozq capture's data file, for the inputs of ozq_capture and
decode_frames: the stream of frames, each a 32-bit little-endian length and
its bytes (type byte first), the packed integers and texts of their records,
and the perf ring-buffer records of perf_data frames, every 64-bit word of
which is one packed integer.

The head of every input is the summary and attribute frames of the committed
seed forks_of_a_process_with_many_mappings: eight cores, one cpu-clock
attribute of key 1 sampling IP, TID, TIME, CALLCHAIN and CPU with its sample
id after every other record (TID, TIME, CPU), ids 17498 to 17505.
"""

import os
import struct

from one_bucket_inputs import packed

HERE = os.path.dirname(os.path.abspath(__file__))

SEED = "forks_of_a_process_with_many_mappings"
# A time of the seed's own records, on the perf clock.
T0 = 0x5458A79ECEF
ATTRIBUTE_ID = 17498


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def u64(v):
    return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


def word(v):
    """A 64-bit word as the daemon stores it: one packed integer of its signed value."""
    v &= 0xFFFFFFFFFFFFFFFF
    return packed(v - (1 << 64) if v >> 63 else v)


def frame(body):
    return u32(len(body)) + body


def frames_of(data):
    out, at = [], 0
    while at + 4 <= len(data):
        (size,) = struct.unpack_from("<I", data, at)
        out.append(data[at + 4:at + 4 + size])
        at += 4 + size
    return out


def seed_frames():
    """The seed's summary frame (its smessage and cores) and attribute frame, unframed."""
    with open(os.path.join(HERE, "corpus", "ozq_capture", SEED), "rb") as f:
        return frames_of(f.read())[:2]


def head():
    """The seed's summary and attribute frames, framed."""
    return b"".join(frame(f) for f in seed_frames())


# A perf record's size is 16 bits wide: the longest name one holds.
LONGEST_PERF_NAME = 65535 - 8 * 16


def text(data):
    """A NUL-terminated text."""
    return data + b"\0"


def string(data):
    """A packed string: its length, then its bytes."""
    return packed(len(data)) + data


# --- frames ------------------------------------------------------------------

def proc(records, device=0):
    return frame(bytes([11]) + packed(device) + records)


def perf_data(records, device=0):
    return frame(bytes([12]) + packed(device) + u32(len(records)) + records)


def spe_aux(device, offset, data):
    """A chunk of a CPU's aux data at its offset in the CPU's aux stream."""
    return frame(bytes([14]) + packed(device) + packed(offset) + packed(len(data)) + data)


PERF_DATA_OVERHEAD = 4 + 1 + 1 + 4
PROC_OVERHEAD = 4 + 1 + 1


# --- proc records ------------------------------------------------------------

def comm(pid, tid, ppid, image, name):
    """A comm record (tag 5) of a capture of protocol 965, which carries the ppid."""
    return packed(5) + packed(pid) + packed(tid) + packed(ppid) + text(image) + text(name)


def memmap(pid, tid, maps):
    return packed(4) + packed(pid) + packed(tid) + text(maps)


# --- perf ring-buffer records ------------------------------------------------

def string_words(data):
    """Bytes as perf packs a string: NUL-padded to a whole number of words, at least one NUL."""
    data = data + b"\0" * (8 - len(data) % 8)
    return [struct.unpack_from("<Q", data, at)[0] for at in range(0, len(data), 8)]


def pid_tid(pid, tid):
    return (pid & 0xFFFFFFFF) | (tid & 0xFFFFFFFF) << 32


def trailer(pid, tid, time, cpu=0):
    """The sample id after a non-sample record: TID, TIME, CPU."""
    return [pid_tid(pid, tid), time, cpu]


def record(kind, words, misc=0):
    size = 8 * (1 + len(words))
    if kind >= 0x8000:
        header = kind | (size >> 16 & 0xFFFF) << 32 | (size & 0xFFFF) << 48
    else:
        header = kind | misc << 32 | size << 48
    return b"".join(word(w) for w in [header] + list(words))


def perf_comm(pid, tid, name, time, cpu=0):
    return record(3, [pid_tid(pid, tid)] + string_words(name) + trailer(pid, tid, time, cpu))


def perf_fork(pid, ppid, tid, ptid, time, kind=7, cpu=0):
    return record(kind, [pid_tid(pid, ppid), pid_tid(tid, ptid), time] + trailer(pid, tid, time, cpu))


def perf_exit(pid, tid, time, cpu=0):
    """The exit of thread tid of process pid (its parent named as itself)."""
    return perf_fork(pid, pid, tid, tid, time, 4, cpu)


def perf_mmap(pid, tid, start, length, offset, name, time):
    return record(1, [pid_tid(pid, tid), start, length, offset] + string_words(name) + trailer(pid, tid, time))


def perf_mmap2(pid, tid, start, length, offset, name, time, build_id=None, cpu=0):
    if build_id is None:
        middle, misc = [0, 0, 0], 0
    else:
        raw = bytes([len(build_id), 0, 0, 0]) + build_id.ljust(20, b"\0")
        middle, misc = [struct.unpack_from("<Q", raw, at)[0] for at in (0, 8, 16)], 1 << 14
    return record(10, [pid_tid(pid, tid), start, length, offset] + middle + [5 | 2 << 32] + string_words(name) +
                  trailer(pid, tid, time, cpu), misc)


def perf_sample(pid, tid, time, cpu=0, ip=0x400000, callchain=()):
    """IP, TID, TIME, CPU, CALLCHAIN, in perf's order of the attribute's fields."""
    return record(9, [ip, pid_tid(pid, tid), time, cpu, len(callchain)] + list(callchain))


def perf_lost(count, time, pid=1, tid=1, kind=2, cpu=0):
    words = [ATTRIBUTE_ID, count] if kind == 2 else [count]
    return record(kind, words + trailer(pid, tid, time, cpu))


def perf_switch(pid, tid, time, other_pid=None, other_tid=None, misc=0, cpu=0):
    if other_pid is None:
        return record(14, trailer(pid, tid, time, cpu), misc)
    return record(15, [pid_tid(other_pid, other_tid)] + trailer(pid, tid, time, cpu), misc)


# A switch record's misc bit for the switch out of the trailer's thread.
SWITCH_OUT = 1 << 13


def perf_aux(offset, size, flags, time, pid=1, tid=1, cpu=0):
    return record(11, [offset, size, flags] + trailer(pid, tid, time, cpu))


def perf_itrace_start(pid, tid, time, cpu=0):
    return record(12, [pid_tid(pid, tid)] + trailer(pid, tid, time, cpu))


def perf_throttle(time, kind=5, cpu=0):
    return record(kind, [time, ATTRIBUTE_ID, ATTRIBUTE_ID] + trailer(1, 1, time, cpu))


def perf_kallsyms(data):
    """The daemon's kallsyms text record (0x8001): a raw block, its u32 size then its bytes."""
    raw = u32(len(data)) + data
    raw += b"\0" * ((8 - len(raw) % 8) % 8)
    return record(0x8001, [struct.unpack_from("<Q", raw, at)[0] for at in range(0, len(raw), 8)])


def fill_perf(size, make, first_head=b"", tail=b""):
    """head + one perf_data frame of as many make(i) records as fit in size bytes (the first after
    first_head's records), + tail frames."""
    base = head()
    room = size - len(base) - PERF_DATA_OVERHEAD - len(tail)
    body = bytearray(first_head)
    i = 0
    while True:
        one = make(i)
        if len(body) + len(one) > room:
            break
        body += one
        i += 1
    return base + perf_data(bytes(body)) + tail


def fill_proc(size, make, first=b"", base=None):
    """head (or base) + one proc frame of as many make(i) records as fit (after `first`)."""
    base = head() if base is None else base
    room = size - len(base) - PROC_OVERHEAD
    body = bytearray(first)
    i = 0
    while True:
        one = make(i)
        if len(body) + len(one) > room:
            break
        body += one
        i += 1
    return base + proc(bytes(body))


def fill_frames(size, make):
    """head + as many frames make(i) as fit."""
    out = bytearray(head())
    i = 0
    while True:
        one = make(i)
        if len(out) + len(one) > size:
            break
        out += one
        i += 1
    return bytes(out)


# --- captures of several record kinds -----------------------------------------

class Capture:
    """A data file written record by record after a head (the seed's summary and attribute frames unless another
    is given). Perf records join one perf_data frame while they come from one device, proc records one proc frame;
    other frames go in whole. tick() moves the time on, a microsecond unless told otherwise."""

    def __init__(self, base=None, time=T0):
        self.out = bytearray(head() if base is None else base)
        self.time = time
        self._kind = None
        self._device = 0
        self._body = bytearray()

    def tick(self, step=1000):
        self.time += step
        return self.time

    def perf(self, record, device=0):
        self._join("perf", device)
        self._body += record

    def proc(self, record):
        self._join("proc", 0)
        self._body += record

    def frame(self, framed):
        self._close()
        self.out += framed

    def data(self):
        self._close()
        return bytes(self.out)

    def _join(self, kind, device):
        if self._kind != kind or self._device != device:
            self._close()
            self._kind, self._device = kind, device

    def _close(self):
        if self._kind == "perf":
            self.out += perf_data(bytes(self._body), self._device)
        elif self._kind == "proc":
            self.out += proc(bytes(self._body), self._device)
        self._kind, self._body = None, bytearray()


class MetricSeries:
    """A capture of `series` metric series (an attribute each, ids from first_id) of thread 100 on core 0, the
    thread forked and every series sampled once there: perf holds those records, and more are added after.
    Without metric events the attributes are plain cpu-clock attributes, each its own series of samples."""

    first_id = 30000

    def __init__(self, series, metric_events=True):
        self.series = series

        def pea(key):
            # Software, IDENTIFIER | IP | TID | TIME | CALLCHAIN | CPU, sample id after every record.
            body = u64(0) + u64(500000) + u64(0xA7 | 0x10000) + u64(0x14) + u64(0x61943303)
            return packed(1) + u32(1) + u32(64) + body.ljust(56, b"\0") + packed(key)

        records = bytearray()
        for k in range(series):
            records += pea(3 + k)
            records += packed(2) + packed(1) + packed(self.first_id + k) + packed(3 + k)
            if metric_events:
                records += packed(13) + packed(3 + k) + packed(0x11) + packed(3 + k) + packed(1)
        self.proc = bytes(records)
        self.time = T0
        self.perf = bytearray()
        self.perf += record(7, [pid_tid(100, 1), pid_tid(100, 1), self.time] + self.trailer(100, 100))
        self.sample_every_series(0)

    def trailer(self, pid, tid, cpu=0):
        return [pid_tid(pid, tid), self.time, cpu, self.first_id]

    def tick(self):
        self.time += 1000

    def sample(self, key, tid, cpu):
        """Series `key` sampled on `cpu` by thread `tid` of process 100."""
        self.tick()
        self.perf += record(9, [self.first_id + key, 0x400000, pid_tid(100, tid), self.time, cpu, 0])

    def sample_every_series(self, cpu):
        for k in range(self.series):
            self.sample(k, 100, cpu)

    def add(self, kind, words, tid, cpu=0, misc=0):
        """A record of thread `tid` of process 100 on `cpu`, at the next time, with its sample id after it."""
        self.tick()
        self.perf += record(kind, list(words) + self.trailer(100, tid, cpu), misc)

    def fork(self, tid):
        self.add(7, [pid_tid(100, 100), pid_tid(tid, 100), self.time + 1000], tid)

    def exit(self, tid):
        self.add(4, [pid_tid(100, 100), pid_tid(tid, 100), self.time + 1000], tid)

    def capture(self):
        return frame(seed_frames()[0]) + proc(self.proc) + perf_data(bytes(self.perf))
