/*
 * Checks how an external channel's name line maps to a protocol, and that a decoder template
 * written once gives the same events in both passes. The template holds references to a state and
 * a sink, and the feed helper drives it through the processor interface: one consume call for each
 * frame, then one finish. The two sinks differ in what they keep and in whether they can take
 * cuts, which decides at compile time how the shared decoder's cut calls end up.
 */
#include "ozqformat/external/external_protocol.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantor::ozqformat {
namespace {

using state::external_protocol_t;

TEST(external_protocol, the_name_line_selects_a_protocol_only_when_it_matches_exactly)
{
    const struct {
        std::string_view line;
        std::uint32_t protocol;
    } cases[] = {
        {"DULRA_GRAPHICS 1", 1},
        {"ANNOTATE 1", 2},
        {"ANNOTATE 2", 3},
        {"ANNOTATE 3", 4},
        {"ANNOTATE 4", 5},
        {"ANNOTATE 5", 6},
        {"KOVNN_V1", 7},
        {"FTRACE 1", 8},
        {"FTRACE 2", 9},
        {"PERFETTO", 10},
        {"DULRA_GPU_TIMELINE", 11},
        {"ANNOTATE 6", 0},
        {"FTRACE 3", 0},
        {"PERFETTO\r", 0},
        {"PERFETTO ", 0},
        {" PERFETTO", 0},
        {"perfetto", 0},
        {std::string_view("PERFETTO\0", 9), 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        const auto protocol = state::external_protocol_from_name(c.line);
        EXPECT_EQ(static_cast<std::uint32_t>(protocol), c.protocol) << c.line;
        // Rows that expect 0 match no protocol, so they have no name to turn back into the line;
        // the name of none is checked after the loop.
        if (c.protocol != 0) {
            EXPECT_EQ(state::external_protocol_name(protocol), c.line);
        }
    }
    EXPECT_EQ(state::external_protocol_name(external_protocol_t::none), "");
    // The highest value in the table is 11, so 12 is the first one past it, and the name lookup
    // has to answer it with an empty name.
    EXPECT_EQ(state::external_protocol_name(static_cast<external_protocol_t>(12)), "");
}

TEST(external_protocol, exactly_annotations_and_ftrace_are_reorderable)
{
    for (std::uint32_t value = 0; value < 40; ++value) {
        // By the table in the test above, 2 to 6 are the ANNOTATE versions and 8 and 9 the FTRACE
        // ones. The loop goes on past 11 so that values without a protocol are covered too.
        const bool expected = (value >= 2 && value <= 6) || value == 8 || value == 9;
        EXPECT_EQ(state::external_protocol_is_reorderable(static_cast<external_protocol_t>(value)), expected) << value;
    }
    EXPECT_FALSE(state::external_protocol_is_reorderable(static_cast<external_protocol_t>(0xFFFFFFFF)));
    static_assert(state::external_protocol_is_reorderable(external_protocol_t::ftrace_2));
}

// A channel of timestamped lines ("<time>:<text>\n"), decoded the same way in
// both passes; an empty line is damaged data.
struct line_event_t {
    std::uint64_t timestamp = 0;
    std::string text;
    friend bool operator==(const line_event_t&, const line_event_t&) = default;
};

template <typename state_t, typename sink_t>
class estate_lines_t final : public external::external_protocol_processor_t {
public:
    estate_lines_t(state_t& state, sink_t& sink) : state_(state), sink_(sink) {}

    void consume(const std::uint8_t* data, std::size_t size) override
    {
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] != '\n') {
                // An unfinished line stays here between calls, so "7:c" at the end of one frame
                // and "d\n" at the start of the next give one event, 7 with "cd".
                partial_ += static_cast<char>(data[i]);
                continue;
            }
            std::optional<std::uint64_t> timestamp;
            // The first colon splits the line, so later colons stay in the text. What comes before
            // it must start as a number, or stoull throws.
            if (const auto colon = partial_.find(':'); colon != std::string::npos) {
                timestamp = std::stoull(partial_.substr(0, colon));
                sink_.enqueue(line_event_t{*timestamp, partial_.substr(colon + 1)});
            } else {
                sink_.add_warning("Lines", "An empty line", warning_category_t::corruption, warning_severity_t::high);
            }
            partial_.clear();
            // The cut is made after the event or the warning, so a damaged line ends a piece as
            // well. i + 1 is the position just past the newline.
            external::cut_piece(sink_, i + 1, std::optional<std::uint64_t>());
        }
        ++state_.consumed_calls;
    }

    void finish() override { ++state_.finished; }

