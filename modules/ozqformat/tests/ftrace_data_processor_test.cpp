// Kernel tracepoint data in pass two: raw records of the kernel's own
// formats (as this machine's tracefs describes them) through the VM's
// ftrace data processor, and Android trace markers through the atrace
// processor; the events they queue are read from the queue.

#include "ozqformat/pass_two/ftrace_data_processor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pass_two_test_support.hpp"
#include "tracepoint_records.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives ftrace_data_processor_t with one hand-built record at a time and compares what it queues,
// as text and in order. ftrace_fixture_t owns the VM state, the configuration and the processor;
// process() passes a format and raw bytes on, its result may hold a count key or a task state, and
// events() or annotation_events() prints the queue. The format gives each field's offset, so a
// record's bytes must be laid out to match it. Ids of custom channels and counters are shared by
// the whole process, so they are checked only relative to a starting value.
const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

using test::raw_t;

ds::ftrace::tracepoint_format_t format(std::string_view name, std::uint32_t id, std::string_view fields)
{
    return test::tracepoint_format(name, id, fields);
}

const auto cpu_idle = format("cpu_idle", 568,
                             "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n"
                             "\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n");
const auto cpu_frequency = format("cpu_frequency", 565,
                                  "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n"
                                  "\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n");
// The tests fill only prev_state at byte 32 and next_pid at byte 56. The last field ends at byte
// 64, hence records of 64 bytes.
const auto sched_switch = format("sched_switch", 372,
                                 "\tfield:char prev_comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
                                 "\tfield:pid_t prev_pid;\toffset:24;\tsize:4;\tsigned:1;\n"
                                 "\tfield:int prev_prio;\toffset:28;\tsize:4;\tsigned:1;\n"
                                 "\tfield:long prev_state;\toffset:32;\tsize:8;\tsigned:1;\n"
                                 "\tfield:char next_comm[16];\toffset:40;\tsize:16;\tsigned:0;\n"
                                 "\tfield:pid_t next_pid;\toffset:56;\tsize:4;\tsigned:1;\n"
                                 "\tfield:int next_prio;\toffset:60;\tsize:4;\tsigned:1;\n");
// buf has no fixed size: its text starts at byte 16, behind ip, which is why the marker tests
// write their text there.
const auto print = format("print", 5,
                          "\tfield:unsigned long ip;\toffset:8;\tsize:8;\tsigned:0;\n"
                          "\tfield:char buf[];\toffset:16;\tsize:0;\tsigned:0;\n");
const auto block_rq = format("block_rq_issue", 900, "\tfield:int bytes;\toffset:8;\tsize:4;\tsigned:1;\n");

std::string task_text(const task_id_t& t)
{
    return (t.pid ? std::to_string(*t.pid) : std::string("-")) + "/" + std::to_string(t.tid);
}

// Visitor that prints each queued event as its time and a short text. The template at the end
// catches the types without an overload of their own and prints "kind N", so an event nobody
// expected makes a comparison fail rather than vanish.
struct dump_t {
    std::vector<std::string> lines;
    void add(std::int64_t t, const std::string& s) { lines.push_back(std::to_string(t) + " " + s); }
    void operator()(std::int64_t t, const events::idle_event_t& e)
    {
        add(t, "idle " + std::to_string(e.core) + (e.online ? " online" : " idle"));
    }
    void operator()(std::int64_t t, const events::counter_event_t& e)
    {
        add(t, "counter kind=" + std::to_string(static_cast<int>(e.key_kind)) + " key=" + std::to_string(e.key) +
                   " value=" + std::to_string(e.value) +
                   (e.device_no ? " cpu=" + std::to_string(*e.device_no) : std::string()) +
                   (e.task ? " task=" + task_text(*e.task) : std::string()));
    }
    void operator()(std::int64_t t, const events::thread_context_switch_event_t& e)
    {
        add(t, "switch cpu=" + std::to_string(e.cpu) + " " + task_text(e.task) + " state=" + std::to_string(e.state));
    }
    void operator()(std::int64_t t, const events::annotation_text_flame_push_event_t& e)
    {
        add(t, "push " + task_text(e.task) + " " + e.channel_name + " [" + e.name + "] " + std::to_string(e.colour));
    }
    void operator()(std::int64_t t, const events::annotation_text_flame_pop_event_t& e)
    {
        add(t, "pop " + task_text(e.task) + " " + e.channel_name);
    }
    void operator()(std::int64_t t, const events::annotation_text_async_begin_event_t& e)
    {
        add(t, "begin " + std::to_string(e.cookie) + " " + e.channel_name + " [" + e.name + "]");
    }
    void operator()(std::int64_t t, const events::annotation_text_async_end_event_t& e)
    {
        add(t, "end " + std::to_string(e.cookie) + " " + e.channel_name);
    }
    template <class event_t>
    void operator()(std::int64_t t, const event_t&)
    {
        add(t, "kind " + std::to_string(events::event_kind_v<event_t>));
    }
};

