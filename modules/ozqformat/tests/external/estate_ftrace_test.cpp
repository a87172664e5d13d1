// The "FTRACE 1" (text) and "FTRACE 2" (ring-buffer pages) channels, both
// passes over the same bytes through recording sinks: what pass two hands
// on, what pass one observes and where it cuts, however the bytes are split.

#include "ozqformat/external/estate_ftrace_v1.hpp"
#include "ozqformat/external/estate_ftrace_v2.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "../pass_one_test_support.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/external_pass_comparison.hpp"
#include "testing/ftrace_page_writer.hpp"

namespace vantor::ozqformat::external {
namespace {

using capture::clock_source_t;
using capture::timestamp_tuple_t;
using ::testing::ElementsAre;
using bytes_t = std::vector<std::uint8_t>;
namespace vt = ::vantor::testing;

// What pass two is handed, copied out of the views.
struct line_copy_t {
    std::uint32_t tid = 0;
    std::uint32_t cpu = 0;
    std::string name;
    std::string arguments;
};
// Owns its bytes, since the tests compare the records only after the processor and its input calls
// are done.
struct page_record_t {
    std::uint32_t cpu = 0;
    bytes_t payload;
};
using handed_t = std::variant<line_copy_t, page_record_t, events::warning_event_t<void>>;

using pass_one_sink_t = vt::pass_one_recording_sink_t<timestamp_tuple_t>;
using recording_base_t = vt::pass_two_recording_sink_t<timestamp_tuple_t, handed_t>;

// The overloads declared here would hide those of the base, so the using declaration brings them
// back. Each overload turns a view into an owning copy and passes it, with its timestamp, to the
// two-argument enqueue of the base.
struct pass_two_sink_t : recording_base_t {
    using recording_base_t::enqueue;
    void enqueue(const ftrace_line_t& line)
    {
        enqueue(line.timestamp,
                line_copy_t{line.task.tid, line.cpu, std::string(line.event_name), std::string(line.arguments)});
    }
    void enqueue(const raw_ftrace_record_t& record)
    {
        enqueue(record.timestamp, page_record_t{record.cpu, bytes_t(record.payload.begin(), record.payload.end())});
    }
};
// The processors take a per-VM state as a template parameter and constructor argument; an empty
// type is enough for both ftrace versions.
struct no_state_t {};

// Writes two digits per byte, high half first, so leading zeros stay visible: {1, 2} gives "0102".
std::string hex(const bytes_t& bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// One line per thing handed on: "clock.value" then its fields.
std::vector<std::string> describe(const pass_two_sink_t& sink)
{
    std::vector<std::string> lines;
    for (const auto& queued : sink.events) {
        std::string line = std::to_string(static_cast<int>(queued.timestamp.clock_source)) + "." +
                           std::to_string(queued.timestamp.value);
        // The last branch takes whatever is neither a line nor a page record, which today is the
        // warning event. A new alternative in handed_t would land there too, and fail to compile
        // unless it has a warning member.
        std::visit(
            [&](const auto& e) {
                using e_t = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<e_t, line_copy_t>) {
                    line += " tid " + std::to_string(e.tid) + " cpu " + std::to_string(e.cpu) + " " + e.name + " [" +
                            e.arguments + "]";
                } else if constexpr (std::is_same_v<e_t, page_record_t>) {
                    line += " cpu " + std::to_string(e.cpu) + " " + hex(e.payload);
                } else {
                    line += " warning " + e.warning.title + ": " + e.warning.text;
                }
            },
            queued.event);
        lines.push_back(line);
    }
    return lines;
}

struct run_t {
    pass_one_sink_t one;
    pass_two_sink_t two;
};

// Feeds the same bytes with the same cuts to a pass one processor and then to a pass two
// processor, each with its own sink, so that the results can be compared. The trailing arguments
// go to both constructors unchanged: none for the text version, the page layout and CPU number for
// the page version.
template <template <typename, typename> class processor_t, typename... arguments_t>
run_t run(const bytes_t& bytes, const std::vector<std::size_t>& cuts, const arguments_t&... arguments)
{
    run_t r;
    no_state_t none;
    processor_t<no_state_t, pass_one_sink_t> one(none, r.one, arguments...);
    vt::feed_in_chunks(one, bytes, cuts);
    processor_t<no_state_t, pass_two_sink_t> two(none, r.two, arguments...);
    vt::feed_in_chunks(two, bytes, cuts);
    return r;
}

bytes_t text(std::string_view s)
{
    return bytes_t(s.begin(), s.end());
}

// ---------------------------------------------------------------- text

// The kernel's line, a notice before and after it, lines to ignore (empty,
// "CPU", no match), a fraction of twelve digits, a time of 0 and a last
// line without its newline.
const std::string text_stream = "CPU:3 [LOST 120 EVENTS]\n"
                                "  bash-1234  [002] d..2  5678.901234: sched_switch: prev_comm=bash\n"
                                "\n"
                                "CPU\n"
                                "# tracer: nop\n"
                                "CPU:1 [LOST 4 EVENTS]\n"
                                " <idle>-0 [001] d.h1. 7.123456789012: cpu_idle: state=1 cpu_id=1\r\n"
                                "  sh-5 [000] .... 0.000000: tracing_mark_write: B|5|x\n"
                                "  sh-5 [000] .... 9.5: print: never";

TEST(estate_ftrace_v1, lines_decode_alike_however_the_stream_is_split)
{
    // The number before the dot is the clock source. The first notice precedes any timed line and
    // so carries 0.0, while the second takes the time of the line before it, 5678901234000 ns. Of
    // the twelve fraction digits nine count, giving 7123456789. The carriage return stays in the
    // arguments, a time of 0 is reported with clock source 0 instead of 4, and the unterminated
    // last line yields nothing.
    const std::vector<std::string> expected{
        "0.0 warning Incomplete Capture: CPU:3 [LOST 120 EVENTS]",
        "4.5678901234000 tid 1234 cpu 2 sched_switch [prev_comm=bash]",
        "4.5678901234000 warning Incomplete Capture: CPU:1 [LOST 4 EVENTS]",
        "4.7123456789 tid 0 cpu 1 cpu_idle [state=1 cpu_id=1\r]",
        "0.0 tid 5 cpu 0 tracing_mark_write [B|5|x]",
    };
    const bytes_t bytes = text(text_stream);
    // Offsets just past each newline, which is where pass one has to cut. The stream holds eight
    // newlines, so eight cuts are due, including those for lines that hand nothing on.
    std::vector<std::size_t> newline_ends;
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        if (bytes[at] == '\n') {
            newline_ends.push_back(at + 1);
        }
    }
    for (const auto& cuts : vt::split_plans(bytes.size())) {
        SCOPED_TRACE(::testing::PrintToString(cuts.size() == 1 ? cuts.front() : cuts.size()));
        const run_t r = run<estate_ftrace_v1_t>(bytes, cuts);
        ASSERT_EQ(describe(r.two), expected);
        vt::expect_passes_agree(r.one, r.two, 0);
        // Two notices: two warning events, one capture warning.
        ASSERT_EQ(r.two.warning_calls, 2u);
        ASSERT_EQ(r.two.warnings,
                  (std::vector<warning_t>{{"Incomplete Capture",
                                           "Some ftrace data was lost during the capture process. This report will "
                                           "be incomplete.",
                                           warning_category_t::corruption, warning_severity_t::high}}));
        // One untimed cut after every newline, in the call that holds it.
        ASSERT_EQ(r.one.cuts.size(), newline_ends.size());
        // Cut offsets are relative to the consume call, so the start of the call holding each
        // newline is tracked along the way. This relies on cuts being in ascending order. The
        // first line ends at 24: with a cut at 10 the expected offset is 14. A cut at exactly 24
        // does not count as the start, because that newline was the last byte of the earlier call.
        std::size_t call_start = 0;
        std::size_t next_call = 0;
        for (std::size_t i = 0; i < newline_ends.size(); ++i) {
            while (next_call < cuts.size() && cuts[next_call] < newline_ends[i]) {
                call_start = cuts[next_call++];
            }
            ASSERT_EQ(r.one.cuts[i].offset, newline_ends[i] - call_start);
            ASSERT_EQ(r.one.cuts[i].timestamp, std::nullopt);
        }
    }
}

// Numbers out of range end the generation as the integer parser does, and
// so does a time past the signed 64-bit nanoseconds.
TEST(estate_ftrace_v1, times_and_ids_out_of_range_are_error_34)
{
    struct case_t {
        std::string line;
        std::string result; // the time, or the failure
    };
    // The first two rows sit on either side of the largest signed 64-bit value,
    // 9223372036854775807 ns; the third passes it through the seconds alone. 18446744073709551616
    // is 2^64 and does not fit 64 bits even before scaling. For the thread and CPU numbers
    // 4294967295 is the last accepted value and 4294967296 the first refused.
    const std::vector<case_t> cases{
        {"t-1 [000] . 9223372036.854775807: e: a", "4.9223372036854775807"},
        {"t-1 [000] . 9223372036.854775808: e: a", "system_error 34"},
        {"t-1 [000] . 9223372037.0: e: a", "system_error 34"},
        {"t-1 [000] . 18446744073709551616.0: e: a", "system_error 34"},
        {"t-4294967296 [000] . 1.0: e: a", "system_error 34"},
        {"t-1 [4294967296] . 1.0: e: a", "system_error 34"},
        {"t-4294967295 [4294967295] . 1.5: e: a", "4.1500000000"},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.line);
        no_state_t none;
        pass_two_sink_t sink;
        estate_ftrace_v1_t<no_state_t, pass_two_sink_t> processor(none, sink);
        // The newline is needed: without it the line would count as unfinished and not be decoded.
        const bytes_t bytes = text(c.line + "\n");
        const std::string failure =
            ozqformat::testing::failure_of([&] { processor.consume(bytes.data(), bytes.size()); });
        // Both kinds of mistake are caught. An unexpected failure differs from the expected time,
        // and a line that should have failed but decodes goes on to the comparison below, where
        // its time differs from the expected failure text.
        if (!failure.empty()) {
            EXPECT_EQ(failure, c.result);
            continue;
        }
        ASSERT_EQ(sink.events.size(), 1u);
        const timestamp_tuple_t time = sink.events.front().timestamp;
        EXPECT_EQ(std::to_string(static_cast<int>(time.clock_source)) + "." + std::to_string(time.value), c.result);
    }
}

