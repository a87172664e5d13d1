// Perf records of a perf_data block, built with the test encoder, through
// the VM's perf record parser of pass two: what each record queues, at what
// time, and what it leaves in the parser's tables.

#include "ozqformat/pass_two/ring_buffer_parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "core/logging/logging.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "pass_one_test_support.hpp"
#include "pass_two_test_support.hpp"
#include "recording_log_sink.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using namespace ds::perf;
using test::bytes_t;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using vantor::testing::perf_pid_tid_word;
using vantor::testing::perf_words_t;

const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

std::string task_text(const task_id_t& task)
{
    return (task.pid ? std::to_string(*task.pid) : std::string("-")) + "/" + std::to_string(task.tid);
}

std::string task_text(const std::optional<task_id_t>& task)
{
    return task ? task_text(*task) : std::string("none");
}

std::string hex(std::uint64_t value)
{
    std::ostringstream out;
    out << std::hex << value;
    return out.str();
}

// One line per queued event: its time, kind and the fields these tests read.
struct event_dump_t {
    std::vector<std::string> lines;

    void add(std::int64_t t, const std::string& text) { lines.push_back(std::to_string(t) + " " + text); }

    void operator()(std::int64_t t, const events::thread_rename_event_t& e)
    {
        add(t, "rename " + task_text(e.task) + " " + e.name + (e.exec ? " exec" : ""));
    }
    void operator()(std::int64_t t, const events::thread_fork_event_t& e)
    {
        add(t, "fork " + task_text(e.parent) + " > " + task_text(e.child));
    }
    void operator()(std::int64_t t, const events::thread_exit_event_t& e) { add(t, "exit " + task_text(e.task)); }
    void operator()(std::int64_t t, const events::thread_mmap_event_t& e)
    {
        add(t, "mmap " + task_text(e.task) + " " + hex(e.start) + "+" + hex(e.length) + "@" + hex(e.page_offset) + " " +
                   e.file_name + " build_id=" + std::to_string(e.build_id.size()));
    }
    void operator()(std::int64_t t, const events::thread_context_switch_event_t& e)
    {
        add(t, "switch cpu=" + std::to_string(e.cpu) + " " + task_text(e.task) + " state=" + std::to_string(e.state));
    }
    void operator()(std::int64_t t, const events::warning_event_t<std::optional<task_id_t>>& e)
    {
        add(t, "warning " + task_text(e.task) + " " + e.warning.title + " / " + e.warning.text + " / " +
                   std::to_string(static_cast<int>(e.warning.category)) + " " +
                   std::to_string(static_cast<int>(e.warning.severity)));
    }
    void operator()(std::int64_t t, const events::annotation_bookmark_event_t& e)
    {
        add(t, "bookmark " + task_text(e.task) + " " + hex(e.colour) + " " + e.text);
    }
    void operator()(std::int64_t t, const events::thread_backtrace_event_t& e)
    {
        std::string chain;
        for (const std::uint64_t entry : e.call_chain) {
            chain +=
                " " + (is_perf_context_marker(entry) ? std::to_string(static_cast<std::int64_t>(entry)) : hex(entry));
        }
        add(t, "backtrace class=" + std::to_string(e.classification) + " cpu=" + std::to_string(e.cpu) + " " +
                   task_text(e.task) + " chain" + chain);
    }
    template <class event_t>
    void operator()(std::int64_t t, const event_t&)
    {
        add(t, "kind " + std::to_string(events::event_kind_v<event_t>));
    }
};

constexpr std::uint64_t sample_id_all = std::uint64_t{1} << perf_attr_flag::sample_id_all;

// One cpu-clock attribute without ids: sample_id_all, and its trailer
// {pid, tid}, time, {cpu}.
perf_event_attr_t clock_attribute(std::uint64_t extra_sample_type = 0, std::uint64_t extra_flags = 0)
{
    perf_event_attr_t attr;
    attr.type = perf_type_software;
    attr.config = perf_count_sw_cpu_clock;
    attr.sample_period = 100000;
    attr.sample_type = perf_sample_ip | perf_sample_tid | perf_sample_time | perf_sample_cpu | perf_sample_period |
                       perf_sample_callchain | extra_sample_type;
    attr.flag_bits = sample_id_all | extra_flags;
    return attr;
}

