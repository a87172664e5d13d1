#!/usr/bin/env python3
"""Writes the elf_image target's inputs whose symbols cost through their names:
  fuzz/symbol_name_images.py <output folder>
Each is a small x86-64 shared object written byte by byte (no tool would emit
these tables): a .text of one-byte functions and a symbol table and dynamic
symbol table whose symbols name strings of their string tables.

In the first four the symbols after the first lie inside it, so the image
holds one function: what they cost is what reading and demangling their
names costs.
- many symbols naming one long name, in one table or in both;
- a Rust name whose back-reference points into its own digits, after which
  each tuple names the one before twice;
- Rust names of long Punycode identifiers, whose decoding moves the square
  of their length.

In the others every symbol is a function (or an alias) whose record is
written with its names, so what they cost is what is written per symbol:
- functions at distinct addresses naming one long name, plain or mangled;
- aliases at one address naming one long name;
- functions naming the tails of one long string, each a name of its own.
"""
import os
import struct
import sys

TEXT_ADDRESS = 0x1000


def usable(value):
    """Whether a field of this value may be written: its low byte is not
    'G', so that no field followed by a digit byte reads as the letter G and
    a digit, the form of the project's own words, which the corpus should
    not spell by chance."""
    return value & 0xFF != ord("G")


def usable_values(first, count, step=1):
    """The first `count` usable values from `first` on, `step` apart."""
    values = []
    value = first
    while len(values) < count:
        if usable(value):
            values.append(value)
        value += step
    return values


def base62(value):
    if value == 0:
        return "_"
    digits = ""
    rest = value - 1
    alphabet = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
    while True:
        digits = alphabet[rest % 62] + digits
        if rest < 62:
            break
        rest //= 62
    return digits + "_"


def rust_back_reference_into_its_digits(steps):
    """_R + a path whose generic arguments start with a tuple holding a
    back-reference at position 10 to position 11, its own first digit 'a'
    (the type i8); then tuples each naming the one before twice."""
    body = "INvC2ab1fT"  # 10 characters: the 'B' lands at 10
    assert len(body) == 10
    body += "B" + base62(11)  # 11 is "a_": 'a' at position 11
    body += "E"
    previous = len("INvC2ab1f")
    for _ in range(steps):
        here = len(body)
        body += "TB" + base62(previous) + "B" + base62(previous) + "E"
        previous = here
    return "_R" + body + "E"


def symbol(name_offset, address, size):
    STB_GLOBAL, STT_FUNC = 1, 2
    return struct.pack("<IBBHQQ", name_offset, (STB_GLOBAL << 4) | STT_FUNC, 0, 1, address, size)


def string_table(names):
    """The table and each name's offset; equal names share one string."""
    data = b"\0"
    offsets = {}
    for name in names:
        if name not in offsets:
            offsets[name] = len(data)
            data += name + b"\0"
    return data, offsets