// Holds a VM's pass-two state and a processor wired to its enqueuer and counter tables. Members
// are destroyed in reverse order, so the processor goes before the state it was built on; keep it
// declared last. Kernel version class 5 decides how sched_switch states are read.
struct ftrace_fixture_t {
    explicit ftrace_fixture_t(bool atrace = true) : state(all_on)
    {
        config.atrace_enabled = atrace;
        config.kernel_version_class = 5;
        processor = std::make_unique<ftrace_data_processor_t>(state.state->enqueuer(), state.inputs.cpufreq_counters,
                                                              state.inputs.tracepoint_counters,
                                                              state.inputs.atrace_counter_keys, config);
    }

    // A tracepoint counter: key, its "group/event" name, the field it reads.
    void define_counter(std::uint32_t key, const std::string& name, const std::string& field)
    {
        analysis::db::write::counter_consumer_description_t d;
        d.counter.key = static_cast<counter_key_t>(key);
        d.counter.common.ftrace_tracepoint_field = field;
        // A counter filed here takes effect although the processor was built earlier; the
        // frequency and generic counter tests rely on this. Filing a second counter under one name
        // redirects both lookups to the new key.
        auto& properties = state.inputs.properties;
        properties.counters[d.counter.key] = d;
        properties.tracepoints_by_name[name] = d.counter.key;
        properties.tracepoints_by_event[name.substr(name.find('/') + 1)] = d.counter.key;
    }

    // Sends one record as process 7, thread 8, on CPU 2 unless told otherwise. Those numbers
    // reappear as "task=7/8" and "cpu=2" where an event takes its origin from the caller and not
    // from the record. from_ftrace marks records of the page channel, for which several
    // tracepoints queue nothing.
    tracepoint_result_t process(std::int64_t t, const ds::ftrace::tracepoint_format_t& f, const raw_t& raw,
                                bool from_ftrace = false, std::uint32_t cpu = 2)
    {
        return processor->process_tracepoint(t, cpu, 7, 8, f, raw.bytes, from_ftrace);
    }

    std::vector<std::string> events()
    {
        dump_t dump;
        state.state->queue().visit_pending(dump);
        return dump.lines;
    }

    test::pass_two_state_fixture_t state;
    ftrace_config_t config;
    std::unique_ptr<ftrace_data_processor_t> processor;
};

// prev_state by kernel version class: markers first, then the lowest state
// bit picks the task state.
TEST(ftrace_data_processor, task_states_by_kernel_version_class)
{
    struct case_t {
        std::int32_t kernel_class;
        std::uint16_t prev_state;
        std::uint32_t state;
    };
    // The same bits change meaning with the class: 0x400 gives 1 in class 0 but 0 in classes 1 and
    // 2, and 0x040 gives 5 in class 3 but 3 in class 4. 0x003 has two bits set and gives the 3 of
    // 0x001, not the 2 of 0x002. In class 4, 0x100 alone gives 0, but together with 0x1000 it
    // gives 1. Class 6 is what kernel_version_class() returns for an invalid version.
    const std::vector<case_t> cases = {
        {0, 0x000, 1},  {0, 0x001, 3},  {0, 0x002, 2}, {0, 0x100, 0}, {0, 0x200, 0},  {0, 0x400, 1},  {1, 0x200, 3},
        {1, 0x400, 0},  {1, 0x003, 3},  {2, 0x400, 0}, {2, 0x800, 0}, {3, 0x800, 0},  {3, 0x1000, 0}, {3, 0x040, 5},
        {4, 0x1000, 1}, {4, 0x1100, 1}, {4, 0x100, 0}, {4, 0x080, 6}, {4, 0x040, 3},  {5, 0x1000, 1}, {5, 0x100, 0},
        {5, 0x080, 6},  {6, 0x100, 1},  {6, 0x020, 5}, {6, 0x008, 4}, {6, 0x8001, 3},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(to_task_state(c.kernel_class, c.prev_state), c.state)
            << "class " << c.kernel_class << " prev_state 0x" << std::hex << c.prev_state;
    }
}

