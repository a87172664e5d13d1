"""metadata_documents: byte 0 picks the document (the order of the target's
`kinds`), the rest is the document. Each row repeats one element of one
document, the field in its forms; the rest of the element is fixed and valid,
so that the reader takes every element as far as that field leads it.

Pairs are of two elements of one document where one is read through what the
other made (a thread in its process, a cpu in its cluster, an event in its
option set, a description in the one it extends); each input is one
document, so no pair spans two. No document moves or re-parents a node once
read. Orders list one element in no order, reversed, interleaved over the
clusters or kinds that hold it, or with ids a former element had."""

from . import fill, fill_pair, fit, in_order, ordered, pair, rows

CAPTURED, SESSION, EVENTS, CAPTURE_COUNTERS, STATE, DB_COUNTERS, DEVICES, EXECUTABLE_PATHS, KERNEL_SYMBOLS, \
    VIRTUAL_MACHINES, APPLICATIONS, WARNINGS, QERB_TRACE = range(13)

NUMBER_FORMS = ("distinct", "equal", "previous")
NAME_FORMS = ("distinct", "equal", "previous", "long")


def number(i):
    return b"%d" % (i + 1)


def word(i):
    return b"n%d" % i


def hex_address(i):
    return b"0x%x" % (0xffff000000010000 + 16 * i)


def value_of(form, own, i):
    if form == "distinct":
        return own(i)
    if form == "equal":
        return own(0)
    return own(max(i - 1, 0))