private:
    state_t& state_;
    sink_t& sink_;
    std::string partial_;
};

struct vm_state_t {
    int consumed_calls = 0;
    int finished = 0;
};

struct recorded_cut_t {
    std::uint64_t offset;
    std::optional<std::uint64_t> timestamp;
    friend bool operator==(const recorded_cut_t&, const recorded_cut_t&) = default;
};

class pass_one_sink_t {
public:
    // Keeps the timestamp and drops the text, while the pass-two sink stores the whole event.
    void enqueue(const line_event_t& event) { observed.push_back(event.timestamp); }
    void add_warning(std::string, std::string text, warning_category_t, warning_severity_t)
    {
        warnings.push_back(std::move(text));
    }
    void cut(std::uint64_t offset, std::optional<std::uint64_t> timestamp) { cuts.push_back({offset, timestamp}); }

    std::vector<std::uint64_t> observed;
    std::vector<std::string> warnings;
    std::vector<recorded_cut_t> cuts;
};

class pass_two_sink_t {
public:
    void enqueue(line_event_t event) { events.push_back(std::move(event)); }
    void add_warning(std::string, std::string text, warning_category_t, warning_severity_t)
    {
        warnings.push_back(std::move(text));
    }

    std::vector<line_event_t> events;
    std::vector<std::string> warnings;
};

static_assert(external::cutting_external_event_sink<pass_one_sink_t>);
static_assert(!external::cutting_external_event_sink<pass_two_sink_t>);
static_assert(external::external_event_sink_for<pass_one_sink_t, line_event_t>);
static_assert(external::external_event_sink_for<pass_two_sink_t, line_event_t>);
// A sink has to accept the event type the decoder produces, and an int does not convert to a line
// event.
static_assert(!external::external_event_sink_for<pass_two_sink_t, int>);

template <typename sink_t>
void feed(sink_t& sink, vm_state_t& state, const std::vector<std::string>& frames)
{
    // The processor keeps references to the state and the sink, so both must outlive it; it is
    // destroyed when this function returns.
    std::unique_ptr<external::external_protocol_processor_t> processor =
        std::make_unique<estate_lines_t<vm_state_t, sink_t>>(state, sink);
    for (const auto& frame : frames) {
        processor->consume(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
    }
    processor->finish();
}

TEST(external_protocol_processor, one_template_decodes_alike_in_both_passes_and_only_pass_one_cuts)
{
    // The frames split two lines across calls. Newlines stand at index 4 of the first frame, 1 and
    // 2 of the second and 1 of the third, which gives the cuts 5, 2, 3 and 2. The empty line in
    // the second frame yields a warning and a cut but no event.
    const std::vector<std::string> frames = {"5:ab\n7:c", "d\n\n9:", "e\n"};

    vm_state_t one_state;
    pass_one_sink_t one;
    feed(one, one_state, frames);
    EXPECT_EQ(one.observed, (std::vector<std::uint64_t>{5, 7, 9}));
    // Offsets count from the start of each call's data; a message completed
    // in a later call is cut there.
    EXPECT_EQ(one.cuts, (std::vector<recorded_cut_t>{
                            {5, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}, {2, std::nullopt}}));
    EXPECT_EQ(one.warnings, std::vector<std::string>{"An empty line"});
    EXPECT_EQ(one_state.consumed_calls, 3);
    EXPECT_EQ(one_state.finished, 1);

    vm_state_t two_state;
    pass_two_sink_t two;
    feed(two, two_state, frames);
    EXPECT_EQ(two.events, (std::vector<line_event_t>{{5, "ab"}, {7, "cd"}, {9, "e"}}));
    EXPECT_EQ(two.warnings, one.warnings);
    EXPECT_EQ(two_state.finished, 1);
}

} // namespace
} // namespace vantor::ozqformat