// Idle: states 2, 0, exit, exit give idle, online, idle, online; the
// record's own CPU is not used.
TEST(ftrace_data_processor, idle_stack_per_cpu)
{
    ftrace_fixture_t f;
    std::int64_t t = 10;
    // Entered states stack up per CPU and an exit returns to the one below. State 2 is idle, state
    // 0 on top of it counts as online, the first exit uncovers state 2 and so reports idle again,
    // and the second empties the stack and reports online. The third finds the stack empty and
    // still reports online.
    for (const std::uint32_t state : {2u, 0u, cpu_idle_exit_state, cpu_idle_exit_state, cpu_idle_exit_state}) {
        EXPECT_EQ(f.process(t++, cpu_idle, raw_t(16).at(8, state).at(12, std::uint32_t{3})).count_key, std::nullopt);
    }
    EXPECT_THAT(f.events(), ElementsAre("10 idle 3 idle", "11 idle 3 online", "12 idle 3 idle", "13 idle 3 online",
                                        "14 idle 3 online"));
}

// sched_switch samples give a context switch to next_pid and its task
// state; from ftrace they give nothing. cpu_frequency in kHz becomes Hz on
// the CPU's counter, or the tracepoint's counter without one.
TEST(ftrace_data_processor, switches_and_frequencies)
{
    ftrace_fixture_t f;
    // prev_state 1 has its lowest bit set, which gives task state 3. The task is built from
    // next_pid alone, so it has no pid and prints as "-/4321".
    const raw_t switch_record = raw_t(64).at(32, std::int64_t{0x1}).at(56, std::int32_t{4321});
    EXPECT_EQ(f.process(10, sched_switch, switch_record).prev_task_state, 3u);
    EXPECT_EQ(f.process(11, sched_switch, switch_record, true).prev_task_state, std::nullopt);
    // No counter exists yet, so the record at 12 leaves no event. The same record at 13 gives
    // 1800000 * 1000 = 1800000000 on CPU 1, the record's cpu_id.
    f.process(12, cpu_frequency, raw_t(16).at(8, std::uint32_t{1800000}).at(12, std::uint32_t{1}));
    f.define_counter(44, "power/cpu_frequency", "");
    f.process(13, cpu_frequency, raw_t(16).at(8, std::uint32_t{1800000}).at(12, std::uint32_t{1}));
    EXPECT_THAT(f.events(),
                ElementsAre("10 switch cpu=2 -/4321 state=3", "13 counter kind=2 key=44 value=1800000000 cpu=1"));
}

// Other tracepoints through their counters: counted by occurrence when the
// counter names no field, else the field's value; no counter, nothing.
TEST(ftrace_data_processor, generic_tracepoint_counters)
{
    ftrace_fixture_t f;
    const raw_t record = raw_t(12).at(8, std::int32_t{-4096});
    EXPECT_EQ(f.process(10, block_rq, record).count_key, std::nullopt);
    // A counter without a field queues no event here: its key comes back in the result, for the
    // caller to count. No field is read, so even an empty record counts.
    f.define_counter(50, "block/block_rq_issue", "");
    EXPECT_EQ(f.process(11, block_rq, record).count_key, 50u);
    EXPECT_EQ(f.process(11, block_rq, raw_t(0)).count_key, 50u);
    // The same tracepoint now points at key 51, which reads a field. The value goes into the
    // queue, so count_key stays empty; a record of no bytes cannot hold the field and gives
    // neither event nor key.
    f.define_counter(51, "block/block_rq_issue", "bytes");
    EXPECT_EQ(f.process(12, block_rq, record).count_key, std::nullopt);
    EXPECT_EQ(f.process(13, block_rq, raw_t(0)).count_key, std::nullopt);
    EXPECT_THAT(f.events(), ElementsAre("12 counter kind=2 key=51 value=-4096 cpu=2 task=7/8"));
}