// ---------------------------------------------------------------- pages

ftrace_v2_page_layout_t layout_of(std::uint32_t data_size)
{
    return check_ftrace_v2_header(ds::ftrace::parse_header_page(vt::ftrace_header_page_with_data(data_size)),
                                  ds::ftrace::parse_header_event(vt::ftrace_header_event_text));
}

// Pages of 256 bytes unless said otherwise.
vt::ftrace_page_writer_t small_page(std::uint64_t base, std::size_t size = 256)
{
    return vt::ftrace_page_writer_t(base, size);
}

// Takes the left side by value, so a chain of additions extends one temporary and leaves the named
// operands as they were.
bytes_t operator+(bytes_t a, const bytes_t& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const bytes_t four{1, 2, 3, 4};
const bytes_t eight{1, 2, 3, 4, 5, 6, 7, 8};

// The event kinds of the page format, each in a page of its own.
TEST(estate_ftrace_v2, events_of_a_page_by_their_headers)
{
    struct case_t {
        const char* name;
        bytes_t page;
        std::vector<std::string> handed;
    };
    // Times are the page base plus the deltas so far. After 102, the discarded event of delta 1
    // adds nothing, so delta 3 gives 105 and not 106. The extend gives 100 + 7 + 134217728 =
    // 134217835. The stamp replaces the time with 2 * 2^27 + 9 = 268435465, and the next delta
    // makes 268435466. A lost-events warning has the time of the last event, or the base if there
    // was none.
    const std::vector<case_t> cases{
        {"padding with delta 0 ends the page", small_page(100).padding(0, 8).data(1, four).bytes(), {}},
        {"discarded event of delta 1 keeps the time",
         small_page(100).data(2, four).padding(1, 6).raw(eight).data(3, four).bytes(),
         {"4.102 cpu 3 01020304", "4.105 cpu 3 01020304"}},
        {"discarded event of delta 5 moves it",
         small_page(100).padding(5, 4).raw(four).data(3, four).bytes(),
         {"4.108 cpu 3 01020304"}},
        {"time extend of 1 adds 2^27 and its delta",
         small_page(100).extend(7, 1).data(0, four).bytes(),
         {"4.134217835 cpu 3 01020304"}},
        {"time stamp sets the time",
         small_page(100).data(1, four).stamp(9, 2).data(1, four).bytes(),
         {"4.101 cpu 3 01020304", "4.268435466 cpu 3 01020304"}},
        {"type 0 of length 10 carries 8 bytes",
         small_page(100).long_data(4, 10, eight).data(1, four).bytes(),
         {"4.104 cpu 3 0102030405060708", "4.105 cpu 3 01020304"}},
        {"type 0 payload rounded up within the data",
         small_page(100).long_data(4, 7, {1, 2, 3}).bytes(),
         {"4.104 cpu 3 010203"}},
        {"counted lost events",
         small_page(100).data(1, four).missed(7).bytes(),
         {"4.101 cpu 3 01020304", "4.101 warning Incomplete Capture: Missed 7 ftrace events on CPU 3"}},
        {"lost events without a count",
         small_page(100).missed(std::nullopt).bytes(),
         {"4.100 warning Incomplete Capture: Missed some ftrace events on CPU 3"}},
        {"a padding length of 0xFFFC skips what is left",
         small_page(100).data(1, four).padding(2, 0xFFFC).data(1, four).bytes(),
         {"4.101 cpu 3 01020304"}},
    };
    const ftrace_v2_page_layout_t layout = layout_of(240);
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        // No cuts means the page arrives in a single call, which is why the one expected cut below
        // is at 256, the page's full size. It is due even for pages that hand nothing on.
        const run_t r = run<estate_ftrace_v2_t>(c.page, {}, layout, 3u);
        EXPECT_EQ(describe(r.two), c.handed);
        vt::expect_passes_agree(r.one, r.two, 0);
        EXPECT_EQ(r.one.cuts, (std::vector<pass_one_sink_t::cut_t>{{256, std::nullopt}}));
    }
}