def image(static_names, dynamic_names, separate=False, one_address=False, static_strings=None):
    """A shared object whose symbols name, in order, `static_names` (.symtab)
    and `dynamic_names` (.dynsym). Symbol k of each table lies at the k-th
    usable address of .text; the first of .symtab covers all of .text,
    unless the functions are
    `separate`: then each is one byte of its own. With `one_address` every
    symbol is a one-byte function at the start of .text. With
    `static_strings` the .symtab's names are offsets into those strings."""
    count = max(len(static_names), len(dynamic_names), 1)
    addresses = usable_values(TEXT_ADDRESS, count)
    text = b"\xc3" * (addresses[-1] + 1 - TEXT_ADDRESS)
    tables = []
    for names in (static_names, dynamic_names):
        if static_strings is not None and names is static_names:
            strings, offsets = static_strings, {offset: offset for offset in names}
        else:
            strings, offsets = string_table(names)
        entries = b"\0" * 24
        for k, name in enumerate(names):
            address = TEXT_ADDRESS if one_address else addresses[k]
            size = len(text) if k == 0 and not (separate or one_address) else 1
            entries += symbol(offsets[name], address, size)
        tables.append((entries, strings))
    section_names = [b"", b".text", b".symtab", b".strtab", b".dynsym", b".dynstr", b".shstrtab"]
    shstrtab, name_at = string_table(section_names)
    contents = [text, tables[0][0], tables[0][1], tables[1][0], tables[1][1], shstrtab]
    offset = 64
    placed = []
    for body in contents:
        offset = (offset + 7) & ~7
        placed.append(offset)
        offset += len(body)
    section_headers_at = (offset + 7) & ~7
    SHT_PROGBITS, SHT_SYMTAB, SHT_STRTAB, SHT_DYNSYM = 1, 2, 3, 11
    SHF_ALLOC, SHF_EXECINSTR = 2, 4
    headers = [b"\0" * 64]
    # name, type, flags, address, offset, size, link, info, align, entry size
    layout = [
        (b".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, TEXT_ADDRESS, 0, 0, 16, 0),
        (b".symtab", SHT_SYMTAB, 0, 0, 3, 1, 8, 24),
        (b".strtab", SHT_STRTAB, 0, 0, 0, 0, 1, 0),
        (b".dynsym", SHT_DYNSYM, SHF_ALLOC, 0, 5, 1, 8, 24),
        (b".dynstr", SHT_STRTAB, SHF_ALLOC, 0, 0, 0, 1, 0),
        (b".shstrtab", SHT_STRTAB, 0, 0, 0, 0, 1, 0),
    ]
    for (name, kind, flags, address, link, info, align, entry), at, body in zip(layout, placed, contents):
        headers.append(struct.pack("<IIQQQQIIQQ", name_at[name], kind, flags, address, at, len(body), link, info,
                                   align, entry))
    ET_DYN, EM_X86_64 = 3, 62
    header = b"\x7fELF" + bytes([2, 1, 1, 0]) + b"\0" * 8
    header += struct.pack("<HHIQQQIHHHHHH", ET_DYN, EM_X86_64, 1, TEXT_ADDRESS, 0, section_headers_at, 0, 64, 56, 0,
                          64, len(headers), len(headers) - 1)
    data = bytearray(header)
    for at, body in zip(placed, contents):
        data += b"\0" * (at - len(data)) + body
    data += b"\0" * (section_headers_at - len(data))
    for entry in headers:
        data += entry
    return bytes(data)


def seed(image_bytes):
    """The elf_image target's input: an options byte, then the image and an
    empty debug file, each after its 32-bit length."""
    return bytes([0]) + struct.pack("<I", len(image_bytes)) + image_bytes + struct.pack("<I", 0)


def itanium_of_length(length):
    """A name of about `length` bytes that prints as long as it is: one
    identifier, within the limit one name may print."""
    digits = len(str(length))
    ident = length - 2 - digits
    return ("_Z%d" % ident + "a" * ident).encode()


def punycode_name(length, index):
    """A Rust function name whose crate is a Punycode identifier of `length`
    digits 'a' (one code point each), distinct by `index`."""
    ident = "a" * (length - 6) + "%06d" % index
    return ("_RNvCu%d_%s4main" % (length, ident)).encode()


def inputs():
    one_long = itanium_of_length(200 * 1024)
    shared = itanium_of_length(100 * 1024)
    rust = rust_back_reference_into_its_digits(25).encode()
    assert len(rust) < 256
    # About 1.2 MB each: a 200 KB name and 25 bytes (a symbol and its
    # function's byte) per symbol.
    plain = b"f" * (200 * 1024)
    symbols = 40000
    # One 600 KB string, named from every 25th byte on.
    tails = b"\0" + b"t" * (600 * 1024) + b"\0"
    return {
        "symbols_naming_one_long_name": image([one_long] * 25000, []),
        "symbols_naming_one_long_name_in_both_tables": image([shared] * 10000, [shared] * 10000),
        "rust_back_reference_into_its_own_digits": image([b"_start", rust], [rust]),
        "rust_punycode_identifiers_decoded_quadratically":
            image([b"_start"] + [punycode_name(65000, k) for k in range(80)], []),
        "functions_naming_one_plain_name": image([plain] * symbols, [], separate=True),
        "functions_naming_one_mangled_name": image([one_long] * symbols, [], separate=True),
        "aliases_naming_one_long_name": image([plain] * symbols, [], one_address=True),
        "functions_naming_tails_of_one_long_string":
            image(usable_values(1, 24000, 25), [], separate=True, static_strings=tails),
    }


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    os.makedirs(argv[1], exist_ok=True)
    made = inputs()
    for name, image_bytes in made.items():
        with open(os.path.join(argv[1], name), "wb") as out:
            out.write(seed(image_bytes))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