// The atrace marker grammar, through "print" records: each text with the
// events it gives.
TEST(ftrace_data_processor, atrace_marker_grammar)
{
    struct case_t {
        std::string text;
        std::vector<std::string> events;
    };
    const std::string push = "10 push 7/8 Android Flamechart ";
    // The task is the 7/8 given by process(), not the 12 in the marker. For B the marker's number
    // must still parse: -3 passes, "x" and an empty one do not. A B name keeps its bars, while a C
    // value is what follows the last bar, so "a|b|-7" gives -7. C values are strict decimal: a
    // trailing space or 0x10 drops the marker. A cookie of -1 is refused, and E needs no number.
    const std::vector<case_t> cases = {
        {"B|12|frame 1", {push + "[frame 1] " + std::to_string(atrace_name_colour("frame 1"))}},
        {"B|12|a|b|c", {push + "[a|b|c] " + std::to_string(atrace_name_colour("a|b|c"))}},
        {"B|-3|", {push + "[] 33554432"}},
        {"B|x|a", {}},
        {"B||a", {}},
        {"B|12", {}},
        {"E", {"10 pop 7/8 Android Flamechart"}},
        {"E|12", {"10 pop 7/8 Android Flamechart"}},
        {"Ex", {}},
        {"C|12|fps|60", {"10 counter kind=1 key=0 value=60 task=7/8"}},
        {"C|12|a|b|-7", {"10 counter kind=1 key=0 value=-7 task=7/8"}},
        {"C|12|fps", {}},
        {"C|12||60", {}},
        {"C|12|fps|60 ", {}},
        {"C|12|fps|0x10", {}},
        {"S|12|load|42", {"10 begin 42 Android Async [load]"}},
        {"F|12|load|42", {"10 end 42 Android Async"}},
        {"S|12|load|-1", {}},
        {"F|12|load|x", {}},
        {"X|12|a", {}},
        {"", {}},
    };
    for (const case_t& c : cases) {
        // A fresh fixture for each case keeps the events apart and lets counter keys start at 0
        // again.
        ftrace_fixture_t f;
        // The newlines have to be cut before the marker is parsed: "60" with one trailing space is
        // refused, while "60" with these two newlines is accepted.
        f.process(10, print, raw_t(16).text(16, c.text + "\n\n"));
        EXPECT_EQ(f.events(), c.events) << c.text;
    }

    // A disabled processor ignores every form.
    ftrace_fixture_t off(false);
    for (const std::string text : {"E", "B|1|a", "C|1|a|1"}) {
        off.process(10, print, raw_t(16).text(16, text));
    }
    EXPECT_THAT(off.events(), IsEmpty());

    // Counter keys in order of first appearance.
    ftrace_fixture_t keys;
    // b is seen first and gets key 0, a gets key 1, and the second b finds its key 0 again.
    keys.process(10, print, raw_t(16).text(16, "C|1|b|1"));
    keys.process(11, print, raw_t(16).text(16, "C|1|a|1"));
    keys.process(12, print, raw_t(16).text(16, "C|1|b|2"));
    EXPECT_THAT(keys.events(),
                ElementsAre("10 counter kind=1 key=0 value=1 task=7/8", "11 counter kind=1 key=1 value=1 task=7/8",
                            "12 counter kind=1 key=0 value=2 task=7/8"));
    EXPECT_EQ(keys.state.inputs.atrace_counter_keys.name_of(1), "a");
}

// Name colours: 64-bit FNV-1a of the name, modulo 4, one of four values.
TEST(ftrace_data_processor, atrace_colours)
{
    // Modulo 4 keeps the two lowest bits, so the last hex digit of the hash decides the colour: c
    // ends in binary 00 and picks 0x1000000, 5 ends in 01 and picks 0x2000000.
    EXPECT_EQ(atrace_name_colour(""), 0x2000000u);
    // FNV-1a("a") = 0xaf63dc4c8601ec8c: 0 mod 4.
    EXPECT_EQ(atrace_name_colour("a"), 0x1000000u);
    // FNV-1a("b") = 0xaf63df4c8601f1a5: 1 mod 4.
    EXPECT_EQ(atrace_name_colour("b"), 0x2000000u);
}


// Records of the custom annotation and GPU driver tracepoints: texts are
// dynamic locations after the fixed fields.
using record_t = test::located_record_t;
const auto& dovek_text = test::dovek_text_format();
const auto& dovek_counter = test::dovek_counter_format();