// A pass-two state whose VM has the given attributes (key 1 the first, and
// the default key when it is the only one), with perf times mapped to
// themselves and monotonic times 1000 ns lower.
struct records_fixture_t {
    explicit records_fixture_t(std::vector<perf_event_attr_t> attributes = {clock_attribute()})
        : state(all_on), attrs(std::move(attributes))
    {
        auto& perf = state.inputs.vm_state.perf_state;
        for (std::size_t i = 0; i < attrs.size(); ++i) {
            perf.attributes[static_cast<std::uint32_t>(i + 1)] = attrs[i];
        }
        perf.id_bits = attrs.front().sample_type & perf_sample_id_placement_bits;
        if (attrs.size() == 1) {
            perf.default_key = 1;
        }
        state.inputs.timesync.monotonic_base = 1000;
    }

    perf_words_t trailer(std::uint32_t pid, std::uint32_t tid, std::uint64_t time, std::uint32_t cpu) const
    {
        vantor::testing::perf_sample_id_fields_t fields;
        fields.pid = pid;
        fields.tid = tid;
        fields.time = time;
        fields.cpu = cpu;
        return vantor::testing::perf_sample_id_trailer(attrs.front().sample_type, fields);
    }

    // Parses every record of the block, one call each.
    void parse(const std::vector<perf_words_t>& records, std::uint32_t device = 0)
    {
        bytes_t bytes;
        for (const perf_words_t& record : records) {
            const bytes_t packed = vantor::testing::pack_perf_words(record);
            bytes.insert(bytes.end(), packed.begin(), packed.end());
        }
        const codec::perf_data_block_t block{state::frame_address_t{0, 0, bytes.size()}, 0, bytes, device};
        std::uint64_t offset = 0;
        while (offset < bytes.size()) {
            const std::uint64_t next = parser().parse(block, offset);
            ASSERT_GT(next, offset);
            offset = next;
        }
    }

    std::string failure_of(const std::vector<perf_words_t>& records)
    {
        return ozqformat::testing::failure_of([&] { parse(records); });
    }

    std::vector<std::string> events()
    {
        event_dump_t dump;
        state.state->queue().visit_pending(dump);
        return dump.lines;
    }

    ring_buffer_parser_t& parser() { return state.state->perf_records(); }

    test::pass_two_state_fixture_t state;
    std::vector<perf_event_attr_t> attrs;
};

perf_words_t record(std::uint32_t type, std::uint16_t misc, const perf_words_t& body)
{
    return vantor::testing::perf_record_words(type, misc, body);
}