def document(size, form, kind, head, element, tail, own, key=number):
    """head + element(i, value, key) repeated + tail. `element` takes the record's index, the field's value
    in the form and the record's own key (distinct), for the fields around the one tried. The long form
    is one element whose field takes what the input leaves."""
    head = bytes([kind]) + head
    if form == "long":
        bare = len(head) + len(element(0, b"", key(0))) + len(tail)
        times = len(element(0, b"n", key(0))) - len(element(0, b"", key(0)))
        return head + element(0, b"n" * max((size - bare) // times, 1), key(0)) + tail
    return fill(size, lambda i: element(i, value_of(form, own, i), key(i)), head, tail)[0]


def row(kind_name, field, forms, kind, head, element, tail, own=number, key=number):
    rows("metadata_documents", kind_name, field, forms)(
        lambda size, form: document(size, form, kind, head, element, tail, own, key))


# --- captured.xml -----------------------------------------------------------

CAPTURED_HEAD = b'<captured version="1" type="perf" protocol="965"><target name="t" cores="4" gpu_cores="2"/><counters>'
CAPTURED_TAIL = b"</counters></captured>"
CAPTURED_GPU_HEAD = b'<captured version="1" type="perf" protocol="965"><gpus>'

row("captured.xml counter", "key", NUMBER_FORMS, CAPTURED, CAPTURED_HEAD,
    lambda i, v, k: b'<counter counter="c%d" key="%s"/>' % (i, v), CAPTURED_TAIL)
row("captured.xml counter", "counter name", NAME_FORMS, CAPTURED, CAPTURED_HEAD,
    lambda i, v, k: b'<counter counter="%s" key="%s"/>' % (v, k), CAPTURED_TAIL, own=word)
row("captured.xml counter", "event code", NUMBER_FORMS, CAPTURED, CAPTURED_HEAD,
    lambda i, v, k: b'<counter type="cycles" event="%s" key="%s"/>' % (v, k), CAPTURED_TAIL)
row("captured.xml counter", "cores", NUMBER_FORMS, CAPTURED, CAPTURED_HEAD,
    lambda i, v, k: b'<counter counter="c" cores="%s" key="%s"/>' % (v, k), CAPTURED_TAIL)
row("captured.xml counter", "device type name", NAME_FORMS, CAPTURED, CAPTURED_HEAD,
    lambda i, v, k: b'<counter counter="c" devtype_basic="gpu" devtype_name="%s" key="%s"/>' % (v, k),
    CAPTURED_TAIL, own=word)
row("captured.xml counter", "device instance", NAME_FORMS, CAPTURED, CAPTURED_HEAD,
    lambda i, v, k: b'<counter counter="c" device_instance="%s" key="%s"/>' % (v, k), CAPTURED_TAIL, own=word)
row("captured.xml counter", "tracepoint", NAME_FORMS, CAPTURED, CAPTURED_HEAD,
    lambda i, v, k: b'<counter counter="c" tracepoint="s/%s" key="%s"/>' % (v, k), CAPTURED_TAIL, own=word)
# The GPU product a counter names, and a family name that resolves to the
# first of its family the others name.
row("captured.xml counter", "gpu device", NAME_FORMS, CAPTURED, CAPTURED_HEAD,
    lambda i, v, k: b'<counter counter="Dulra-G%s_X" key="%s"/>' % (v, k), CAPTURED_TAIL, own=number)
row("captured.xml counter", "gpu family of products", NUMBER_FORMS, CAPTURED, CAPTURED_HEAD,
    lambda i, v, k: (b'<counter counter="Dulra-G%s_X" key="%s"/><counter counter="Dulra-Vestral_E%s" key="%s"/>'
                     % (v, k, v, k)), CAPTURED_TAIL)
row("captured.xml spe", "id", NAME_FORMS, CAPTURED, CAPTURED_HEAD,
    lambda i, v, k: b'<spe id="%s" key="%s"/>' % (v, k), CAPTURED_TAIL, own=word)
row("captured.xml spe", "key", NUMBER_FORMS, CAPTURED, CAPTURED_HEAD,
    lambda i, v, k: b'<spe id="s%d" key="%s"/>' % (i, v), CAPTURED_TAIL)
row("captured.xml gpu", "id", NUMBER_FORMS, CAPTURED, CAPTURED_GPU_HEAD,
    lambda i, v, k: b'<gpu id="%s"/>' % v, b"</gpus></captured>")
row("captured.xml target", "name", NAME_FORMS, CAPTURED, b'<captured version="1" type="perf" protocol="965">',
    lambda i, v, k: b'<target name="%s" cores="4"/>' % v, b"</captured>", own=word)
row("captured.xml target", "cores", NUMBER_FORMS, CAPTURED, b'<captured version="1" type="perf" protocol="965">',
    lambda i, v, k: b'<target name="t" cores="%s" gpu_cores="%s"/>' % (v, v), b"</captured>")

# --- session.xml: read, then updated with the images found -------------------

SESSION_HEAD = b'<session version="2" buffer_mode="Large" sample_rate="high">'
row("session.xml image", "path", NAME_FORMS, SESSION, SESSION_HEAD,
    lambda i, v, k: b'<image path="%s"/>' % v, b"</session>", own=word)
row("session.xml jitdump", "path", NAME_FORMS, SESSION, SESSION_HEAD,
    lambda i, v, k: b'<jitdump path="%s.dump"/>' % v, b"</session>", own=word)
row("session.xml session", "capture command", ("long",), SESSION, b"",
    lambda i, v, k: b'<session version="2" capture_command="%s" target="t"/>' % v, b"")

# --- events.xml ---------------------------------------------------------------

EVENTS_HEAD = b"<events>"
EVENTS_TAIL = b"</events>"
# A category whose events have codes takes them through a counter set.
CPU_HEAD = b'<events><counter_set name="cs" count="6"/><category name="CPU" counter_set="cs"'
CATEGORY_HEAD = CPU_HEAD + b' per_cpu="yes"><option_set name="s"><option name="o" event_delta="0"/></option_set>'
CATEGORY_TAIL = b"</category></events>"

row("events.xml counter_set", "name", NAME_FORMS, EVENTS, EVENTS_HEAD,
    lambda i, v, k: b'<counter_set name="%s" count="6"/>' % v, EVENTS_TAIL, own=word)
row("events.xml counter_set", "count", NUMBER_FORMS, EVENTS, EVENTS_HEAD,
    lambda i, v, k: b'<counter_set name="s%d" count="%s"/>' % (i, v), EVENTS_TAIL)
row("events.xml category", "name", NAME_FORMS, EVENTS, EVENTS_HEAD,
    lambda i, v, k: b'<category name="%s"><event counter="c%s"/></category>' % (v, k), EVENTS_TAIL, own=word)
row("events.xml category", "counter set", NAME_FORMS, EVENTS, EVENTS_HEAD,
    lambda i, v, k: (b'<counter_set name="%s" count="6"/><category name="c" counter_set="%s"><event counter="c%s"/>'
                     b"</category>" % (k, v, k)), EVENTS_TAIL, own=word, key=word)
row("events.xml option_set", "name", NAME_FORMS, EVENTS, CPU_HEAD + b">",
    lambda i, v, k: b'<option_set name="%s"><option name="o" event_delta="0"/></option_set>' % v,
    b'<event event="1"/></category></events>', own=word)
row("events.xml option", "name", NAME_FORMS, EVENTS, CPU_HEAD + b'><option_set name="s">',
    lambda i, v, k: b'<option name="%s" event_delta="%s"/>' % (v, k), b'</option_set><event event="1" option_set="s"/>'
    b"</category></events>", own=word)
row("events.xml option", "event delta", NUMBER_FORMS, EVENTS, CPU_HEAD + b'><option_set name="s">',
    lambda i, v, k: b'<option name="o" event_delta="%s"/>' % v, b'</option_set><event event="1" option_set="s"/>'
    b"</category></events>")
row("events.xml event", "event code", NUMBER_FORMS, EVENTS, CATEGORY_HEAD,
    lambda i, v, k: b'<event event="%s" option_set="s"/>' % v, CATEGORY_TAIL)
row("events.xml event", "counter name", NAME_FORMS, EVENTS, CATEGORY_HEAD,
    lambda i, v, k: b'<event counter="%s"/>' % v, CATEGORY_TAIL, own=word)
row("events.xml event", "option set", NAME_FORMS, EVENTS, CPU_HEAD + b">",
    lambda i, v, k: (b'<option_set name="%s"><option name="o" event_delta="0"/></option_set><event event="%d" '
                     b'option_set="%s"/>' % (k, i + 1, v)), CATEGORY_TAIL, own=word, key=word)
row("events.xml event", "title", NAME_FORMS, EVENTS, CATEGORY_HEAD,
    lambda i, v, k: b'<event counter="c%s" title="%s" name="%s" description="%s"/>' % (k, v, v, v), CATEGORY_TAIL,
    own=word)
row("events.xml spe", "id", NAME_FORMS, EVENTS, EVENTS_HEAD,
    lambda i, v, k: b'<spe id="%s" name="n"><address index="0" name="a"/></spe>' % v, EVENTS_TAIL, own=word)
# A parent of its own (declared with it), the first description, or the one before.
row("events.xml spe", "extends", ("distinct",), EVENTS, EVENTS_HEAD,
    lambda i, v, k: (b'<spe id="b%s" name="n"/><spe id="%s" name="n" extends="b%s"><address index="%d" name="a"/>'
                     b"</spe>" % (k, k, v, i % 256)), EVENTS_TAIL, own=word, key=word)
row("events.xml spe", "extends", ("equal", "previous"), EVENTS, EVENTS_HEAD,
    lambda i, v, k: (b'<spe id="%s" name="n"%s><address index="%d" name="a"/></spe>'
                     % (k, b' extends="%s"' % v if i else b"", i % 256)), EVENTS_TAIL, own=word, key=word)


def spe_row(kind, field, forms, per, part, own=number, index_field=False):
    def make(size, form):
        def element(i, v, k):
            head = ((b"</spe>" if i else b"") + b'<spe id="p%d" name="n">' % (i // per)) if i % per == 0 else b""
            index = (i % per if form == "distinct" else 0 if form == "equal" else max(i - 1, 0) % per) \
                if index_field else i % per
            return head + part(index, v)
        return document(size, form, EVENTS, EVENTS_HEAD, element, b"</spe>" + EVENTS_TAIL, own)
    rows("metadata_documents", kind, field, forms)(make)


spe_row("events.xml spe address", "index", NUMBER_FORMS, 256,
        lambda index, v: b'<address index="%d" name="a"/>' % index, index_field=True)
spe_row("events.xml spe address", "name", NAME_FORMS, 256,
        lambda index, v: b'<address index="%d" name="%s"/>' % (index, v), own=word)
spe_row("events.xml spe counter", "index", NUMBER_FORMS, 256,
        lambda index, v: b'<counter index="%d" name="c"/>' % index, index_field=True)
row("events.xml spe data-source", "index", NUMBER_FORMS, EVENTS, b'<events><spe id="p" name="n">',
    lambda i, v, k: b'<data-source index="%s" name="d"/>' % v, b"</spe>" + EVENTS_TAIL)
spe_row("events.xml spe event", "bit", NUMBER_FORMS, 64,
        lambda index, v: b'<event bit="%d" name="e" ratio-label="r" set-label="s" clear-label="c"/>' % index,
        index_field=True)

# --- the capture's counters.xml -------------------------------------------------

COUNTERS_HEAD = b"<counters>"
COUNTERS_TAIL = b"</counters>"
row("capture counters.xml counter", "name", NAME_FORMS, CAPTURE_COUNTERS, COUNTERS_HEAD,
    lambda i, v, k: b'<counter name="%s"/>' % v, COUNTERS_TAIL, own=word)
row("capture counters.xml counter", "gpu product name", NUMBER_FORMS, CAPTURE_COUNTERS, COUNTERS_HEAD,
    lambda i, v, k: b'<counter name="Dulra-G%s_X"/>' % v, COUNTERS_TAIL)
row("capture counters.xml spe", "id", NAME_FORMS, CAPTURE_COUNTERS, COUNTERS_HEAD,
    lambda i, v, k: b'<spe id="%s"/>' % v, COUNTERS_TAIL, own=word)
row("capture counters.xml cluster", "id", NUMBER_FORMS, CAPTURE_COUNTERS, COUNTERS_HEAD,
    lambda i, v, k: b'<cluster id="%s" name="Cortex-A55"/>' % v, COUNTERS_TAIL)
row("capture counters.xml cluster", "name", NAME_FORMS, CAPTURE_COUNTERS, COUNTERS_HEAD,
    lambda i, v, k: b'<cluster id="%s" name="%s"/>' % (k, v), COUNTERS_TAIL, own=word)
row("capture counters.xml cpu", "id", NUMBER_FORMS, CAPTURE_COUNTERS, COUNTERS_HEAD + b'<cluster id="0" name="a"/>',
    lambda i, v, k: b'<cpu id="%s" cluster="0"/>' % v, COUNTERS_TAIL)
row("capture counters.xml cpu", "cluster", NUMBER_FORMS, CAPTURE_COUNTERS, COUNTERS_HEAD,
    lambda i, v, k: b'<cluster id="%s" name="a"/><cpu id="%s" cluster="%s"/>' % (k, k, v), COUNTERS_TAIL)
row("capture counters.xml setup_warnings", "text", NAME_FORMS, CAPTURE_COUNTERS, COUNTERS_HEAD,
    lambda i, v, k: b"<setup_warnings>t\n%s|</setup_warnings>" % v, COUNTERS_TAIL, own=word)

# --- the database's documents -------------------------------------------------

row("state.xml state", "name", ("long",), STATE, b"",
    lambda i, v, k: b'<state version="1" name="%s" edition="%s"/>' % (v, v), b"")

DB_HEAD = b"<counters>"
row("database counters.xml metric", "counter name", NAME_FORMS, DB_COUNTERS, DB_HEAD,
    lambda i, v, k: b'<metric counter="%s"><vm vm="0" key="%s"/></metric>' % (v, k), COUNTERS_TAIL, own=word)
row("database counters.xml metric vm", "key", NUMBER_FORMS, DB_COUNTERS, DB_HEAD,
    lambda i, v, k: b'<metric counter="m"><vm vm="0" key="%s"/></metric>' % v, COUNTERS_TAIL)
row("database counters.xml metric event", "code", NUMBER_FORMS, DB_COUNTERS, DB_HEAD + b'<metric counter="m"><vm vm="0" key="1">',
    lambda i, v, k: b'<event code="%s" name="e" key="%s"/>' % (v, k), b"</vm></metric>" + COUNTERS_TAIL)
row("database counters.xml metric event", "name", NAME_FORMS, DB_COUNTERS, DB_HEAD + b'<metric counter="m"><vm vm="0" key="1">',
    lambda i, v, k: b'<event code="%s" name="%s" key="%s"/>' % (k, v, k), b"</vm></metric>" + COUNTERS_TAIL,
    own=word)
row("database counters.xml static_counter", "key", NUMBER_FORMS, DB_COUNTERS, DB_HEAD,
    lambda i, v, k: b'<static_counter counter="s"><vm vm="0" key="%s"/></static_counter>' % v, COUNTERS_TAIL)
row("database counters.xml static_counter", "counter name", NAME_FORMS, DB_COUNTERS, DB_HEAD,
    lambda i, v, k: b'<static_counter counter="%s"><vm vm="0" key="%s"/></static_counter>' % (v, k),
    COUNTERS_TAIL, own=word)
row("database counters.xml static_counter", "max device", NUMBER_FORMS, DB_COUNTERS, DB_HEAD,
    lambda i, v, k: (b'<static_counter counter="s" cores="%s"><vm vm="0" key="%s" max_device_no="%s"/>'
                     b"</static_counter>" % (v, k, b"%d" % (int(v) - 1))), COUNTERS_TAIL)
row("database counters.xml static_counter vm", "key", NUMBER_FORMS, DB_COUNTERS,
    DB_HEAD + b'<static_counter counter="s" cores="4">',
    lambda i, v, k: b'<vm vm="0" key="%s" max_device_no="%d"/>' % (v, i % 4), b"</static_counter>" + COUNTERS_TAIL)
row("database counters.xml userspace_annotation_counter", "key", NUMBER_FORMS, DB_COUNTERS, DB_HEAD,
    lambda i, v, k: b'<userspace_annotation_counter name="u"><vm vm="0" key="%s"/></userspace_annotation_counter>' % v,
    COUNTERS_TAIL)
row("database counters.xml kernel_annotation_counter", "key", NUMBER_FORMS, DB_COUNTERS, DB_HEAD,
    lambda i, v, k: b'<kernel_annotation_counter name="k"><vm vm="0" key="%s"/></kernel_annotation_counter>' % v,
    COUNTERS_TAIL)
row("database counters.xml atrace_counter", "name", NAME_FORMS, DB_COUNTERS, DB_HEAD,
    lambda i, v, k: b'<atrace_counter name="%s"><vm vm="0" key="%s"/></atrace_counter>' % (v, k), COUNTERS_TAIL,
    own=word)
row("database counters.xml atrace_counter", "key", NUMBER_FORMS, DB_COUNTERS, DB_HEAD,
    lambda i, v, k: b'<atrace_counter name="a"><vm vm="0" key="%s"/></atrace_counter>' % v, COUNTERS_TAIL)

DEVICES_HEAD = b"<devices><clusters>"
DEVICES_TAIL = b"</clusters></devices>"
row("devices.xml cluster", "id", NUMBER_FORMS, DEVICES, DEVICES_HEAD,
    lambda i, v, k: b'<cluster id="%s" name="c"/>' % v, DEVICES_TAIL)
row("devices.xml cluster", "name", NAME_FORMS, DEVICES, DEVICES_HEAD,
    lambda i, v, k: b'<cluster id="%s" name="%s"/>' % (k, v), DEVICES_TAIL, own=word)
row("devices.xml cpu", "no", NUMBER_FORMS, DEVICES, DEVICES_HEAD + b'<cluster id="0" name="c">',
    lambda i, v, k: b'<cpu no="%s" vm="0" name="c"/>' % v, b"</cluster>" + DEVICES_TAIL)
row("devices.xml cpu", "vm", NUMBER_FORMS, DEVICES, DEVICES_HEAD + b'<cluster id="0" name="c">',
    lambda i, v, k: b'<cpu no="%s" vm="%s" name="c"/>' % (k, v), b"</cluster>" + DEVICES_TAIL)
row("devices.xml cpu", "name", NAME_FORMS, DEVICES, DEVICES_HEAD + b'<cluster id="0" name="c">',
    lambda i, v, k: b'<cpu no="%s" name="%s"><topology id="1" cluster="0" core="1" thread="0"/></cpu>' % (k, v),
    b"</cluster>" + DEVICES_TAIL, own=word)

PATHS_HEAD = b'<executable_paths version="0" kernel_build_id="invalid">'
row("executable_paths.xml path", "id", NUMBER_FORMS, EXECUTABLE_PATHS, PATHS_HEAD,
    lambda i, v, k: b'<path id="%s" path="/p%d" build_id="invalid"/>' % (v, i), b"</executable_paths>",
    own=lambda i: b"%d" % (i + 2))
row("executable_paths.xml path", "path", NAME_FORMS, EXECUTABLE_PATHS, PATHS_HEAD,
    lambda i, v, k: b'<path id="%d" path="/%s" build_id="invalid"/>' % (i + 2, v), b"</executable_paths>", own=word)
row("executable_paths.xml path", "build id", NAME_FORMS, EXECUTABLE_PATHS, PATHS_HEAD,
    lambda i, v, k: b'<path id="%d" path="/p%d" build_id="%s" referenced="yes"/>' % (i + 2, i, v),
    b"</executable_paths>", own=lambda i: b"%08x" % i)

SYMBOLS_HEAD = b'<kallsyms version="1"><vm id="0">'
SYMBOLS_TAIL = b"</vm></kallsyms>"
row("kernel-symbols.xml vm", "id", NUMBER_FORMS, KERNEL_SYMBOLS, b'<kallsyms version="1">',
    lambda i, v, k: b'<vm id="%s"><symbol address="0x1000" type="t" name="s" module="m"/></vm>' % v, b"</kallsyms>")
row("kernel-symbols.xml symbol", "address", NUMBER_FORMS, KERNEL_SYMBOLS, SYMBOLS_HEAD,
    lambda i, v, k: b'<symbol address="%s" type="t" name="s%d"/>' % (v, i), SYMBOLS_TAIL, own=hex_address)
row("kernel-symbols.xml symbol", "name", NAME_FORMS, KERNEL_SYMBOLS, SYMBOLS_HEAD,
    lambda i, v, k: b'<symbol address="%s" type="t" name="%s"/>' % (hex_address(i), v), SYMBOLS_TAIL, own=word)
row("kernel-symbols.xml symbol", "module", NAME_FORMS, KERNEL_SYMBOLS, SYMBOLS_HEAD,
    lambda i, v, k: b'<symbol address="%s" type="t" name="s" module="%s"/>' % (hex_address(i), v), SYMBOLS_TAIL,
    own=word)

row("virtual-machines.xml vm", "uid", NUMBER_FORMS, VIRTUAL_MACHINES, b"<virtual-machines>",
    lambda i, v, k: b'<vm uid="%s" base="0" start="10" end="20" monotonic_start="5"/>' % v, b"</virtual-machines>")

APPS_HEAD = b"<applications>"
APPS_TAIL = b"</applications>"
row("applications.xml process", "uid", NUMBER_FORMS, APPLICATIONS, APPS_HEAD,
    lambda i, v, k: b'<process uid="%s" pid="%d" name="p"/>' % (v, i), APPS_TAIL)
row("applications.xml process", "parent", NUMBER_FORMS, APPLICATIONS, APPS_HEAD,
    lambda i, v, k: b'<process uid="%s" puid="%s" pid="%d" name="p"/>' % (k, v, i), APPS_TAIL)
row("applications.xml process", "pid", NUMBER_FORMS, APPLICATIONS, APPS_HEAD,
    lambda i, v, k: b'<process uid="%s" pid="%s" name="p"/>' % (k, v), APPS_TAIL)
row("applications.xml process", "name", NAME_FORMS, APPLICATIONS, APPS_HEAD,
    lambda i, v, k: b'<process uid="%s" pid="%s" name="%s"/>' % (k, k, v), APPS_TAIL, own=word)


def thread_uid(i):
    """A thread's uid: the processes' uids are numbers from 1, a thread never has one of them."""
    return b"%d" % (1 << 30 | i)


row("applications.xml thread", "uid", NUMBER_FORMS, APPLICATIONS, APPS_HEAD + b'<process uid="1" pid="1" name="p">',
    lambda i, v, k: b'<thread uid="%s" tid="%s" name="t"/>' % (v, k), b"</process>" + APPS_TAIL, own=thread_uid)
row("applications.xml thread", "tid", NUMBER_FORMS, APPLICATIONS, APPS_HEAD + b'<process uid="1" pid="1" name="p">',
    lambda i, v, k: b'<thread uid="%s" tid="%s" name="t"/>' % (thread_uid(i), v), b"</process>" + APPS_TAIL)
row("applications.xml thread", "name", NAME_FORMS, APPLICATIONS, APPS_HEAD + b'<process uid="1" pid="1" name="p">',
    lambda i, v, k: b'<thread uid="%s" tid="%s" name="%s"/>' % (thread_uid(i), k, v), b"</process>" + APPS_TAIL,
    own=word)
row("applications.xml thread", "process", NUMBER_FORMS, APPLICATIONS, APPS_HEAD,
    lambda i, v, k: b'<process uid="%s" pid="%s" name="p"><thread uid="%s" tid="%s" name="t"/></process>'
    % (v, v, thread_uid(i), k), APPS_TAIL)

row("warnings.xml warning", "title", NAME_FORMS, WARNINGS, b"<warnings>",
    lambda i, v, k: b'<warning title="%s" category_id="misc" severity="low">w</warning>' % v, b"</warnings>", own=word)
row("warnings.xml warning", "text", NAME_FORMS, WARNINGS, b"<warnings>",
    lambda i, v, k: b'<warning title="t" category_id="misc" severity="low">%s</warning>' % v, b"</warnings>", own=word)

QERB_HEAD = b'<qerb-trace name="t" created-on="1"><clusters>'
QERB_TAIL = b"</clusters></qerb-trace>"
row("qerb-trace.xml cluster", "id", NUMBER_FORMS, QERB_TRACE, QERB_HEAD,
    lambda i, v, k: b'<cluster id="%s" name="c"/>' % v, QERB_TAIL)
row("qerb-trace.xml cluster", "name", NAME_FORMS, QERB_TRACE, QERB_HEAD,
    lambda i, v, k: b'<cluster id="%s" name="%s"/>' % (k, v), QERB_TAIL, own=word)
row("qerb-trace.xml core", "id", NUMBER_FORMS, QERB_TRACE, QERB_HEAD + b'<cluster id="0" name="c">',
    lambda i, v, k: b'<core id="%s" name="c" cpuid="0x410fd050"/>' % v, b"</cluster>" + QERB_TAIL)
row("qerb-trace.xml core", "name", NAME_FORMS, QERB_TRACE, QERB_HEAD + b'<cluster id="0" name="c">',
    lambda i, v, k: b'<core id="%s" name="%s" cpuid="0x410fd050" relativeid="%s"/>' % (k, v, k),
    b"</cluster>" + QERB_TAIL, own=word)
row("qerb-trace.xml data-file", "path", NAME_FORMS, QERB_TRACE,
    QERB_HEAD + b'<cluster id="0" name="c"><core id="0" name="c" cpuid="1"><data-files>',
    lambda i, v, k: b"<data-file>%s</data-file>" % v, b"</data-files></core></cluster>" + QERB_TAIL,
    own=lambda i: b"./" * (i % 64) + b"qerb-trace.xml")


# --- pairs ----------------------------------------------------------------------

def elements(kind, head, body, tail):
    return bytes([kind]) + head + b"".join(body) + tail


def cluster_element(c):
    return b'<cluster id="%d" name="c">' % c


def spread_over(holders, items, open_holder, close_holder):
    """items laid out over as many holding elements: item j inside holder j % holders."""
    return [open_holder(h) + b"".join(items[h::holders]) + close_holder for h in range(holders)]


def pair_row(first, second, why, kind, head, body, tail):
    """A pair of one document: head, body(n, m) of n first and m second elements, tail."""
    pair("metadata_documents", first, second, why)(
        lambda size, part: fill_pair(size, part, lambda n, m: elements(kind, head, body(n, max(m, 1)), tail)))


pair_row("applications.xml thread", "process",
         "a thread is added to the process its element lies in, found by the process's uid", APPLICATIONS, APPS_HEAD,
         lambda n, m: spread_over(m, [b'<thread uid="%s" tid="%d" name="t"/>' % (thread_uid(j), j) for j in range(n)],
                                  lambda p: b'<process uid="%d" pid="%d" name="p">' % (p + 1, p), b"</process>"),
         APPS_TAIL)
pair_row("applications.xml child process", "process",
         "a process naming a parent joins the children the model keeps for that parent", APPLICATIONS, APPS_HEAD,
         lambda n, m: [b'<process uid="%d" pid="%d" name="p"/>' % (p + 1, p) for p in range(m)] +
         [b'<process uid="%d" puid="%d" pid="%d" name="c"/>' % (m + 1 + c, 1 + c % m, c) for c in range(n)],
         APPS_TAIL)
pair_row("devices.xml cpu", "cluster", "a cpu takes the cluster its element lies in", DEVICES, DEVICES_HEAD,
         lambda n, m: spread_over(m, [b'<cpu no="%d" vm="0" name="c"/>' % j for j in range(n)], cluster_element,
                                  b"</cluster>"),
         DEVICES_TAIL)
pair_row("capture counters.xml cpu", "cluster",
         "each cpu names a cluster, whose name the capture's properties take for the core", CAPTURE_COUNTERS,
         COUNTERS_HEAD,
         lambda n, m: [b'<cluster id="%d" name="Cortex-A55"/>' % c for c in range(m)] +
         [b'<cpu id="%d" cluster="%d"/>' % (j, j % m) for j in range(n)],
         COUNTERS_TAIL)
pair_row("captured.xml gpu family counter", "gpu product counter",
         "a counter of a family name takes the first product of the family that the other counters name", CAPTURED,
         CAPTURED_HEAD,
         lambda n, m: [b'<counter counter="Dulra-4%d_X" key="%d"/>' % (p, p + 1) for p in range(m)] +
         [b'<counter counter="Dulra-Vestral_E%d" key="%d"/>' % (f, m + f + 1) for f in range(n)],
         CAPTURED_TAIL)
pair_row("events.xml event", "option", "an event of an option set takes an event code for each option of the set",
         EVENTS, CPU_HEAD + b">",
         lambda n, m: [b'<option_set name="s">' + b"".join(b'<option name="o" event_delta="%d"/>' % d
                                                           for d in range(m)) + b"</option_set>"] +
         [b'<event event="%d" option_set="s"/>' % (1 + e * m) for e in range(n)],
         CATEGORY_TAIL)
pair_row("events.xml category", "counter_set",
         "a category claims the counter set it names from the sets the document declared", EVENTS, EVENTS_HEAD,
         lambda n, m: [b'<counter_set name="s%d" count="6"/>' % c for c in range(m)] +
         [b'<category name="c"%s><event counter="c%d"/></category>' % (b' counter_set="s%d"' % k if k < m else b"", k)
          for k in range(n)],
         EVENTS_TAIL)
# Parents of eight addresses each; descriptions each extending a parent in turn, with an address of their own.
pair_row("events.xml spe", "spe parent",
         "a description that extends another takes the packets the other holds once it is resolved", EVENTS,
         EVENTS_HEAD,
         lambda n, m: [b'<spe id="p%d" name="n">' % p + b"".join(b'<address index="%d" name="a"/>' % a
                                                                  for a in range(8)) + b"</spe>" for p in range(m)] +
         [b'<spe id="c%d" name="n" extends="p%d"><address index="8" name="b"/></spe>' % (c, c % m) for c in range(n)],
         EVENTS_TAIL)
pair_row("kernel-symbols.xml symbol", "vm",
         "a symbol joins the table of the vm its element lies in, where each vm's lookups search", KERNEL_SYMBOLS,
         b'<kallsyms version="1">',
         lambda n, m: spread_over(m, [b'<symbol address="%s" type="t" name="s%d"/>' % (hex_address(j), j)
                                      for j in range(n)], lambda v: b'<vm id="%d">' % v, b"</vm>"),
         b"</kallsyms>")
pair_row("qerb-trace.xml core", "cluster", "a core takes the cluster its element lies in", QERB_TRACE, QERB_HEAD,
         lambda n, m: spread_over(m, [b'<core id="%d" name="c" cpuid="0x410fd050"/>' % j for j in range(n)],
                                  cluster_element, b"</cluster>"),
         QERB_TAIL)


# --- orders -----------------------------------------------------------------------

def ordered_document(size, order, kind, head, element, tail, interleave=None):
    """head, as many elements element(i) as fit, in the order asked for, and tail; interleave(items) lays the
    elements out over what holds them, for the interleaved order."""
    count = fill(size - 1, element, head, tail)[1]
    items = [element(i) for i in range(count)]
    body = interleave(items) if order == "interleaved" else in_order(items, order)
    return bytes([kind]) + head + b"".join(body) + tail


@ordered("metadata_documents", "applications.xml process", ("shuffled", "reversed", "reused"))
def _(size, order):
    """A chain of processes, each the parent of the next, listed in no order or each child before its parent; or
    listed in order, each of a pid that earlier processes had."""
    pid = (lambda i: i % 8) if order == "reused" else (lambda i: i)
    return ordered_document(size, order, APPLICATIONS, APPS_HEAD, lambda i: (
        b'<process uid="%d"%s pid="%d" name="p"/>' % (i + 1, b' puid="%d"' % i if i else b"", pid(i))), APPS_TAIL)


@ordered("metadata_documents", "applications.xml thread", ("reused",))
def _(size, order):
    """Processes of one thread each, whose tids earlier processes' threads had."""
    return ordered_document(size, order, APPLICATIONS, APPS_HEAD, lambda i: (
        b'<process uid="%d" pid="%d" name="p"><thread uid="%s" tid="%d" name="t"/></process>'
        % (i + 1, i, thread_uid(i), i % 8)), APPS_TAIL)


@ordered("metadata_documents", "kernel-symbols.xml symbol", ("shuffled", "reversed"))
def _(size, order):
    return ordered_document(size, order, KERNEL_SYMBOLS, SYMBOLS_HEAD,
                            lambda i: b'<symbol address="%s" type="t" name="s%d"/>' % (hex_address(i), i), SYMBOLS_TAIL)


CLUSTERS = 16


def over_clusters(items):
    return spread_over(CLUSTERS, items, cluster_element, b"</cluster>")


@ordered("metadata_documents", "devices.xml cpu", ("shuffled", "interleaved"))
def _(size, order):
    """Cpu numbers in no order in one cluster, or interleaved over 16."""
    head = DEVICES_HEAD if order == "interleaved" else DEVICES_HEAD + b'<cluster id="0" name="c">'
    tail = DEVICES_TAIL if order == "interleaved" else b"</cluster>" + DEVICES_TAIL
    return ordered_document(size - 40 * CLUSTERS, order, DEVICES, head, lambda i: b'<cpu no="%d" vm="0" name="c"/>' % i,
                            tail, over_clusters)


@ordered("metadata_documents", "capture counters.xml cpu", ("shuffled", "interleaved"))
def _(size, order):
    """Cpu ids in no order, or each naming one of 16 clusters in turn."""
    clusters = b"".join(b'<cluster id="%d" name="Cortex-A55"/>' % c for c in range(CLUSTERS))
    cluster = (lambda i: i % CLUSTERS) if order == "interleaved" else (lambda i: 0)
    return ordered_document(size, order, CAPTURE_COUNTERS, COUNTERS_HEAD + clusters,
                            lambda i: b'<cpu id="%d" cluster="%d"/>' % (i, cluster(i)), COUNTERS_TAIL,
                            lambda items: items)


@ordered("metadata_documents", "qerb-trace.xml core", ("shuffled", "interleaved"))
def _(size, order):
    head = QERB_HEAD if order == "interleaved" else QERB_HEAD + b'<cluster id="0" name="c">'
    tail = QERB_TAIL if order == "interleaved" else b"</cluster>" + QERB_TAIL
    return ordered_document(size - 40 * CLUSTERS, order, QERB_TRACE, head,
                            lambda i: b'<core id="%d" name="c" cpuid="0x410fd050"/>' % i, tail, over_clusters)


@ordered("metadata_documents", "events.xml spe", ("shuffled", "reversed"))
def _(size, order):
    """A chain of descriptions, each extending the one before, listed in no order or each before its parent."""
    return ordered_document(size, order, EVENTS, EVENTS_HEAD, lambda i: (
        b'<spe id="d%d" name="n"%s><address index="%d" name="a"/></spe>'
        % (i, b' extends="d%d"' % (i - 1) if i else b"", i % 256)), EVENTS_TAIL)


@ordered("metadata_documents", "warnings.xml warning", ("shuffled", "reversed"))
def _(size, order):
    return ordered_document(size, order, WARNINGS, b"<warnings>", lambda i: (
        b'<warning title="t%07d" category_id="misc" severity="low">w</warning>' % i), b"</warnings>")


@ordered("metadata_documents", "virtual-machines.xml vm", ("shuffled",))
def _(size, order):
    return ordered_document(size, order, VIRTUAL_MACHINES, b"<virtual-machines>", lambda i: (
        b'<vm uid="%d" base="0" start="10" end="20" monotonic_start="5"/>' % i), b"</virtual-machines>")


@ordered("metadata_documents", "database counters.xml counter", ("interleaved",))
def _(size, order):
    """Metrics, static counters and atrace counters in turn, which the reader takes kind by kind."""
    kinds = (lambda i: b'<metric counter="m%d"><vm vm="0" key="%d"/></metric>' % (i, i + 1),
             lambda i: b'<static_counter counter="s%d"><vm vm="0" key="%d"/></static_counter>' % (i, i + 1),
             lambda i: b'<atrace_counter name="a%d"><vm vm="0" key="%d"/></atrace_counter>' % (i, i + 1))
    return ordered_document(size, order, DB_COUNTERS, DB_HEAD, lambda i: kinds[i % 3](i), COUNTERS_TAIL,
                            lambda items: items)
