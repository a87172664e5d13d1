"""frame_sections: a byte of options, then one .debug_frame section (option
0: ELF64, little-endian, in the image) of CIEs and FDEs, or with option 1 an
.eh_frame section. Through the frame screen, LLVM's frame reader and every
FDE's unwind rows."""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from field_rows import fill_pair, in_order, ordered, pair, rows  # noqa: E402

IDS = ("distinct", "equal", "previous")
SIZES = ("distinct", "equal", "long")


def uleb(v):
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        out.append(b | (0x80 if v else 0))
        if not v:
            return bytes(out)


def entry(body):
    return struct.pack("<I", len(body)) + body


def cie(instructions=b"", augmentation=b"", code_align=1, data_align=0x78, ra=30):
    """Version 1, its return-address register one byte; data alignment -8."""
    return entry(struct.pack("<I", 0xFFFFFFFF) + bytes([1]) + augmentation + b"\0" + uleb(code_align) +
                 bytes([data_align]) + bytes([ra]) + instructions)


def fde(cie_at, start, length, instructions=b""):
    return entry(struct.pack("<IQQ", cie_at, start, length) + instructions)


def section(size, parts):
    """Options byte 0, then the section: as many parts(at) as fit, each given its offset."""
    out = bytearray(b"\0")
    i = 0
    while True:
        one = parts(i, len(out) - 1)
        if len(out) + len(one) > size:
            return bytes(out)
        out += one
        i += 1


def pad(body):
    return body + b"\0" * ((-len(body)) % 8)  # DW_CFA_nop


@rows("frame_sections", "FDE", "CIE pointer", IDS)
def _(size, form):
    first = cie(b"\x0c\x1f\x00")

    def part(i, at):
        if form == "equal":
            return (first if i == 0 else b"") + fde(0, 0x1000 + 16 * i, 16) if i == 0 else fde(0, 0x1000 + 16 * i, 16)
        # distinct and previous: a CIE, then an FDE naming it (previous) or the CIE of the pair before.
        own = cie(b"\x0c\x1f\x00")
        target = at if form == "distinct" or i == 0 else at - len(own) - 24
        return own + fde(target, 0x1000 + 16 * i, 16)
    return section(size, part)


@rows("frame_sections", "FDE", "initial location", IDS)
def _(size, form):
    return section(size, lambda i, at: cie(b"\x0c\x1f\x00") if i == 0 else fde(0, {
        "distinct": 0x1000 + 16 * i, "equal": 0x1000, "previous": 0x1000 + 8 * i}[form], 16))


@rows("frame_sections", "FDE", "address range", SIZES)
def _(size, form):
    return section(size, lambda i, at: cie(b"\x0c\x1f\x00") if i == 0 else fde(0, 0x1000 + (1 << 32) * i, {
        "distinct": 16 * i, "equal": 16, "long": (1 << 32) - 1}[form]))


@rows("frame_sections", "FDE", "rows", SIZES)
def _(size, form):
    if form == "long":
        return section(size, lambda i, at: cie(b"\x0c\x1f\x00") if i == 0 else
                       fde(0, 0x1000, 1 << 30, pad(b"\x41" * (size - 100))) if i == 1 else b"\0" * size)
    return section(size, lambda i, at: cie(b"\x0c\x1f\x00") if i == 0 else
                   fde(0, 0x1000 + 0x10000 * i, 0x10000, pad(b"\x41" * (1 + (i % 64 if form == "distinct" else 8)))))