// Two pages and the start of a third: both decode once, however the bytes
// come; the partial page is dropped at the end. Pass one cuts after each
// page in the call that completes it.
TEST(estate_ftrace_v2, pages_decode_alike_however_the_stream_is_split)
{
    // The second page has the lower base, so its event at 5 + 3 = 8 follows one at 10 + 1 +
    // 134217728 + 2 = 134217741. This shows that each page starts again from its own base and that
    // events are handed on in stream order, not sorted. The 100 trailing bytes are short of a page
    // and must produce neither an event nor a failure.
    const bytes_t stream = small_page(10).data(1, four).extend(0, 1).data(2, eight).bytes() +
                           small_page(5).long_data(3, 12, eight).missed(2).bytes() + bytes_t(100, 0x11);
    const std::vector<std::string> expected{
        "4.11 cpu 1 01020304",
        "4.134217741 cpu 1 0102030405060708",
        "4.8 cpu 1 0102030405060708",
        "4.8 warning Incomplete Capture: Missed 2 ftrace events on CPU 1",
    };
    const ftrace_v2_page_layout_t layout = layout_of(240);
    for (const auto& cuts : vt::split_plans(stream.size())) {
        SCOPED_TRACE(::testing::PrintToString(cuts.size() == 1 ? cuts.front() : cuts.size()));
        const run_t r = run<estate_ftrace_v2_t>(stream, cuts, layout, 1u);
        ASSERT_EQ(describe(r.two), expected);
        vt::expect_passes_agree(r.one, r.two, 0);
        ASSERT_EQ(r.one.cuts.size(), 2u);
        // Finds the last cut before the page's end, which is where the completing call began. With
        // a single cut at 300, page one completes in the first call at offset 256 and page two in
        // the second at 512 - 300 = 212.
        for (std::size_t page = 0; page < 2; ++page) {
            const std::size_t end = 256 * (page + 1);
            std::size_t call_start = 0;
            for (const std::size_t cut : cuts) {
                if (cut < end) {
                    call_start = cut;
                }
            }
            ASSERT_EQ(r.one.cuts[page].offset, end - call_start);
        }
    }
}

