#!/usr/bin/python3
"""Inputs of one shape at a size parameter n, for the readers where one record
names, extends or inherits what other records hold:

    growing_shape_inputs.py <shape> <n> <output file>

Run at growing n through ../shared/tools/check_growth.py (for example
'fuzz/growing_shape_inputs.py cam_track_chain {n} {out}' at 4000 16000 64000),
the cost of each grows with its bytes; the committed corpus files of the same
names are the shape at the n given below.

report_load:
  cam_track_chain (16000)                     n tracks, each the child of the one before
  cam_tracks_naming_a_missing_parent (32000)  n/2 top-level tracks, then n/2 naming a missing parent
  cam_tracks_of_one_uid                       n tracks of one uid, each naming that uid as parent
  symbol_records_naming_one_image_of_a_long_name (8000)
                                              one image named by 10 n bytes, n symbol records naming it
metadata_documents (events.xml):
  spe_chain_whose_parents_sort_after_their_children (4000)
                                              n descriptions, each extending the one before, whose
                                              id sorts after its own
  spe_descriptions_extending_one_large_parent (4000)
                                              one description of n/8 data sources, n extending it
                                              with one of their own
ozq_capture:
  threads_named_after_a_long_executable_base_name (8000)
                                              a process whose executable's base name has 10 n bytes,
                                              then n threads named by its last 15
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from one_bucket_inputs import entry, files_of, packed  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOP_LEVEL = 0xFFFFFFFF


def seed(target, name, skip):
    return files_of(open(os.path.join(HERE, "corpus", target, name), "rb").read(), skip)


def text(data):
    return packed(len(data)) + data


def u32(value):
    # The one-byte -1 stands for all 32 bits set, as the reader takes it.
    return bytes([0x7F]) if value == TOP_LEVEL else packed(value)


def report(kind, owner, hierarchy, records, files):
    """A report_load input: byte 0 the report kind, then index.db, data.db and warnings.xml."""
    data, index = b"", files[0][:24] + hierarchy
    for token, payload in records:
        index += entry(3, owner, token, len(data), len(payload))
        data += payload
    return bytes([kind]) + b"".join(struct.pack("<I", len(f)) + f for f in [index, data, files[2]])


def cam(tracks):
    files = seed("report_load", "records_naming_one_view_of_a_cam_report", 1)
    view = packed(0) + packed(0) + text(b"v") + packed(-1)
    records = [(0, view)] + [(2, u32(uid) + u32(parent) + text(b"")) for uid, parent in tracks]
    # The CAM directory (key 2) under the root, one stream (id 3) in it.
    return report(2, 3, entry(1, 0, 2, 0, 2) + entry(1, 2, 0, 1, 3), records, files)


def samples(records):
    files = seed("report_load", "records_naming_one_kernel_symbol", 1)
    # The samples directory (key 0, id 2) under the root.
    return report(0, 2, entry(1, 0, 0, 0, 2), records, files)


def events_xml(parts):
    return bytes([2]) + ("<events>" + "".join(parts) + "</events>").encode()


def shape_input(shape, n):
    if shape == "cam_track_chain":
        return cam([(uid, TOP_LEVEL if uid == 1 else uid - 1) for uid in range(1, n + 1)])
    if shape == "cam_tracks_naming_a_missing_parent":
        return cam([(uid, TOP_LEVEL) for uid in range(1, n // 2)] + [(uid, 0x7FFFFFF0) for uid in range(n // 2, n + 1)])
    if shape == "cam_tracks_of_one_uid":
        return cam([(7, TOP_LEVEL if i == 0 else 7) for i in range(n)])
    if shape == "symbol_records_naming_one_image_of_a_long_name":
        image = (7, packed(3) + text(b"i" * (10 * n)) + text(b"") + packed(0))
        symbols = [(2, packed(i) + packed(0) + packed(3) + packed(0) + packed(0)) for i in range(1, n + 1)]
        return samples([image] + symbols)
    if shape == "spe_chain_whose_parents_sort_after_their_children":
        return events_xml('<spe id="d%07d"%s name="n"><address index="%d" name="a"/></spe>' %
                          (n - d, "" if d == 0 else ' extends="d%07d"' % (n - d + 1), d % 256) for d in range(n))
    if shape == "spe_descriptions_extending_one_large_parent":
        parent = '<spe id="p" name="p">' + "".join(
            '<data-source index="%d" name="source %d" description="a description of it"/>' % (i, i)
            for i in range(n // 8)) + "</spe>"
        return events_xml([parent] + ['<spe id="c%d" extends="p" name="c"><data-source index="%d" name="x"/></spe>' %
                                      (c, c % 65536) for c in range(n)])
    if shape == "threads_named_after_a_long_executable_base_name":
        data = open(os.path.join(HERE, "corpus", "ozq_capture", "forks_of_a_process_with_many_mappings"), "rb").read()
        frames, at = [], 0
        while at < len(data):
            (size,) = struct.unpack_from("<I", data, at)
            frames.append(data[at + 4:at + 4 + size])
            at += 4 + size
        # A proc frame of device 0: comm records (tag 5: pid, tid, ppid, image, name).
        proc = bytearray([0x0B]) + packed(0)
        proc += packed(5) + packed(100) + packed(100) + packed(1) + b"/opt/" + b"a" * (10 * n) + b"\0" + b"a" * 15 + b"\0"
        for i in range(n):
            proc += packed(5) + packed(100) + packed(1000 + i) + packed(1) + b"\0" + b"a" * 15 + b"\0"
        # The seed's summary and attribute frames, then the names.
        return b"".join(struct.pack("<I", len(f)) + f for f in frames[:2] + [bytes(proc)])
    sys.exit("growing_shape_inputs.py: no shape " + shape)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    with open(sys.argv[3], "wb") as out:
        out.write(shape_input(sys.argv[1], int(sys.argv[2])))


if __name__ == "__main__":
    main()
