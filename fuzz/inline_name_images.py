#!/usr/bin/env python3
"""Writes the elf_image target's input whose inline names are tails of one string:
  fuzz/inline_name_images.py <output folder>
An x86-64 shared object assembled by llvm-mc-19 and linked by ld.lld: one
function whose 50,000 inlined subroutines each come from an abstract
subprogram of its own, named (DW_FORM_strp) from 8 k bytes into one 600 KB
string whose every 8 bytes are a number of their own. Each name is thus a
distinct tail of the string, which the image holds once; each was kept and
written whole.
"""
import os
import struct
import subprocess
import sys
import tempfile

INLINES = 50000
LENGTH = 600 * 1024


def assembly():
    lines = [
        "    .text",
        "    .globl s0",
        "    .type s0,@function",
        "s0:",
        "    .byte 0x90",
        "    .size s0, 1",
        '    .section .debug_abbrev,"",@progbits',
        "    .byte 1, 0x11, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0",
        "    .byte 2, 0x2e, 1, 0x03, 0x08, 0x11, 0x01, 0x12, 0x06, 0, 0",
        "    .byte 3, 0x1d, 0, 0x31, 0x13, 0, 0",
        "    .byte 4, 0x2e, 0, 0x03, 0x0e, 0, 0",
        "    .byte 5, 0x2e, 0, 0x03, 0x0e, 0x3b, 0x0b, 0, 0",
        "    .byte 0",
        '    .section .debug_str,"MS",@progbits,1',
        ".Lstring:",
        '    .ascii "%s"' % "".join("%08d" % i for i in range(LENGTH // 8)),
        "    .byte 0",
        '    .section .debug_info,"",@progbits',
        ".Lcu:",
        "    .long .Lcu_end - .Lcu_start",
        ".Lcu_start:",
        "    .short 4",
        "    .long 0",
        "    .byte 8",
        "    .byte 1",
        '    .asciz "tails.c"',
        "    .quad s0",
        "    .long 1",
        "    .byte 2",
        '    .asciz "s0"',
        "    .quad s0",
        "    .long 1",
    ]
    lines += ["    .byte 3\n    .long .Lorigin%d - .Lcu" % k for k in range(INLINES)]
    lines.append("    .byte 0")
    # Each origin is 5 bytes (abbreviation 4), or 6 with a declaration line
    # (abbreviation 5) where that keeps the next one's offset, which the
    # inlined subroutines hold, from a low byte of 'G': no reference followed
    # by a digit byte then reads as the letter G and a digit.
    offset = 11 + 21 + 16 + 5 * INLINES + 1
    for k in range(INLINES):
        longer = (offset + 5) & 0xFF == ord("G")
        if longer:
            lines.append(".Lorigin%d:\n    .byte 5\n    .long .Lstring + %d\n    .byte 1" % (k, 8 * k))
        else:
            lines.append(".Lorigin%d:\n    .byte 4\n    .long .Lstring + %d" % (k, 8 * k))
        offset += 6 if longer else 5
    lines += ["    .byte 0", ".Lcu_end:", ""]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    os.makedirs(argv[1], exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "tails.s")
        with open(source, "w") as out:
            out.write(assembly())
        subprocess.run(["llvm-mc-19", "-filetype=obj", "-triple=x86_64", source, "-o", source + ".o"], check=True)
        subprocess.run(["ld.lld", "-shared", source + ".o", "-o", source + ".so"], check=True)
        with open(source + ".so", "rb") as image:
            image_bytes = image.read()
    # The target's input: an options byte (debug information read, no
    # debug file), then the image and an empty debug file, each after its
    # 32-bit length.
    with open(os.path.join(argv[1], "inline_names_that_are_tails_of_one_string"), "wb") as out:
        out.write(bytes([0]) + struct.pack("<I", len(image_bytes)) + image_bytes + struct.pack("<I", 0))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