// A kernel page of 4096 bytes in pieces of 1000: decoded once, after the
// fifth piece, which alone is cut.
TEST(estate_ftrace_v2, a_page_in_pieces_of_1000_bytes_is_decoded_with_its_fifth)
{
    const bytes_t page = small_page(1, 4096).data(1, four).bytes();
    no_state_t none;
    pass_one_sink_t one;
    estate_ftrace_v2_t<no_state_t, pass_one_sink_t> processor(none, one, layout_of(4080), 0);
    // The pieces are 1000, 1000, 1000, 1000 and 96 bytes. Checking after each one shows that
    // nothing is observed or cut early, which a check at the end could not tell. The final cut
    // lies at 96, counted from the start of the fifth piece.
    for (std::size_t at = 0, piece = 1; at < page.size(); at += 1000, ++piece) {
        processor.consume(page.data() + at, std::min<std::size_t>(1000, page.size() - at));
        EXPECT_EQ(one.observed.size(), piece == 5 ? 1u : 0u) << piece;
        EXPECT_EQ(one.cuts.size(), piece == 5 ? 1u : 0u) << piece;
    }
    EXPECT_EQ(one.cuts.front().offset, 96u);
}

// Pages that contradict their layout fail the walk's assertions.
TEST(estate_ftrace_v2, malformed_pages_fail_the_walk_assertions)
{
    struct case_t {
        const char* name;
        bytes_t page;
        std::string failure;
    };
    // The failure text contains the asserted expression itself, so rewording an assertion in the
    // walk means changing it here and in the random test as well.
    const std::string commit_check = "assertion: (commit + sizeof_missed + header_field_data->offset) <= page.size()";
    // A commit of 241 plus the 16 bytes before the data makes 257, one more than the page. A
    // commit of 240 fills the page exactly, so asking for a stored missed count on top leaves no
    // room for it. The remaining pages have a commit that fits and fail later, at an event: in the
    // last one, type 2 announces 8 bytes where 4 follow.
    const std::vector<case_t> cases{
        {"commit past the page", small_page(1).commit(241).bytes(), commit_check},
        {"missed count past the page", small_page(1).commit(240 | (std::uint64_t{1} << 30)).bytes(), commit_check},
        {"header cut short", small_page(1).raw({1, 0}).bytes(), "assertion: data.size() >= 4"},
        {"extension cut short", small_page(1).raw({30, 0, 0, 0}).bytes(), "assertion: data.size() >= 4"},
        {"padding length 0", small_page(1).padding(3, 0).bytes(), "assertion: aligned_length >= 4"},
        {"type 0 length 3", small_page(1).long_data(1, 3, {}).bytes(), "assertion: length >= 4"},
        {"type 0 data cut short", small_page(1).long_data(1, 12, four).bytes(), "assertion: data.size() >= num_bytes"},
        {"type 2 data cut short", small_page(1).raw({2, 0, 0, 0, 1, 2, 3, 4}).bytes(),
         "assertion: data.size() >= length"},
    };
    const ftrace_v2_page_layout_t layout = layout_of(240);
    for (const case_t& c : cases) {
        no_state_t none;
        pass_two_sink_t sink;
        estate_ftrace_v2_t<no_state_t, pass_two_sink_t> processor(none, sink, layout, 0);
        EXPECT_EQ(ozqformat::testing::failure_of([&] { processor.consume(c.page.data(), c.page.size()); }), c.failure)
            << c.name;
    }
}

