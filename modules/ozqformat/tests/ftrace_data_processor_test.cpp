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

namespace vantor::ozqformat::pass_two {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

constexpr std::string_view common_fields =
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n";

ds::ftrace::tracepoint_format_t format(std::string_view name, std::uint32_t id, std::string_view fields)
{
    return ds::ftrace::parse_tracepoint_format("name: " + std::string(name) + "\nID: " + std::to_string(id) +
                                               "\nformat:\n" + std::string(common_fields) + std::string(fields) +
                                               "\nprint fmt: \"\"\n");
}

const auto cpu_idle = format("cpu_idle", 568,
                             "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n"
                             "\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n");
const auto cpu_frequency = format("cpu_frequency", 565,
                                  "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n"
                                  "\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n");
const auto sched_switch = format("sched_switch", 372,
                                 "\tfield:char prev_comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
                                 "\tfield:pid_t prev_pid;\toffset:24;\tsize:4;\tsigned:1;\n"
                                 "\tfield:int prev_prio;\toffset:28;\tsize:4;\tsigned:1;\n"
                                 "\tfield:long prev_state;\toffset:32;\tsize:8;\tsigned:1;\n"
                                 "\tfield:char next_comm[16];\toffset:40;\tsize:16;\tsigned:0;\n"
                                 "\tfield:pid_t next_pid;\toffset:56;\tsize:4;\tsigned:1;\n"
                                 "\tfield:int next_prio;\toffset:60;\tsize:4;\tsigned:1;\n");
const auto print = format("print", 5,
                          "\tfield:unsigned long ip;\toffset:8;\tsize:8;\tsigned:0;\n"
                          "\tfield:char buf[];\toffset:16;\tsize:0;\tsigned:0;\n");
const auto block_rq = format("block_rq_issue", 900, "\tfield:int bytes;\toffset:8;\tsize:4;\tsigned:1;\n");

// A record of the given size with little-endian values at offsets.
struct raw_t {
    std::vector<std::uint8_t> bytes;
    explicit raw_t(std::size_t size) : bytes(size) {}
    template <class value_t>
    raw_t& at(std::size_t offset, value_t value)
    {
        std::memcpy(bytes.data() + offset, &value, sizeof value);
        return *this;
    }
    raw_t& text(std::size_t offset, std::string_view s)
    {
        bytes.resize(offset + s.size() + 1);
        std::memcpy(bytes.data() + offset, s.data(), s.size());
        return *this;
    }
};

std::string task_text(const task_id_t& t)
{
    return (t.pid ? std::to_string(*t.pid) : std::string("-")) + "/" + std::to_string(t.tid);
}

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
        auto& properties = state.inputs.properties;
        properties.counters[d.counter.key] = d;
        properties.tracepoints_by_name[name] = d.counter.key;
        properties.tracepoints_by_event[name.substr(name.find('/') + 1)] = d.counter.key;
    }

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
    const raw_t switch_record = raw_t(64).at(32, std::int64_t{0x1}).at(56, std::int32_t{4321});
    EXPECT_EQ(f.process(10, sched_switch, switch_record).prev_task_state, 3u);
    EXPECT_EQ(f.process(11, sched_switch, switch_record, true).prev_task_state, std::nullopt);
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
    f.define_counter(50, "block/block_rq_issue", "");
    EXPECT_EQ(f.process(11, block_rq, record).count_key, 50u);
    EXPECT_EQ(f.process(11, block_rq, raw_t(0)).count_key, 50u);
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
        ftrace_fixture_t f;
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
    EXPECT_EQ(atrace_name_colour(""), 0x2000000u);
    // FNV-1a("a") = 0xaf63dc4c8601ec8c: 0 mod 4.
    EXPECT_EQ(atrace_name_colour("a"), 0x1000000u);
    // FNV-1a("b") = 0xaf63df4c8601f1a5: 1 mod 4.
    EXPECT_EQ(atrace_name_colour("b"), 0x2000000u);
}

} // namespace
} // namespace vantor::ozqformat::pass_two