// A __data_loc field holds a 4-byte word that tells where the text lies in the record and how long
// it is. The fixed part ends at byte 20, so a bookmark record starts with 20 bytes and its label
// is added behind them.
const auto dovek_bookmark = format("dovek_bookmark", 1202,
                                   "\tfield:int tid;\toffset:8;\tsize:4;\tsigned:1;\n"
                                   "\tfield:unsigned int color;\toffset:12;\tsize:4;\tsigned:0;\n"
                                   "\tfield:__data_loc char[] label;\toffset:16;\tsize:4;\tsigned:0;\n");
raw_t text_record(std::int32_t tid, std::string_view channel, std::uint32_t colour, std::string_view label)
{
    return test::dovek_text_record(tid, channel, colour, label);
}

raw_t counter_record(std::int32_t tid, std::string_view title, std::string_view name, std::int32_t is_delta,
                     std::int64_t value)
{
    return test::dovek_counter_record(tid, title, name, is_delta, value);
}

// Adds the annotation and activity events to dump_t. The using declaration is needed: without it
// the operators declared here would hide those of the base, and idle or counter events could not
// be visited. With it, the exact overloads here win over the base's template.
struct annotation_dump_t : dump_t {
    using dump_t::operator();
    void operator()(std::int64_t t, const events::annotation_text_name_channel_event_t& e)
    {
        add(t, "channel " + task_text(e.task) + " set=" + std::to_string(e.channel_set) +
                   " group=" + std::to_string(e.group) + " channel=" + std::to_string(e.channel) + " " + e.name);
    }
    void operator()(std::int64_t t, const events::annotation_text_event_t& e)
    {
        add(t, "text " + task_text(e.task) + " set=" + std::to_string(e.channel_set) +
                   " channel=" + std::to_string(e.channel) + " colour=" + std::to_string(e.colour) + " " + e.text);
    }
    void operator()(std::int64_t t, const events::annotation_bookmark_event_t& e)
    {
        add(t, "bookmark " + (e.task ? task_text(*e.task) : std::string("none")) +
                   " colour=" + std::to_string(e.colour) + " " + e.text);
    }
    void operator()(std::int64_t t, const events::activity_switch_event_t& e)
    {
        // A device of 99 stands for an event without one. "slot" is the event's own field, which
        // the job slot records set to 1 for running and 0 otherwise; the job slot itself shows in
        // the key.
        add(t, "activity key=" + std::to_string(e.key) + " slot=" + std::to_string(e.slot) +
                   " device=" + std::to_string(e.device_no.value_or(99)) +
                   " task=" + (e.task ? task_text(*e.task) : std::string("none")));
    }
};

std::vector<std::string> annotation_events(ftrace_fixture_t& f)
{
    annotation_dump_t dump;
    f.state.state->queue().visit_pending(dump);
    return dump.lines;
}

// A new channel's name comes before its first text; a negative tid on a
// text is thread 0. Channel ids are handed out process-wide, so a second VM
// gets a new id for the same name: only their order is known.
TEST(ftrace_data_processor, custom_text_channels_take_process_wide_ids)
{
    // This is the latest id at this point, so the first new channel gets one more. The expected
    // numbers hold only while nothing else in the process takes a channel id before the test ends.
    const std::uint32_t before = next_kernel_annotation_channel_id();
    ftrace_fixture_t f;
    // "gpu" takes before + 1 and "io" before + 2; the third record finds "gpu" again and queues
    // only its text. The colour passes through unchanged, 0xFF0000FF being 4278190335.
    EXPECT_EQ(f.process(10, dovek_text, text_record(12, "gpu", 0xFF0000FF, "submit")).count_key, std::nullopt);
    f.process(11, dovek_text, text_record(-5, "io", 7, "read"));
    f.process(12, dovek_text, text_record(12, "gpu", 8, "done"));
    const auto id = [&](std::uint32_t offset) { return std::to_string(before + offset); };
    EXPECT_THAT(annotation_events(f), ElementsAre("10 channel -/12 set=0 group=0 channel=" + id(1) + " gpu",
                                                  "10 text -/12 set=0 channel=" + id(1) + " colour=4278190335 submit",
                                                  "11 channel -/0 set=0 group=0 channel=" + id(2) + " io",
                                                  "11 text -/0 set=0 channel=" + id(2) + " colour=7 read",
                                                  "12 text -/12 set=0 channel=" + id(1) + " colour=8 done"));

    // This VM has not named "gpu" yet, so it queues the channel's name itself and takes before +
    // 3, the next id.
    ftrace_fixture_t other_vm;
    other_vm.process(20, dovek_text, text_record(12, "gpu", 0, "x"));
    EXPECT_THAT(annotation_events(other_vm), ElementsAre("20 channel -/12 set=0 group=0 channel=" + id(3) + " gpu",
                                                         "20 text -/12 set=0 channel=" + id(3) + " colour=0 x"));
}

