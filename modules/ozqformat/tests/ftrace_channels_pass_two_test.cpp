// The ftrace channels in pass two: text lines and ring-buffer pages through
// their processors into the VM's real enqueuer, whose ftrace handling turns
// them into idle, frequency, marker and counter events of the queue.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ozqformat/external/estate_ftrace_v1.hpp"
#include "ozqformat/external/estate_ftrace_v2.hpp"
#include "pass_one_test_support.hpp"
#include "pass_two_test_support.hpp"
#include "testing/codec_failure.hpp"
#include "testing/ftrace_page_writer.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using ::testing::ElementsAre;
using bytes_t = std::vector<std::uint8_t>;

// Feeds ftrace data to the two channel processors and compares the queued events as text.
// channel_fixture_t owns the VM's pass-two state; its text() runs lines through the v1 processor,
// while the page test builds a v2 processor from kernel_layout() and gives it the bytes of page().
// Both write to the fixture's enqueuer, whose queue events() prints through dump_t. Counters and
// tracepoint formats have to be registered before the data is consumed, because a tracepoint
// without a counter, or a page record with an unknown id, queues nothing.
const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

// Protocol 9.2.0 reads Android trace markers.
constexpr std::uint32_t atrace_protocol = 920;

// Tells three cases apart in the expected strings: "-" is an event without a task, "?/77" a task
// without a pid, "7/8" process 7 with thread 8.
std::string task_text(const std::optional<task_id_t>& t)
{
    if (!t) {
        return "-";
    }
    return (t->pid ? std::to_string(*t->pid) : std::string("?")) + "/" + std::to_string(t->tid);
}

// Visitor that prints each pending event as its time and a short text, in visiting order. The
// typed overloads win over the template for the events under test; the template prints the rest as
// "kind N", so an unexpected event shows up in the list and fails the comparison instead of going
// unseen.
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
                   " task=" + task_text(e.task));
    }
    void operator()(std::int64_t t, const events::annotation_text_flame_push_event_t& e)
    {
        add(t, "push " + task_text(e.task) + " [" + e.name + "]");
    }
    void operator()(std::int64_t t, const events::annotation_text_flame_pop_event_t& e)
    {
        add(t, "pop " + task_text(e.task));
    }
    void operator()(std::int64_t t, const events::warning_event_t<void>& e) { add(t, "warning " + e.warning.text); }
    template <class event_t>
    void operator()(std::int64_t t, const event_t&)
    {
        add(t, "kind " + std::to_string(events::event_kind_v<event_t>));
    }
};

struct channel_fixture_t {
    channel_fixture_t() : state(all_on, atrace_protocol) {}

    // A tracepoint counter: key, "group/event" name, and what gives its value.
    void define_counter(std::uint32_t key, const std::string& name, const std::string& field,
                        const std::string& regex = "")
    {
        capture_counter_attributes_t counter;
        counter.key = static_cast<counter_key_t>(key);
        counter.common.ftrace_tracepoint_field = field;
        counter.common.ftrace_regex = regex;
        auto& properties = state.inputs.properties;
        properties.counters[counter.key] = analysis::db::write::copy_counter_consumer_description(counter);
        // The counter is filed under the full name and under the part after the slash,
        // "block/block_rq_issue" and "block_rq_issue". A name without a slash would be filed whole
        // in both, since npos + 1 wraps to 0. Defining a name twice leaves it pointing at the
        // later key.
        properties.tracepoints_by_name[name] = counter.key;
        properties.tracepoints_by_event[name.substr(name.find('/') + 1)] = counter.key;
    }

    void text(const std::string& lines)
    {
        external::estate_ftrace_v1_t<vm_pass_two_state_t, vm_event_enqueuer_t> processor(*state.state,
                                                                                         state.state->enqueuer());
        processor.consume(reinterpret_cast<const std::uint8_t*>(lines.data()), lines.size());
        processor.finish();
    }

    std::vector<std::string> events()
    {
        dump_t dump;
        state.state->queue().visit_pending(dump);
        return dump.lines;
    }

    test::pass_two_state_fixture_t state;
};

// Builds one trace line on CPU 1. Adding 1000000 and cutting the leading 1 pads the fraction to
// six digits: 5 microseconds give 1000005, then "000005", so the line reads 0.000005 and its event
// is due at 5000 ns.
std::string line(std::uint64_t microseconds, const std::string& event, const std::string& arguments,
                 std::uint32_t tid = 77)
{
    return "  task-" + std::to_string(tid) + "  [001] d..2  " + std::to_string(microseconds / 1000000) + "." +
           std::to_string(1000000 + microseconds % 1000000).substr(1) + ": " + event + ": " + arguments + "\n";
}