perf_words_t join(perf_words_t words, const perf_words_t& more)
{
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

// Header-only records of any type, unknown types and the wide sizes of
// types from 0x8000 (a 32-bit size whose upper half is the misc field) are
// stepped over whole.
TEST(pass_two_perf_records, size_rule_and_skipped_records)
{
    records_fixture_t f;
    const perf_words_t header_only_sample = {vantor::testing::perf_header_word(9, 0, 8)};
    const perf_words_t unknown = record(0x44, 0, {1, 2, 3});
    // 0x10010 bytes: the header and 8193 words.
    const perf_words_t wide = record(0x8123, 0, perf_words_t(8193, 7));
    ASSERT_EQ(wide.front() >> 32, 0x0010'0001u);
    const perf_words_t comm = vantor::testing::perf_comm_record(5, 5, "app", f.trailer(5, 5, 700, 1));
    f.parse({header_only_sample, unknown, wide, comm});
    EXPECT_THAT(f.events(), ElementsAre("700 rename 5/5 app"));
}

// LOST: one warning and one red bookmark, and the CPU's loss mark; the
// LOST_SAMPLES record only warns, under its own title; a loss without time
// does nothing.
TEST(pass_two_perf_records, data_losses)
{
    const std::string text = "Some data was lost during the capture process. This report will be incomplete.";
    records_fixture_t f;
    f.parse({vantor::testing::perf_lost_record(0, 12, f.trailer(7, 8, 5000, 2)),
             record(13, 0, join({4}, f.trailer(7, 9, 6000, 3))),
             vantor::testing::perf_lost_record(0, 1, f.trailer(7, 8, 0, 4)),
             record(13, 0, join({4}, f.trailer(7, 9, 0, 5)))},
            9);
    EXPECT_THAT(f.events(),
                ElementsAre("5000 warning 7/8 Incomplete Capture / " + text + " / 14 2",
                            "5000 bookmark 7/8 ffff0000 " + text,
                            "6000 warning 7/9 Incomplete Capture (PERF_RECORD_LOST_SAMPLES) / " + text + " / 14 2"));
    EXPECT_EQ(f.parser().data_loss_mark(2), 5000);
    EXPECT_EQ(f.parser().data_loss_mark(3), 6000);
    EXPECT_EQ(f.parser().data_loss_mark(4), std::nullopt);
    EXPECT_EQ(f.parser().data_loss_mark(5), std::nullopt);
}

// Tasks of record bodies: a negative pid or tid is the idle task, tid 0
// stands for the pid; exec is misc bit 13. FORK and EXIT take their own time
// word over the trailer's.
TEST(pass_two_perf_records, comm_fork_and_exit)
{
    records_fixture_t f;
    f.parse({vantor::testing::perf_comm_record(0xFFFFFFFF, 12, "a", f.trailer(1, 1, 100, 0)),
             vantor::testing::perf_comm_record(7, 0xFFFFFFFF, "b", f.trailer(1, 1, 110, 0)),
             vantor::testing::perf_comm_record(7, 0, "c", f.trailer(1, 1, 120, 0)),
             vantor::testing::perf_comm_record(7, 9, "d", f.trailer(1, 1, 130, 0), perf_record_misc_comm_exec),
             vantor::testing::perf_task_record(perf_record_type_t::fork, 7, 1, 10, 1, 140, f.trailer(7, 10, 900, 0)),
             vantor::testing::perf_task_record(perf_record_type_t::exit, 7, 1, 10, 1, 150, f.trailer(7, 10, 901, 0))});
    EXPECT_THAT(f.events(), ElementsAre("100 rename 0/0 a", "110 rename 0/0 b", "120 rename 7/7 c",
                                        "130 rename 7/9 d exec", "140 fork 1/1 > 7/10", "150 exit 7/10"));
}

// Data mappings, anonymous memory and memfd files show nothing; a build id
// longer than 20 bytes is cut to 20.
TEST(pass_two_perf_records, mappings)
{
    records_fixture_t f;
    const auto mmap = [&](std::string_view name, std::uint16_t misc, std::uint64_t time) {
        return vantor::testing::perf_mmap_record(3, 3, 0x1000, 0x2000, 0x10, name, f.trailer(3, 3, time, 0), misc);
    };
    perf_words_t mmap2_body = {perf_pid_tid_word(3, 4), 0x5000, 0x1000, 0};
    // The build id: its size byte, three bytes of padding, then 20 bytes.
    mmap2_body.insert(mmap2_body.end(), {32 | (std::uint64_t{0xAB} << 32), ~std::uint64_t{0}, ~std::uint64_t{0}});
    mmap2_body.push_back(5); // prot and flags
    vantor::testing::append_perf_string(mmap2_body, "/lib/b.so");
    mmap2_body = join(mmap2_body, f.trailer(3, 4, 200, 0));
    f.parse({mmap("/bin/a", perf_record_misc_mmap_data, 100), mmap("//anon", 0, 110),
             mmap("/memfd:jit (deleted)", 0, 120), mmap("//anonymous", 0, 130), mmap("/bin/a", 0, 140),
             record(10, perf_record_misc_mmap_build_id, mmap2_body)});
    EXPECT_THAT(f.events(), ElementsAre("130 mmap 3/3 1000+2000@10 //anonymous build_id=0",
                                        "140 mmap 3/3 1000+2000@10 /bin/a build_id=0",
                                        "200 mmap 3/4 5000+1000@0 /lib/b.so build_id=20"));
}

// A CPU-wide switch-out names the next task; a switch-in of another task
// logs the mismatch once, at warning level, and raises no user warning.
TEST(pass_two_perf_records, cpu_wide_switch_with_another_incoming_task)
{
    records_fixture_t f;
    const ::vantor::testing::recording_log_sink_t sink;
    f.parse({record(15, perf_record_misc_switch_out, join({perf_pid_tid_word(200, 200)}, f.trailer(100, 100, 10, 1))),
             record(15, 0, join({perf_pid_tid_word(100, 100)}, f.trailer(300, 300, 20, 1)))});
    EXPECT_THAT(f.events(), ElementsAre("10 switch cpu=1 -/0 state=0", "20 switch cpu=1 300/300 state=0"));
    std::vector<std::string> lines;
    for (const auto& r : sink.records()) {
        if (r.level >= logging::log_level_t::warning) {
            EXPECT_EQ(r.level, logging::log_level_t::warning);
            lines.push_back(r.text);
        }
    }
    EXPECT_THAT(lines, ElementsAre("Possible state tracking issue or data loss event. Previous outgoing tid does not "
                                   "match incoming tid"));
    EXPECT_TRUE(f.parser().knows_running_task(1));
}

// use_clockid times are on the monotonic clock; time 0 is no time (-1); a
// record whose attribute samples no time takes its CPU's last time.
TEST(pass_two_perf_records, record_times)
{
    {
        records_fixture_t f({clock_attribute(0, std::uint64_t{1} << perf_attr_flag::use_clockid)});
        f.parse({vantor::testing::perf_comm_record(5, 5, "mono", f.trailer(5, 5, 5000, 0)),
                 vantor::testing::perf_comm_record(5, 5, "none", f.trailer(5, 5, 0, 0))});
        EXPECT_THAT(f.events(), ElementsAre("-1 rename 5/5 none", "4000 rename 5/5 mono"));
    }
    perf_event_attr_t untimed = clock_attribute();
    untimed.sample_type &= ~perf_sample_time;
    records_fixture_t f({untimed});
    f.parse({vantor::testing::perf_task_record(perf_record_type_t::fork, 5, 5, 6, 5, 6000, f.trailer(5, 6, 0, 1)),
             vantor::testing::perf_comm_record(5, 6, "on1", f.trailer(5, 6, 0, 1)),
             vantor::testing::perf_comm_record(5, 6, "on2", f.trailer(5, 6, 0, 2))});
    EXPECT_THAT(f.events(), ElementsAre("-1 rename 5/6 on2", "6000 fork 5/5 > 5/6", "6000 rename 5/6 on1"));
}

vantor::testing::perf_sample_fields_t sample_fields(std::uint32_t pid, std::uint32_t tid, std::uint64_t time,
                                                    std::uint32_t cpu, perf_words_t callchain, std::uint64_t ip = 0)
{
    vantor::testing::perf_sample_fields_t fields;
    fields.ip = ip;
    fields.pid = pid;
    fields.tid = tid;
    fields.time = time;
    fields.cpu = cpu;
    fields.period = 100000;
    fields.callchain = std::move(callchain);
    return fields;
}

// The codes of samples that cannot be read: an id without attribute (29),
// an attribute that places its fields unlike the VM's others (16), fields
// past the record's end (2), also a call chain count beyond the record,
// which fails before anything is reserved for it.
TEST(pass_two_perf_records, unreadable_samples)
{
    {
        perf_event_attr_t first = clock_attribute(perf_sample_identifier);
        records_fixture_t f({first, first});
        f.state.inputs.vm_state.perf_state.id_bits = perf_sample_identifier;
        f.state.inputs.vm_state.perf_state.key_for_id[11] = 1;
        auto fields = sample_fields(1, 1, 10, 0, {0x400000});
        fields.identifier = 12;
        EXPECT_EQ(f.failure_of({vantor::testing::perf_sample_record(first, fields)}),
                  "codec 29: no matching attribute");
        fields.identifier = 11;
        EXPECT_EQ(f.failure_of({vantor::testing::perf_sample_record(first, fields)}), "");
    }
    {
        const perf_event_attr_t first = clock_attribute(perf_sample_id);
        perf_event_attr_t second = first;
        second.sample_type = perf_sample_tid | perf_sample_time | perf_sample_id | perf_sample_period;
        records_fixture_t f({first, second});
        f.state.inputs.vm_state.perf_state.key_for_id[21] = 2;
        auto fields = sample_fields(1, 1, 10, 0, {});
        fields.ip = 0x400000;
        fields.id = 21;
        // The VM reads ip, tid and time before the id: the words of the
        // second attribute's own layout are read that way.
        const perf_words_t body = {perf_words_t{fields.ip, perf_pid_tid_word(1, 1), 10, 21, 100000}};
        EXPECT_EQ(f.failure_of({record(9, 2, body)}), "codec 16: combination doesn't match common_sample_type");
    }
    records_fixture_t f;
    EXPECT_EQ(f.failure_of({record(9, 2, {0x400000})}), "codec 2: perf-record-parser");
    const vantor::testing::allocation_guard_t guard;
    // ip, tid, time, cpu, period, then a chain count of 2^32 and one entry.
    EXPECT_EQ(f.failure_of({record(9, 2, {0x400000, perf_pid_tid_word(1, 1), 10, 0, 100000, 0xFFFF'FFFF, 0x400000})}),
              "codec 2: perf-record-parser");
    if (vantor::testing::allocation_guard_t::available()) {
        EXPECT_LT(guard.largest_allocation(), std::size_t{1} << 20);
    }
    EXPECT_THAT(f.events(), IsEmpty());
}

// A THROTTLE or UNTHROTTLE record whose id names no attribute cannot be
// placed in a stream: code 29 like a sample without attribute. With one it
// reaches the counter steps without error.
TEST(pass_two_perf_records, throttle_without_attribute)
{
    perf_event_attr_t first = clock_attribute(perf_sample_identifier);
    records_fixture_t f({first, first});
    f.state.inputs.vm_state.perf_state.id_bits = perf_sample_identifier;
    f.state.inputs.vm_state.perf_state.key_for_id[11] = 1;
    for (const std::uint32_t type : {5u, 6u}) {
        EXPECT_EQ(f.failure_of({record(type, 0, {100, 12, 12})}), "codec 29: no matching attribute") << type;
        EXPECT_EQ(f.failure_of({record(type, 0, {100, 11, 11})}), "") << type;
    }
}

// The first sample with a task tells which task runs on its CPU. While the
// capture has no context-switch source of its own, every sample does.
TEST(pass_two_perf_records, context_switches_from_samples)
{
    for (const bool switch_source : {true, false}) {
        records_fixture_t f;
        f.state.inputs.vm_state.any_perf_capability = switch_source;
        const perf_event_attr_t& attr = f.attrs.front();
        f.parse({vantor::testing::perf_sample_record(attr, sample_fields(4, 5, 10, 3, {0x400000}), 2),
                 vantor::testing::perf_sample_record(attr, sample_fields(4, 5, 20, 3, {0x400010}), 2)});
        std::vector<std::string> expected = {"10 switch cpu=3 4/5 state=0",
                                             "10 backtrace class=0 cpu=3 4/5 chain -512 400000"};
        if (!switch_source) {
            expected.push_back("20 switch cpu=3 4/5 state=0");
        }
        expected.push_back("20 backtrace class=0 cpu=3 4/5 chain -512 400010");
        EXPECT_EQ(f.events(), expected) << switch_source;
    }
    // The software context-switches event sampled at every switch: the task
    // leaves its CPU, and its sample is a switch sample.
    perf_event_attr_t switches = clock_attribute();
    switches.config = perf_count_sw_context_switches;
    switches.sample_period = 1;
    records_fixture_t f({switches});
    f.parse({vantor::testing::perf_sample_record(switches, sample_fields(4, 5, 10, 3, {0x400000}), 2)});
    EXPECT_THAT(f.events(), ElementsAre("10 switch cpu=3 4/5 state=0", "10 switch cpu=3 -/0 state=0",
                                        "10 backtrace class=2 cpu=3 4/5 chain -512 400000"));
}

constexpr std::uint64_t kernel = perf_context_kernel;
constexpr std::uint64_t user = perf_context_user;
constexpr std::uint16_t cpumode_kernel = 1;
constexpr std::uint16_t cpumode_user = 2;

// The call chains of backtrace events: zeros dropped, a context marker in
// front, the ip or the sampled program counter standing in for a chain that
// holds no address.
TEST(pass_two_perf_records, call_chains)
{
    struct case_t {
        const char* name;
        perf_words_t chain;
        std::uint64_t ip;
        std::uint16_t cpumode;
        const char* expected; // "" when the sample shows nothing
    };
    const std::vector<case_t> cases = {
        {"marked chain kept, zeros dropped", {0, user, 0x400000}, 0x1, cpumode_user, "-512 400000"},
        {"user chain marked by cpumode", {0x400000, 0x400100}, 0x1, cpumode_user, "-512 400000 400100"},
        {"markers only: the ip", {kernel, user}, 0xffffffff81000000, cpumode_kernel, "-128 ffffffff81000000"},
        {"no chain, no ip", {}, 0, cpumode_user, ""},
        {"hypervisor", {0x10}, 0, 3, "-32 10"},
    };
    for (const case_t& c : cases) {
        records_fixture_t f;
        f.state.inputs.vm_state.any_perf_capability = true;
        f.parse({vantor::testing::perf_sample_record(f.attrs.front(), sample_fields(4, 5, 10, 3, c.chain, c.ip),
                                                     c.cpumode)});
        std::vector<std::string> expected = {"10 switch cpu=3 4/5 state=0"};
        if (*c.expected != '\0') {
            expected.push_back(std::string("10 backtrace class=0 cpu=3 4/5 chain ") + c.expected);
        }
        EXPECT_EQ(f.events(), expected) << c.name;
    }

    // An unknown cpumode guesses the context from the address, and says so.
    {
        records_fixture_t f;
        const auto previous_level = logging::global_min_level.exchange(logging::log_level_t::debug);
        const ::vantor::testing::recording_log_sink_t sink;
        f.parse({vantor::testing::perf_sample_record(f.attrs.front(), sample_fields(4, 5, 10, 3, {0x80000000}), 0)});
        logging::global_min_level = previous_level;
        EXPECT_THAT(f.events(), ::testing::Contains("10 backtrace class=0 cpu=3 4/5 chain -128 80000000"));
        std::vector<std::string> lines;
        for (const auto& r : sink.records()) {
            if (r.text.starts_with("Could not")) {
                EXPECT_EQ(r.level, logging::log_level_t::debug);
                lines.push_back(r.text);
            }
        }
        EXPECT_THAT(lines, ElementsAre("Could not determine callchain context: assuming kernel for address "
                                       "0x0000000080000000"));
    }

    // cpumode 7 is no cpumode.
    records_fixture_t f;
    EXPECT_EQ(
        f.failure_of({vantor::testing::perf_sample_record(f.attrs.front(), sample_fields(4, 5, 10, 3, {0x400000}), 7)}),
        "assertion: Unexpected perf_record_misc_cpumode_t");
}

// With exclude_callchain_kernel, a kernel ip gives way to the sampled
// AArch64 program counter (x32; the block holds lr, sp and pc) when that is
// a user address; with no usable register the sample shows nothing.
TEST(pass_two_perf_records, exclude_callchain_kernel_falls_back_to_the_sampled_pc)
{
    perf_event_attr_t attr =
        clock_attribute(perf_sample_regs_user, std::uint64_t{1} << perf_attr_flag::exclude_callchain_kernel);
    attr.sample_regs_user = 0x1C0000000;
    for (const std::uint64_t pc : {std::uint64_t{0x400200}, std::uint64_t{0xffff000000001000}}) {
        records_fixture_t f({attr});
        f.state.inputs.vm_state.any_perf_capability = true;
        auto fields = sample_fields(4, 5, 10, 3, {}, 0xffff800010000000);
        fields.regs_user_abi = perf_sample_regs_abi_t::abi_64;
        fields.regs_user = {0x400010, 0x7ffff000, pc};
        f.parse({vantor::testing::perf_sample_record(attr, fields, cpumode_user)});
        if (pc == 0x400200) {
            EXPECT_THAT(f.events(),
                        ElementsAre("10 switch cpu=3 4/5 state=0", "10 backtrace class=0 cpu=3 4/5 chain -512 400200"));
        } else {
            EXPECT_THAT(f.events(), ElementsAre("10 switch cpu=3 4/5 state=0"));
        }
    }
}

// The SPE event's own records tell the SPE data processor which task runs
// on each CPU: AUX binds the CPU to the SPE source and gives the trailer's
// task, ITRACE_START its body's task, switches the incoming task (none on a
// switch-out); nothing of it becomes a scheduler event.
struct recording_spe_context_t final : spe_context_sink_t {
    void append_spe_context(std::uint32_t cpu, std::int64_t time, std::optional<task_id_t> task) override
    {
        lines.push_back(std::to_string(time) + " cpu=" + std::to_string(cpu) + " " + task_text(task));
    }
    std::vector<std::string> lines;
};

perf_event_attr_t spe_attribute()
{
    perf_event_attr_t attr;
    attr.type = 8;
    attr.sample_type = perf_sample_tid | perf_sample_time | perf_sample_cpu;
    attr.flag_bits = sample_id_all;
    return attr;
}

TEST(pass_two_perf_records, spe_records_give_the_spe_context)
{
    records_fixture_t f({spe_attribute()});
    f.state.inputs.properties.spe_descriptions[1].name = "SPE";
    recording_spe_context_t context;
    f.parser().set_spe_context(&context);
    const ::vantor::testing::recording_log_sink_t sink;
    f.parse({record(11, 0, join({0, 4096, 0}, f.trailer(5, 6, 100, 2))),
             record(12, 0, join({perf_pid_tid_word(7, 8)}, f.trailer(1, 1, 110, 2))),
             record(14, perf_record_misc_switch_out, f.trailer(7, 8, 120, 2)), record(14, 0, f.trailer(9, 9, 130, 2)),
             record(15, perf_record_misc_switch_out, join({perf_pid_tid_word(20, 21)}, f.trailer(9, 9, 140, 2))),
             record(15, 0, join({perf_pid_tid_word(9, 9)}, f.trailer(20, 22, 150, 2))),
             record(15, perf_record_misc_switch_out, join({perf_pid_tid_word(30, 30)}, f.trailer(20, 22, 160, 2))),
             record(15, 0, join({perf_pid_tid_word(20, 22)}, f.trailer(30, 30, 170, 2)))},
            2);
    EXPECT_THAT(context.lines, ElementsAre("100 cpu=2 5/6", "110 cpu=2 7/8", "120 cpu=2 -/0", "130 cpu=2 9/9",
                                           "140 cpu=2 -/0", "150 cpu=2 20/22", "160 cpu=2 -/0", "170 cpu=2 30/30"));
    EXPECT_EQ(f.state.inputs.spe_targets.bound(2), 1u);
    EXPECT_THAT(f.events(), IsEmpty());
    EXPECT_FALSE(f.parser().knows_running_task(2));
    // The switch-in at 150 names another task than the switch-out at 140.
    std::size_t warnings = 0;
    for (const auto& r : sink.records()) {
        warnings += r.level >= logging::log_level_t::warning ? 1 : 0;
    }
    EXPECT_EQ(warnings, 1u);
}

TEST(pass_two_perf_records, spe_aux_binding_rules)
{
    // An attribute whose key describes no SPE source is no SPE attribute:
    // the CPU stays unbound and no context is given. A CPU bound to another
    // source is a broken invariant.
    records_fixture_t f({spe_attribute()});
    f.state.inputs.properties.spe_descriptions[3].name = "other";
    recording_spe_context_t context;
    f.parser().set_spe_context(&context);
    EXPECT_EQ(f.failure_of({record(11, 0, join({0, 4096, 0}, f.trailer(5, 6, 100, 2)))}), "");
    EXPECT_THAT(context.lines, IsEmpty());
    EXPECT_EQ(f.state.inputs.spe_targets.bound(2), std::nullopt);

    records_fixture_t g({spe_attribute()});
    g.state.inputs.properties.spe_descriptions[1].name = "SPE";
    g.state.inputs.spe_targets.bind(2, 3);
    EXPECT_EQ(g.failure_of({record(11, 0, join({0, 4096, 0}, g.trailer(5, 6, 100, 2)))}),
              "assertion: bound_key == attribute_key");
}

} // namespace
} // namespace vantor::ozqformat::pass_two