// Bookmarks and counters with a negative tid have no task; a counter's
// first record defines it (absolute and averaged, or delta and
// accumulated), later ones reuse its id without reading its definition
// again. Other "dovek_" names and the page channel's records give nothing.
TEST(ftrace_data_processor, custom_bookmarks_and_counters)
{
    const std::uint32_t before = next_custom_kernel_counter_id();
    ftrace_fixture_t f;
    f.process(10, dovek_bookmark, record_t(20).at(8, -1).at(12, 5u).text(16, "start").raw);
    f.process(11, dovek_bookmark, record_t(20).at(8, 3).at(12, 6u).text(16, "here").raw);
    f.process(12, dovek_counter, counter_record(-1, "Memory", "used", 0, -40), false, 3);
    f.process(13, dovek_counter, counter_record(9, "Memory", "freed", 1, 12), false, 1);
    // Without units or isdelta: the definition is not read again.
    const auto bare = format("dovek_counter", 1203,
                             "\tfield:int tid;\toffset:8;\tsize:4;\tsigned:1;\n"
                             "\tfield:__data_loc char[] title;\toffset:12;\tsize:4;\tsigned:0;\n"
                             "\tfield:__data_loc char[] name;\toffset:16;\tsize:4;\tsigned:0;\n"
                             "\tfield:s64 value;\toffset:24;\tsize:8;\tsigned:1;\n");
    // Title "Memory" and name "used" match the counter defined at time 12, so the value 7 lands on
    // before + 1, with the CPU and tid of this record.
    f.process(14, bare, record_t(32).at(8, 9).text(12, "Memory").text(16, "used").at(24, std::int64_t{7}).raw);
    const auto other = format("dovek_other", 1204, "\tfield:int tid;\toffset:8;\tsize:4;\tsigned:1;\n");
    EXPECT_EQ(f.process(15, other, raw_t(12)).count_key, std::nullopt);
    f.process(16, dovek_counter, counter_record(1, "Memory", "used", 0, 1), true);
    f.process(16, dovek_text, text_record(1, "gpu", 0, "x"), true);

    const auto id = [&](std::uint32_t offset) { return std::to_string(before + offset); };
    EXPECT_THAT(annotation_events(f), ElementsAre("10 bookmark none colour=5 start", "11 bookmark -/3 colour=6 here",
                                                  "12 counter kind=4 key=" + id(1) + " value=-40 cpu=3",
                                                  "13 counter kind=4 key=" + id(2) + " value=12 cpu=1 task=-/9",
                                                  "14 counter kind=4 key=" + id(1) + " value=7 cpu=2 task=-/9"));

    // Two definitions stand for three counter records, because "used" came twice. The map's key
    // pairs the id with the counter kind.
    const auto& definitions = f.state.state->writer().counter_key_registry().dynamic_counter_definitions;
    ASSERT_EQ(definitions.size(), 2u);
    const auto& absolute =
        definitions.at({static_cast<std::int32_t>(before + 1), events::counter_key_kind_t::kernel_annotation_counter})
            .common.basic_properties;
    EXPECT_EQ(absolute.title, "Memory");
    EXPECT_EQ(absolute.name, "used");
    EXPECT_EQ(absolute.units, "ms");
    EXPECT_EQ(absolute.description, "A custom user-generated kernel counter");
    EXPECT_EQ(absolute.counter_class, counter_class_t::absolute);
    EXPECT_EQ(absolute.counter_display, counter_display_t::average);
    EXPECT_FALSE(absolute.average_selection);
    EXPECT_EQ(absolute.device_type.basic_device_type, basic_device_type_t::system_wide);
    EXPECT_EQ(absolute.is_process_counter, is_process_counter_t::yes);
    EXPECT_EQ(absolute.colour, 0xFFD0D0D0u);
    const auto& delta =
        definitions.at({static_cast<std::int32_t>(before + 2), events::counter_key_kind_t::kernel_annotation_counter})
            .common.basic_properties;
    EXPECT_EQ(delta.counter_class, counter_class_t::delta);
    EXPECT_EQ(delta.counter_display, counter_display_t::accumulate);
    EXPECT_TRUE(delta.average_selection);
}