// Each event name's road, with the line's time in nanoseconds.
TEST(ftrace_text_pass_two, event_lines_by_their_names)
{
    channel_fixture_t f;
    f.define_counter(44, "power/cpu_frequency", "");
    f.define_counter(50, "block/block_rq_issue", "");
    f.define_counter(51, "block/block_rq_complete", "nr_sector");
    f.define_counter(52, "kmem/mm_page_alloc", "", R"(order=(\d+))");
    // This expression has no group, so a match counts as 1; those of keys 52 and 54 take their
    // value from the group.
    f.define_counter(53, "kmem/mm_page_free", "", R"(pfn=0x)");
    f.define_counter(54, "irq/irq_handler_entry", "", R"(irq=([-+0-9]+))");
    // The events at 5, 10, 13, 15 and 19 microseconds queue nothing: a state that is no number, an
    // empty marker, a field value that is no number, an expression without a match, and an event
    // without a counter. Idle and frequency take the CPU from cpu_id, not from the [001] of the
    // line. tracing_mark_write_x is read as a marker despite its longer name.
    f.text(line(1, "cpu_idle", "state=2 cpu_id=3") + line(2, "cpu_idle", "state=4294967295 cpu_id=3") +
           line(3, "cpu_idle", "state=1 cpu_id=3") + line(4, "cpu_idle", "state=-1 cpu_id=3") +
           line(5, "cpu_idle", "state=x cpu_id=3") + line(6, "cpu_frequency", "state=1800000 cpu_id=2") +
           line(7, "tracing_mark_write", "B|77|frame 1") + line(8, "tracing_mark_write_x", "E|77") +
           line(9, "print", "C|77|fps|60") + line(10, "print", "") + line(11, "block_rq_issue", "dev=8") +
           line(12, "block_rq_complete", "dev=8 nr_sector=0x10") + line(13, "block_rq_complete", "nr_sector=z") +
           line(14, "mm_page_alloc", "page=1 pfn=0x5 order=3 migratetype=0") +
           line(15, "mm_page_alloc", "no order here") + line(16, "mm_page_free", "page=1 pfn=0x5") +
           line(17, "irq_handler_entry", "irq=+-5 name=a") +
           line(18, "irq_handler_entry", "irq=18446744073709551615 name=b") + line(19, "sched_wakeup", "pid=1"));
    const std::string task = " task=?/77";
    // Some values are converted on the way: the frequency 1800000 is multiplied by 1000,
    // nr_sector=0x10 is read as hexadecimal 16, irq=+-5 gives -5, and 18446744073709551615, which
    // is 2^64 - 1, wraps to -1 as a signed 64-bit value.
    EXPECT_THAT(
        f.events(),
        ElementsAre(
            "1000 idle 3 idle", "2000 idle 3 online", "3000 idle 3 idle", "4000 idle 3 online",
            "6000 counter kind=2 key=44 value=1800000000 cpu=2 task=-", "7000 push ?/77 [frame 1]", "8000 pop ?/77",
            "9000 counter kind=1 key=0 value=60 task=?/77", "11000 counter kind=2 key=50 value=1 cpu=1" + task,
            "12000 counter kind=2 key=51 value=16 cpu=1" + task, "14000 counter kind=2 key=52 value=3 cpu=1" + task,
            "16000 counter kind=2 key=53 value=1 cpu=1" + task, "17000 counter kind=2 key=54 value=-5 cpu=1" + task,
            "18000 counter kind=2 key=54 value=-1 cpu=1" + task));
}

// A counter's expression whose value group is no number ends the
// generation.
TEST(ftrace_text_pass_two, a_counter_value_that_is_no_number_is_codec_error_13)
{
    channel_fixture_t f;
    // The group captures "bash". Unlike the named field nr_sector=z in the test above, which is
    // passed over, a captured value that is no number stops the generation.
    f.define_counter(60, "sched/sched_wakeup", "", R"(comm=(\w+))");
    EXPECT_EQ(vantor::testing::codec_failure_of([&] { f.text(line(1, "sched_wakeup", "comm=bash pid=4")); }),
              (vantor::testing::codec_failure_t{13, "Does not match a numeric value"}));
}

// Two lost-events notices: two warning events at the latest line's time,
// one capture warning.
TEST(ftrace_text_pass_two, lost_event_notices_warn_twice_in_the_queue_once_in_the_capture)
{
    channel_fixture_t f;
    std::vector<warning_t> warnings;
    // This receiver drops a warning equal to one it already holds. The size check below therefore
    // shows that all warnings received were equal, not that the receiver was called once.
    f.state.state->enqueuer().set_warning_receiver([&](warning_t w) {
        if (std::find(warnings.begin(), warnings.end(), w) == warnings.end()) {
            warnings.push_back(std::move(w));
        }
    });
    // The first notice comes before any line with a time, so its event carries -1; the second
    // follows the line at 5 microseconds and takes 5000. sched_wakeup has no counter here and only
    // supplies that time.
    f.text("CPU:0 [LOST 3 EVENTS]\n" + line(5, "sched_wakeup", "pid=1") + "CPU:1 [LOST 9 EVENTS]\n");
    EXPECT_THAT(f.events(), ElementsAre("-1 warning CPU:0 [LOST 3 EVENTS]", "5000 warning CPU:1 [LOST 9 EVENTS]"));
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings.front().text,
              "Some ftrace data was lost during the capture process. This report will be incomplete.");
}