// Random pages (random commit words and events, fixed seed) either decode
// or fail one of the walk's own assertions, allocating nothing the page
// sizes.
TEST(estate_ftrace_v2, random_pages_raise_only_the_walk_assertions)
{
    // The empty string stands for a page that decoded without failure. Anything else, such as an
    // exception from the library, is not in the set and ends the test.
    const std::set<std::string> allowed{
        "",
        "assertion: (commit + sizeof_missed + header_field_data->offset) <= page.size()",
        "assertion: data.size() >= 4",
        "assertion: aligned_length >= 4",
        "assertion: length >= 4",
        "assertion: data.size() >= num_bytes",
        "assertion: data.size() >= length"};
    const ftrace_v2_page_layout_t layout = layout_of(240);
    // The standard fixes the output of this engine for a given seed, and the values are used
    // directly instead of through a distribution, whose results may differ between libraries. A
    // failing page therefore turns up again at the same iteration.
    std::mt19937_64 random(23);
    std::map<std::string, int> seen;
    // Created before the loop, so that it is in place while the pages are walked; the bound is
    // checked once, after the last page.
    const vt::allocation_guard_t guard;
    for (int i = 0; i < 3000; ++i) {
        bytes_t page(256);
        for (auto& b : page) {
            b = static_cast<std::uint8_t>(random());
        }
        // Mostly plausible commits, so that walks get somewhere.
        std::uint64_t commit = random() % 4 == 0 ? random() : random() % 260;
        // Sets bits 30 and 31 at random and independently of each other, so the lost-events paths
        // are taken with small commits as well as with wild ones. Bit 30 is the one used above to
        // ask for a stored count.
        commit |= random() & (std::uint64_t{3} << 30);
        // Overwrites the second eight bytes of the page, where the commit word lies. The first
        // eight, the base time, stay random.
        std::memcpy(page.data() + 8, &commit, sizeof commit);
        no_state_t none;
        pass_two_sink_t sink;
        estate_ftrace_v2_t<no_state_t, pass_two_sink_t> processor(none, sink, layout, 0);
        const std::string failure =
            ozqformat::testing::failure_of([&] { processor.consume(page.data(), page.size()); });
        ASSERT_TRUE(allowed.contains(failure)) << failure;
        ++seen[failure];
    }
    // Guards against a run that proves little: if nearly all pages stopped at the commit check,
    // the loop would pass without reaching the events. Four different outcomes, success included,
    // show that walks end at several places.
    EXPECT_GE(seen.size(), 4u);
    EXPECT_LT(guard.largest_allocation(), vt::allocation_guard_default_bound);
}

} // namespace
} // namespace vantor::ozqformat::external