// A required field that is missing or of another type ends the generation.
TEST(ftrace_data_processor, custom_tracepoints_without_their_fields_break_an_invariant)
{
    ftrace_fixture_t f;
    // tid is 8 bytes wide here and the record is filled to match, so it is the field's type that
    // fails, not its data.
    const auto wide_tid = format("dovek_bookmark", 1202,
                                 "\tfield:s64 tid;\toffset:8;\tsize:8;\tsigned:1;\n"
                                 "\tfield:unsigned int color;\toffset:16;\tsize:4;\tsigned:0;\n"
                                 "\tfield:__data_loc char[] label;\toffset:20;\tsize:4;\tsigned:0;\n");
    EXPECT_THROW(f.process(10, wide_tid, record_t(24).at(8, std::int64_t{3}).text(20, "x").raw), assertion_failure_t);
    const auto no_label = format("dovek_text", 1201,
                                 "\tfield:int tid;\toffset:8;\tsize:4;\tsigned:1;\n"
                                 "\tfield:__data_loc char[] channel;\toffset:12;\tsize:4;\tsigned:0;\n"
                                 "\tfield:unsigned int color;\toffset:16;\tsize:4;\tsigned:0;\n");
    EXPECT_THROW(f.process(11, no_label, record_t(20).at(8, 1).text(12, "c").raw), assertion_failure_t);
}

// One layout serves the GPU event names of the test below. event_id takes 8 bytes from 16 on,
// which leaves bytes 12 to 15 without a field, and value ends at byte 40, the size dulra()
// allocates.
const std::string_view dulra_fields = "\tfield:u32 gpu_id;\toffset:8;\tsize:4;\tsigned:0;\n"
                                      "\tfield:u64 event_id;\toffset:16;\tsize:8;\tsigned:0;\n"
                                      "\tfield:u32 tgid;\toffset:24;\tsize:4;\tsigned:0;\n"
                                      "\tfield:u32 pid;\toffset:28;\tsize:4;\tsigned:0;\n"
                                      "\tfield:s64 value;\toffset:32;\tsize:8;\tsigned:1;\n";

// Fills a record of dulra_fields. The argument order is not the byte order: value, at byte 32,
// comes second, so calls can leave out the ids. gpu defaults to 1, which shows up as "cpu=1" where
// an event reports the GPU as its device.
raw_t dulra(std::uint64_t event_id, std::int64_t value = 0, std::uint32_t gpu = 1, std::uint32_t tgid = 0,
            std::uint32_t pid = 0)
{
    return std::move(raw_t(40).at(8, gpu).at(16, event_id).at(24, tgid).at(28, pid).at(32, value));
}

