#!/usr/bin/python3
"""Inputs whose ids all fall into one bucket of a standard table hashed without
a seed, for the targets that read databases and their documents:

    one_bucket_inputs.py <target> <folder>

The C++ library hashes an integer to itself and grows a table through a fixed
list of prime bucket counts; ids that are multiples of the count a table of n
elements ends with share bucket 0, and every insert and look-up walks that one
chain. The counts below are libstdc++'s for n insertions (a table's count for
40,000 elements is 42,043, for 80,000 it is 85,229); a table hashed with the
process's seed spreads the same ids.

analysis_db and report_load: index.db with the directories under the root,
the streams of one directory, or the owners of keyed records so chosen
(data.db and the rest taken from the target's committed seeds).
metadata_documents: virtual-machines.xml's machines, applications.xml's
threads of one process and kernel-symbols.xml's machines.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# (elements, the bucket count libstdc++ grows a table of that many to), as
# gcc 12's libstdc++ (Debian 12) grows it; the C++ side computes its own.
MANY = (80000, 85229)
FEWER = (40000, 42043)


def packed(value):
    """Signed base-128, as the database's packed integers."""
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40):
            out.append(byte)
            return bytes(out)
        out.append(byte | 0x80)


def entry(*values):
    return b"".join(packed(v) for v in values)


def one_bucket(count, buckets, first=1):
    return [(first + i) * buckets for i in range(count)]


def files_of(seed, skip):
    """The length-prefixed files of a committed seed, after `skip` leading bytes."""
    files, at = [], skip
    while at < len(seed):
        (size,) = struct.unpack_from("<I", seed, at)
        files.append(seed[at + 4:at + 4 + size])
        at += 4 + size
    return files


def joined(first, files):
    return first + b"".join(struct.pack("<I", len(f)) + f for f in files)


def index_shapes(header):
    count, buckets = MANY
    ids = one_bucket(count, buckets)
    # Hierarchy entries: tag 1, parent, key, kind (0 directory, 1 stream), id.
    directories = header + b"".join(entry(1, 0, i, 0, i) for i in ids)
    streams = header + entry(1, 0, 5, 0, 2) + b"".join(entry(1, 2, i, 1, i) for i in ids)
    # Keyed records: tag 3, owner, key, offset, size.
    owners = header + b"".join(entry(3, i, 1, 0, 1) for i in ids)
    return {"directories": directories, "streams": streams, "keyed_record_owners": owners}


def database_target(target, folder, seed_name, skip):
    seed = open(os.path.join(HERE, "corpus", target, seed_name), "rb").read()
    first = seed[:skip]
    files = files_of(seed, skip)
    header = files[0][:24]
    for name, index in index_shapes(header).items():
        with open(os.path.join(folder, "one_bucket_" + name), "wb") as out:
            out.write(joined(first, [index] + files[1:]))


# The document kinds of metadata_documents_fuzz.cpp, by their place in its list.
KERNEL_SYMBOLS, VIRTUAL_MACHINES, APPLICATIONS = 8, 9, 10


def metadata_documents(folder):
    count, buckets = FEWER
    documents = {
        "virtual_machines": (VIRTUAL_MACHINES, "<virtual-machines>" +
                             "".join('<vm uid="%d"/>' % i for i in one_bucket(count, buckets)) + "</virtual-machines>"),
        "application_threads": (APPLICATIONS, '<applications><process uid="1" pid="1">' +
                                "".join('<thread uid="%d"/>' % i for i in one_bucket(count, buckets)) +
                                "</process></applications>"),
        "kernel_symbol_machines": (KERNEL_SYMBOLS, '<kallsyms version="1">' +
                                   "".join('<vm id="%d"/>' % i for i in one_bucket(count, buckets)) + "</kallsyms>"),
    }
    for name, (kind, text) in documents.items():
        with open(os.path.join(folder, "one_bucket_" + name), "wb") as out:
            out.write(bytes([kind]) + text.encode())


def main():
    target, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    if target == "analysis_db":
        database_target(target, folder, "directory_chain", 0)
    elif target == "report_load":
        database_target(target, folder, "records_naming_one_kernel_symbol", 1)
    elif target == "metadata_documents":
        metadata_documents(folder)
    else:
        sys.exit("one_bucket_inputs.py: no inputs for " + target)


if __name__ == "__main__":
    main()
