"""kernel_texts: byte 0 picks the text (0 kallsyms, 1 ftrace descriptions as
four files, 2 a maps text). Each row repeats one line of one text, the field
in its forms; the long form is one line whose field takes the input."""

from growing_inputs import join_files

from . import fill, fill_pair, fitting, in_order, ordered, pair, rows

NUMBER_FORMS = ("distinct", "equal", "previous")
NAME_FORMS = ("distinct", "equal", "previous", "long")
KALLSYMS, FTRACE, MAPS = 0, 1, 2


def value_of(form, own, i):
    return own(i if form == "distinct" else 0 if form == "equal" else max(i - 1, 0))


def lines(size, form, head, line, tail, own):
    if form == "long":
        bare = len(head) + len(line(0, b"")) + len(tail)
        times = len(line(0, b"n")) - len(line(0, b""))
        return head + line(0, b"n" * max((size - bare) // times, 1)) + tail
    return fill(size, lambda i: line(i, value_of(form, own, i)), head, tail)[0]


def word(i):
    return b"n%d" % i


def address(i):
    return b"%x" % (0xffffffff81000000 + 16 * i)


def text_row(kind, field, forms, head, line, tail=b"", own=word):
    rows("kernel_texts", kind, field, forms)(lambda size, form: lines(size, form, head, line, tail, own))


# kallsyms: the tracker cuts the text where the second byte says.
KALLSYMS_HEAD = bytes([KALLSYMS, 7])
text_row("kallsyms line", "address", NUMBER_FORMS, KALLSYMS_HEAD, lambda i, v: b"%s t s%d\n" % (v, i), own=address)
text_row("kallsyms line", "name", NAME_FORMS, KALLSYMS_HEAD, lambda i, v: b"%s T %s\n" % (address(i), v))
text_row("kallsyms line", "module", NAME_FORMS, KALLSYMS_HEAD, lambda i, v: b"%s t s%d\t[%s]\n" % (address(i), i, v))
text_row("kallsyms line", "type", NUMBER_FORMS, KALLSYMS_HEAD,
         lambda i, v: b"%s %s s%d\n" % (address(i), v, i), own=lambda i: b"tTwWdDbBrRA"[i % 11:i % 11 + 1])


def ftrace(header_event=b"", header_page=b"", format_text=b"", record=b"\1" * 64):
    return bytes([FTRACE]) + join_files(header_event, header_page, format_text, record)


FORMAT_HEAD = b"name: many\nID: 1\nformat:\n"
FORMAT_TAIL = b'\nprint fmt: "x"\n'


def format_row(field, forms, line, own=word, record=b"\1" * 4096):
    def make(size, form):
        fixed = len(ftrace(format_text=FORMAT_HEAD + FORMAT_TAIL, record=record))
        text = lines(size - fixed, form, FORMAT_HEAD, line, FORMAT_TAIL, own)
        return ftrace(format_text=text, record=record)
    rows("kernel_texts", "ftrace format field line", field, forms)(make)


format_row("name", NAME_FORMS, lambda i, v: b"\tfield:int %s;\toffset:%d;\tsize:4;\tsigned:1;\n" % (v, (4 * i) % 4096))
format_row("offset", NUMBER_FORMS, lambda i, v: b"\tfield:int f%d;\toffset:%s;\tsize:4;\tsigned:1;\n" % (i, v),
           own=lambda i: b"%d" % ((4 * i) % 4096))
format_row("size", NUMBER_FORMS, lambda i, v: b"\tfield:u8 f%d[%s];\toffset:0;\tsize:%s;\tsigned:0;\n" % (i, v, v),
           own=lambda i: b"%d" % (i % 4096 + 1))
format_row("array length", NUMBER_FORMS,
           lambda i, v: b"\tfield:u32 f%d[%s];\toffset:0;\tsize:%d;\tsigned:0;\n" % (i, v, 4 * int(v)),
           own=lambda i: b"%d" % (i % 1024 + 1))
format_row("type", NAME_FORMS, lambda i, v: b"\tfield:%s f%d;\toffset:0;\tsize:4;\tsigned:1;\n" % (v, i))
format_row("data location", NUMBER_FORMS,
           lambda i, v: b"\tfield:__data_loc char[] f%d;\toffset:%s;\tsize:4;\tsigned:1;\n" % (i, v),
           own=lambda i: b"%d" % ((4 * i) % 4092))


def header_row(kind, field, forms, which, line, own=word):
    def make(size, form):
        fixed = len(ftrace(format_text=FORMAT_HEAD + b"\tfield:int a;\toffset:0;\tsize:4;\tsigned:1;\n"))
        text = lines(size - fixed, form, b"", line, b"", own)
        parts = [text, b""] if which == 0 else [b"", text]
        return ftrace(parts[0], parts[1], FORMAT_HEAD + b"\tfield:int a;\toffset:0;\tsize:4;\tsigned:1;\n")
    rows("kernel_texts", kind, field, forms)(make)


header_row("ftrace header_event line", "key", NAME_FORMS, 0, lambda i, v: b"# %s : 5 bits\n" % v)
header_row("ftrace header_event line", "bit width", NUMBER_FORMS, 0, lambda i, v: b"type_len : %s bits\n" % v,
           own=lambda i: b"%d" % (i % 64))
header_row("ftrace header_page field line", "name", NAME_FORMS, 1,
           lambda i, v: b"\tfield: u64 %s;\toffset:%d;\tsize:8;\tsigned:0;\n" % (v, (8 * i) % 4096))
header_row("ftrace header_page field line", "offset", NUMBER_FORMS, 1,
           lambda i, v: b"\tfield: u64 f%d;\toffset:%s;\tsize:8;\tsigned:0;\n" % (i, v),
           own=lambda i: b"%d" % ((8 * i) % 4096))

# The format's own lines: its name, ID and print format, repeated.
for _key, _own in ((b"name", word), (b"ID", lambda i: b"%d" % i), (b"print fmt", word)):
    format_row_kind = "ftrace format line"

    def _make(size, form, key=_key, own=_own):
        field_line = b"\tfield:int a;\toffset:0;\tsize:4;\tsigned:1;\n"
        fixed = len(ftrace(format_text=field_line))
        text = lines(size - fixed, form, b"", lambda i, v: b"%s: %s\n" % (key, v), field_line, own)
        return ftrace(format_text=text)
    rows("kernel_texts", format_row_kind, _key.decode(),
         NAME_FORMS if _key != b"ID" else NUMBER_FORMS)(_make)

rows("kernel_texts", "ftrace record", "length", ("long",))(
    lambda size, form: ftrace(format_text=FORMAT_HEAD + b"\tfield:char s[];\toffset:0;\tsize:0;\tsigned:0;\n"
                              b"\tfield:__data_loc char[] d;\toffset:0;\tsize:4;\tsigned:1;\n",
                              record=b"a" * (size - 200)))

MAPS_HEAD = bytes([MAPS])
text_row("maps line", "start", NUMBER_FORMS, MAPS_HEAD,
         lambda i, v: b"%s-%x r-xp 00000000 08:02 1 /l\n" % (v, 0x7f0000001000 + 0x1000 * i),
         own=lambda i: b"%x" % (0x7f0000000000 + 0x1000 * i))
text_row("maps line", "end", NUMBER_FORMS, MAPS_HEAD,
         lambda i, v: b"1000-%s r-xp 00000000 08:02 1 /l\n" % v, own=lambda i: b"%x" % (0x2000 + 0x1000 * i))
text_row("maps line", "offset", NUMBER_FORMS, MAPS_HEAD,
         lambda i, v: b"%x-%x r-xp %s 08:02 1 /l\n" % (0x1000 * i, 0x1000 * i + 0x1000, v),
         own=lambda i: b"%08x" % (0x1000 * i))
text_row("maps line", "inode", NUMBER_FORMS, MAPS_HEAD,
         lambda i, v: b"%x-%x r-xp 0 08:02 %s /l\n" % (0x1000 * i, 0x1000 * i + 0x1000, v), own=lambda i: b"%d" % i)
text_row("maps line", "path", NAME_FORMS, MAPS_HEAD,
         lambda i, v: b"%x-%x r-xp 0 08:02 1 /%s\n" % (0x1000 * i, 0x1000 * i + 0x1000, v))


# --- two kinds together, and one kind in other orders ---------------------------

@pair("kernel_texts", "ftrace format field line", "ftrace record",
      "each field is found by name and read from the record at its offset and size")
def _(size, part):
    # n byte arrays that share a record of m bytes between them, each read every typed way.
    def make(n, m):
        width = max(m // max(n, 1), 1)
        text = FORMAT_HEAD + b"".join(b"\tfield:u8 f%d[%d];\toffset:%d;\tsize:%d;\tsigned:0;\n" % (
            i, width, (i * width) % max(m, 1), width) for i in range(n)) + FORMAT_TAIL
        return ftrace(format_text=text, record=b"\1" * m)
    return fill_pair(size, part, make)


@pair("kernel_texts", "kallsyms module", "kallsyms symbol",
      "each symbol widens the address range of the module it names")
def _(size, part):
    return fill_pair(size, part, lambda n, m: KALLSYMS_HEAD + b"".join(
        [b"%s t s%d\t[m%d]\n" % (address(i), i, i) for i in range(n)] +
        [b"%s t t%d\t[m%d]\n" % (address(n + j), j, j % max(n, 1)) for j in range(m)]))


@ordered("kernel_texts", "kallsyms line", ("shuffled", "reversed", "interleaved", "reused"))
def _(size, order):
    """Addresses out of order; symbols of 64 modules in turn; or each module's symbols again at addresses
    past every other module's, as after an unload and a load elsewhere."""
    room = size - len(KALLSYMS_HEAD)
    if order == "interleaved":
        return KALLSYMS_HEAD + b"".join(fitting(room, lambda i: b"%s t s%d\t[m%d]\n" % (address(i), i, i % 64)))
    if order == "reused":
        half = fitting(room // 2, lambda i: b"%s t s%d\t[m%d]\n" % (address(i), i, i // 64))
        again = fitting(room - sum(map(len, half)), lambda i: b"%s t s%d\t[m%d]\n" % (
            address(len(half) + i), i, i // 64))
        return KALLSYMS_HEAD + b"".join(half + again)
    return KALLSYMS_HEAD + b"".join(in_order(fitting(room, lambda i: b"%s t s%d\t[m%d]\n" % (
        address(i), i, i // 64)), order))


@ordered("kernel_texts", "ftrace format field line", ("shuffled", "reversed"))
def _(size, order):
    """Fields whose offsets are out of order."""
    room = size - len(ftrace(format_text=FORMAT_HEAD + FORMAT_TAIL, record=b"\1" * 4096))
    fields = fitting(room, lambda i: b"\tfield:int f%d;\toffset:%d;\tsize:4;\tsigned:1;\n" % (i, (4 * i) % 4096))
    return ftrace(format_text=FORMAT_HEAD + b"".join(in_order(fields, order)) + FORMAT_TAIL, record=b"\1" * 4096)


@ordered("kernel_texts", "maps line", ("shuffled", "reversed"))
def _(size, order):
    """Mappings listed out of address order."""
    room = size - len(MAPS_HEAD)
    return MAPS_HEAD + b"".join(in_order(fitting(room, lambda i: b"%x-%x r-xp 0 08:02 1 /l%d\n" % (
        0x1000 * i, 0x1000 * i + 0x1000, i)), order))