// ---------------------------------------------------------------- pages

constexpr std::string_view common_fields =
    "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
    "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
    "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
    "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n";

void add_format(state::per_vm_state_trackers_t& vm, std::string_view name, std::uint32_t id, std::string_view fields)
{
    // Formats are keyed by the id found in a record's first two bytes. The common fields fill
    // bytes 0 to 7, so the caller's fields must start at offset 8. emplace() keeps an existing
    // entry, so a second format under one id would be ignored.
    vm.tracepoint_formats.emplace(id, ds::ftrace::parse_tracepoint_format(
                                          "name: " + std::string(name) + "\nID: " + std::to_string(id) + "\nformat:\n" +
                                          std::string(common_fields) + std::string(fields) + "\nprint fmt: \"\"\n"));
}

// A tracepoint record of 16 bytes: id, common_pid, two u32 fields.
bytes_t record(std::uint16_t id, std::int32_t pid, std::uint32_t a, std::uint32_t b)
{
    bytes_t out(16);
    std::memcpy(out.data(), &id, 2);
    std::memcpy(out.data() + 4, &pid, 4);
    std::memcpy(out.data() + 8, &a, 4);
    std::memcpy(out.data() + 12, &b, 4);
    return out;
}

// A 4096-byte page at base time 1000 with records of 16 bytes (type_len 4),
// each 10 ns after the one before.
bytes_t page(const std::vector<bytes_t>& records, bool lost = false)
{
    vantor::testing::ftrace_page_writer_t writer(1000);
    for (const bytes_t& r : records) {
        writer.data(10, r);
    }
    // The loss belongs to the page, not to a record, and is reported at the time of the last one:
    // five records of 10 ns each after 1000 give 1050.
    if (lost) {
        writer.missed(std::nullopt);
    }
    return writer.bytes();
}

external::ftrace_v2_page_layout_t kernel_layout()
{
    return external::check_ftrace_v2_header(ds::ftrace::parse_header_page(vantor::testing::ftrace_header_page_text),
                                            ds::ftrace::parse_header_event(vantor::testing::ftrace_header_event_text));
}

// Records go by their format: idle from cpu_idle, a counted tracepoint one
// value of 1 with its common_pid, a counter on a field its value; unknown
// ids are skipped; a page's lost events warn at its end.
TEST(ftrace_pages_pass_two, records_by_their_tracepoint_formats)
{
    channel_fixture_t f;
    auto& vm = f.state.inputs.vm_state;
    add_format(vm, "cpu_idle", 568,
               "\tfield:u32 state;\toffset:8;\tsize:4;\tsigned:0;\n"
               "\tfield:u32 cpu_id;\toffset:12;\tsize:4;\tsigned:0;\n");
    add_format(vm, "block_rq_issue", 900, "\tfield:u32 dev;\toffset:8;\tsize:4;\tsigned:0;\n");
    add_format(vm, "block_rq_complete", 901, "\tfield:u32 nr_sector;\toffset:8;\tsize:4;\tsigned:0;\n");
    f.define_counter(50, "block/block_rq_issue", "");
    f.define_counter(51, "block/block_rq_complete", "nr_sector");
    // The records fall at 1010, 1020, 1030, 1040 and 1050. Id 777 has no format and queues
    // nothing, yet its 10 ns still count, so the record after it is at 1040.
    const bytes_t stream = page({record(568, 0, 1, 2), record(900, 4242, 8, 0), record(777, 1, 1, 1),
                                 record(901, 4243, 24, 0), record(568, 0, 0xFFFFFFFF, 2)},
                                true);
    // The 5 is the channel's CPU: the counters and the warning report it, while idle events take
    // the CPU from the record's cpu_id, here 2.
    external::estate_ftrace_v2_t<vm_pass_two_state_t, vm_event_enqueuer_t> processor(
        *f.state.state, f.state.state->enqueuer(), kernel_layout(), 5);
    processor.consume(stream.data(), stream.size());
    EXPECT_THAT(f.events(), ElementsAre("1010 idle 2 idle", "1020 counter kind=2 key=50 value=1 cpu=5 task=?/4242",
                                        "1040 counter kind=2 key=51 value=24 cpu=5 task=?/4243", "1050 idle 2 online",
                                        "1050 warning Missed some ftrace events on CPU 5"));
}

// A record too short for its tracepoint id breaks the page's invariants.
TEST(ftrace_pages_pass_two, a_record_without_an_id_fails)
{
    channel_fixture_t f;
    const std::uint8_t one = 5;
    EXPECT_EQ(ozqformat::testing::failure_of([&] {
                  f.state.state->enqueuer().enqueue(external::raw_ftrace_record_t{
                      {capture::clock_source_t::monotonic, 1}, 0, std::span<const std::uint8_t>(&one, 1)});
              }),
              "assertion: e.payload.size() >= 2");
}

} // namespace
} // namespace vantor::ozqformat::pass_two