// The GPU driver's counters on the keys the capture gave them; a slot
// without key gives nothing.
TEST(ftrace_data_processor, gpu_driver_tracepoints_on_their_counters)
{
    ftrace_fixture_t f;
    // The fixture has already built a processor without GPU keys, so once the slots are filled the
    // processor is built again with the new configuration. A second argument to gpu_counter_slot()
    // steps on from the first slot of a group: shader_core_0 with 1 is the second core.
    auto& keys = f.config.gpu_counter_keys;
    const auto key = [](std::uint32_t k) { return std::optional(static_cast<counter_key_t>(k)); };
    keys[gpu_counter_slot(gpu_counter_slot_t::shader_core_0)] = key(70);
    keys[gpu_counter_slot(gpu_counter_slot_t::shader_core_0, 1)] = key(71);
    keys[gpu_counter_slot(gpu_counter_slot_t::tiler)] = key(72);
    keys[gpu_counter_slot(gpu_counter_slot_t::l2_bit_0)] = key(73);
    keys[gpu_counter_slot(gpu_counter_slot_t::l2_bit_4)] = key(74);
    keys[gpu_counter_slot(gpu_counter_slot_t::address_space_0, 2)] = key(75);
    keys[gpu_counter_slot(gpu_counter_slot_t::page_fault_0, 1)] = key(76);
    keys[gpu_counter_slot(gpu_counter_slot_t::total_allocated_pages)] = key(77);
    keys[gpu_counter_slot(gpu_counter_slot_t::job_slot_0)] = key(78);
    keys[gpu_counter_slot(gpu_counter_slot_t::job_slot_2)] = key(79);
    f.processor = std::make_unique<ftrace_data_processor_t>(f.state.state->enqueuer(), f.state.inputs.cpufreq_counters,
                                                            f.state.inputs.tracepoint_counters,
                                                            f.state.inputs.atrace_counter_keys, f.config);
    const auto event = [&](std::string_view name) { return format(name, 1300, dulra_fields); };
    const auto pm = event("dulra_pm_status");
    // event_id picks the unit and value is a bit mask of what is on. 0x3 turns cores 0 and 1 on,
    // giving 100 on keys 70 and 71; 0x1 then differs only in bit 1, so only key 71 drops to 0.
    // 0x11 under 0x120 sets L2 bits 0 and 4, keys 73 and 74. 0x130 gives nothing.
    f.process(10, pm, dulra(0x100, 0x3));
    f.process(11, pm, dulra(0x100, 0x1));
    f.process(12, pm, dulra(0x110, 0x1));
    f.process(13, pm, dulra(0x120, 0x11));
    f.process(14, pm, dulra(0x130, 0xFF));
    // event_id is the address space and the GPU id becomes the device. Space 2 has key 75, which
    // goes to 100 when in use and to 0 when released; space 1 has no key. The page fault records
    // below index their slots the same way, but queue value itself, sign included.
    f.process(20, event("dulra_mmu_as_in_use"), dulra(2, 0, 4));
    f.process(21, event("dulra_mmu_as_released"), dulra(2, 0, 4));
    f.process(22, event("dulra_mmu_as_in_use"), dulra(1));
    f.process(23, event("dulra_page_fault_insert_pages"), dulra(1, -3, 5));
    f.process(24, event("dulra_page_fault_insert_pages"), dulra(4, 9));
    // Here event_id carries the total, and each record queues the total of the one before: 10
    // gives 0, and 25 gives 10.
    f.process(30, event("dulra_total_alloc_pages_change"), dulra(10));
    f.process(31, event("dulra_total_alloc_pages_change"), dulra(25));
    // Slot in bits 16 to 23, state in bits 24 to 27: states 1 and 4 run.
    f.process(40, event("dulra_job_slots_event"), dulra(0x01000000, 0, 2, 100, 101));
    // 0x04020000 is state 4 in slot 2, which has key 79; its pid is 0, so the task falls back to
    // the tgid, 100. 0x02000000 is state 2, reported as not running. Slots 1 and 3 have no key
    // here and give nothing.
    f.process(41, event("dulra_job_slots_event"), dulra(0x04020000, 0, 2, 100, 0));
    f.process(42, event("dulra_job_slots_event"), dulra(0x02000000, 0, 2, 100, 101));
    f.process(43, event("dulra_job_slots_event"), dulra(0x01010000, 0, 2, 100, 101));
    f.process(44, event("dulra_job_slots_event"), dulra(0x01030000, 0, 2, 100, 101));
    f.process(45, event("dulra_other"), dulra(1, 1));
    // The page channel's records give nothing.
    f.process(50, pm, dulra(0x100, 0x0), true);
    EXPECT_THAT(annotation_events(f),
                ElementsAre("10 counter kind=2 key=70 value=100 cpu=2", "10 counter kind=2 key=71 value=100 cpu=2",
                            "11 counter kind=2 key=71 value=0 cpu=2", "12 counter kind=2 key=72 value=100 cpu=2",
                            "13 counter kind=2 key=73 value=100 cpu=2", "13 counter kind=2 key=74 value=100 cpu=2",
                            "20 counter kind=2 key=75 value=100 cpu=4", "21 counter kind=2 key=75 value=0 cpu=4",
                            "23 counter kind=2 key=76 value=-3 cpu=5", "30 counter kind=2 key=77 value=0 cpu=1",
                            "31 counter kind=2 key=77 value=10 cpu=1", "40 activity key=78 slot=1 device=2 task=-/101",
                            "41 activity key=79 slot=1 device=2 task=-/100",
                            "42 activity key=78 slot=0 device=2 task=-/101"));

    // Without event_id the record breaks an invariant.
    const auto no_event_id = format("dulra_pm_status", 1300, "\tfield:u64 value;\toffset:8;\tsize:8;\tsigned:0;\n");
    // dulra_pm_status is recognised by its name, and from then on its fields are required; an
    // unhandled name such as dulra_other just queues nothing.
    EXPECT_THROW(f.process(60, no_event_id, raw_t(16)), assertion_failure_t);
}

} // namespace
} // namespace vantor::ozqformat::pass_two