@rows("frame_sections", "FDE", "registers", SIZES)
def _(size, form):
    def regs(count, first=0):
        # DW_CFA_offset_extended reg, 1: one rule per register.
        return b"".join(b"\x05" + uleb(first + k) + b"\x01" for k in range(count))
    if form == "long":
        # Rules for many registers, then many rows that each keep them.
        count = size // 8
        body = regs(count) + b"\x41" * (size // 4)
        return section(size, lambda i, at: cie(b"\x0c\x1f\x00") if i == 0 else
                       fde(0, 0x1000, 1 << 30, pad(body)) if i == 1 else b"\0" * size)
    return section(size, lambda i, at: cie(b"\x0c\x1f\x00") if i == 0 else
                   fde(0, 0x1000 + 0x10000 * i, 0x10000, pad(regs(4, (i % 1000) * 4 if form == "distinct" else 0) +
                                                               b"\x41\x41")))


@rows("frame_sections", "FDE", "remember state", SIZES)
def _(size, form):
    if form == "long":
        body = b"\x0a" * (size // 3) + b"\x41" * (size // 3)
        return section(size, lambda i, at: cie(b"\x0c\x1f\x00") if i == 0 else
                       fde(0, 0x1000, 1 << 30, pad(body)) if i == 1 else b"\0" * size)
    return section(size, lambda i, at: cie(b"\x0c\x1f\x00") if i == 0 else
                   fde(0, 0x1000 + 0x10000 * i, 0x10000, pad(b"\x0a" * (1 + (i % 32 if form == "distinct" else 4)) +
                                                               b"\x41" + b"\x0b")))


@rows("frame_sections", "FDE", "expression length", SIZES)
def _(size, form):
    def expr(length):
        # DW_CFA_def_cfa_expression of DW_OP_nop bytes.
        return b"\x0f" + uleb(length) + b"\x96" * length
    if form == "long":
        return section(size, lambda i, at: cie(b"\x0c\x1f\x00") if i == 0 else
                       fde(0, 0x1000, 16, pad(expr(size - 100))) if i == 1 else b"\0" * size)
    return section(size, lambda i, at: cie(b"\x0c\x1f\x00") if i == 0 else
                   fde(0, 0x1000 + 16 * i, 16, pad(expr(1 + (i % 64 if form == "distinct" else 8)))))


@rows("frame_sections", "CIE", "augmentation", ("distinct", "equal", "long"))
def _(size, form):
    if form == "long":
        return section(size, lambda i, at: cie(b"\x0c\x1f\x00", augmentation=b"a" * (size - 100)) if i == 0 else b"\0" * size)
    return section(size, lambda i, at: cie(b"\x0c\x1f\x00", augmentation=b"" if form == "equal" else b"a%d" % i))


@rows("frame_sections", "CIE", "initial instructions", SIZES)
def _(size, form):
    if form == "long":
        body = b"\x05\x01\x01" * (size // 6) + b"\x41" * (size // 4)
        return section(size, lambda i, at: cie(pad(body)) if i == 0 else b"\0" * size)
    return section(size, lambda i, at: cie(pad(b"\x0c\x1f\x00" + b"\x05\x01\x01" * (1 + (i % 32 if form == "distinct" else 4)))))


@rows("frame_sections", "CIE", "return address register", ("distinct", "equal"))
def _(size, form):
    return section(size, lambda i, at: cie(b"\x0c\x1f\x00", ra=i % 256 if form == "distinct" else 30))


@rows("frame_sections", "entry", "length", SIZES)
def _(size, form):
    if form == "long":
        # A 64-bit length past the section, after one good CIE.
        return cie(b"") and (b"\0" + cie(b"\x0c\x1f\x00") + struct.pack("<IQ", 0xFFFFFFFF, 1 << 40) + b"\0" * (size - 100))
    return section(size, lambda i, at: cie(b"\x0c\x1f\x00" + b"\0" * (i % 64 if form == "distinct" else 8)))


@rows("frame_sections", "relocation", "offset", IDS)
def _(size, form):
    # Option 16: a relocatable object, 255 relocations (R_AARCH64_ABS64) before the section.
    relocations = b"".join(bytes([1]) + struct.pack("<IQ", {"distinct": 4 + 8 * k, "equal": 4,
                                                           "previous": 4 + 4 * k}[form], k) for k in range(255))
    body = section(size - 1 - len(relocations), lambda i, at: cie(b"\x0c\x1f\x00") if i == 0 else fde(0, 0x1000 + 16 * i, 16))
    return bytes([16, 255]) + relocations + body[1:]


# --- two kinds together, and one kind in other orders ---------------------------

CIE_PROGRAM = b"\x0c\x1f\x00" + b"\x05\x1d\x02\x41" * 16  # CFA in sp, then 16 rows saving the frame pointer


def cies_then_fdes(size, part, options, one_cie, one_fde, tail=b""):
    """The options byte, n copies of one CIE, then m FDEs each naming the next
    CIE in turn, their bytes shared as fill_pair shares them: one_fde(at,
    cie_at, j) is the j-th, at section offset `at`, naming the CIE at `cie_at`."""
    def make(n, m):
        n = max(n, 1)
        out = bytearray([options]) + one_cie * n
        for j in range(m):
            out += one_fde(len(out) - 1, len(one_cie) * (j % n), j)
        return bytes(out + tail)
    return fill_pair(size, part, make)


def eh_cie(program):
    """Version 1, augmentation "zR": FDE pointers pc-relative, 4 bytes signed."""
    return entry(struct.pack("<I", 0) + bytes([1]) + b"zR\0" + uleb(1) + bytes([0x78]) + bytes([30]) + uleb(1) +
                 bytes([0x1b]) + program)


def eh_fde(at, cie_at, start, length, program=b""):
    """The FDE at section offset `at`: its CIE named by the distance back, its start pc-relative."""
    field = at + 4
    return entry(struct.pack("<Iii", field - cie_at, start - (0x10000 + field + 4), length) + uleb(0) + program)


pair("frame_sections", "CIE", "FDE", "each FDE runs the program of the CIE it names before its own")(
    lambda size, part: cies_then_fdes(size, part, 0, cie(CIE_PROGRAM),
                                      lambda at, cie_at, j: fde(cie_at, 0x1000 + 0x100 * j, 0x100)))
# .eh_frame, its terminator last.
pair("frame_sections", "eh_frame CIE", "eh_frame FDE",
     "each FDE is read with the pointer encoding and augmentation of the CIE it names")(
    lambda size, part: cies_then_fdes(size, part, 1, eh_cie(CIE_PROGRAM),
                                      lambda at, cie_at, j: eh_fde(at, cie_at, 0x100000 + 0x100 * j, 0x100),
                                      tail=b"\0" * 4))


@ordered("frame_sections", "FDE", ("shuffled", "reversed", "reused"))
def _(size, order):
    """FDEs whose addresses are out of order; or each over the addresses of the one before it."""
    count = (size - 1 - len(cie(b"\x0c\x1f\x00"))) // 24
    if order == "reused":
        starts = [0x1000 + 8 * j for j in range(count)]
    else:
        starts = [0x1000 + 0x100 * j for j in range(count)]
        starts = in_order(starts, order)
    return b"\0" + cie(b"\x0c\x1f\x00") + b"".join(fde(0, start, 0x100) for start in starts)
