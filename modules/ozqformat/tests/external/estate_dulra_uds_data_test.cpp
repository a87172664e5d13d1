/*
 * Checks that the first byte a channel delivers picks the processor which then receives all of
 * that channel's frames. A recording implementation of the factory interface stands behind the
 * processor under test: the factories and the processors they return append to one shared log, so
 * a test can compare construction, forwarded bytes and finish in their exact order. Unsupported
 * first bytes leave no log entry and show up as warnings in the recording sink instead. One test
 * works through channels one at a time with fresh state, the other runs several channels against
 * the same state and sink.
 */
#include "ozqformat/external/estate_dulra_uds_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ozqformat/pass_two/pass_two_events.hpp"
#include "testing/external_pass_comparison.hpp"

namespace vantor::ozqformat::external {
namespace {

using capture::timestamp_tuple_t;

struct vm_state_t {
    int generator_users = 0; // stands in for the VM's shared OpenCL generator
};

using pass_one_sink_t = testing::pass_one_recording_sink_t<timestamp_tuple_t>;
using pass_two_sink_t = testing::pass_two_recording_sink_t<timestamp_tuple_t, events::event_variant_t>;

// What the implementations were built for and what they were fed.
struct log_t {
    std::vector<std::string> lines;
};

// Holds the log by reference, so the log has to outlive it; the tests declare the log before the
// processor under test for this reason.
class recording_protocol_t final : public external_protocol_processor_t {
public:
    recording_protocol_t(std::string name, log_t& log) : name_(std::move(name)), log_(log) {}
    void consume(const std::uint8_t* data, std::size_t size) override
    {
        std::string line = name_ + " consume";
        for (std::size_t i = 0; i < size; ++i) {
            // A byte is promoted to int here, so it is logged as a decimal number and not as a
            // character: the frame {3, 9} becomes "swtrace consume 3 9".
            line += " " + std::to_string(data[i]);
        }
        log_.lines.push_back(line);
    }
    void finish() override { log_.lines.push_back(name_ + " finish"); }

private:
    std::string name_;
    log_t& log_;
};

template <class sink_t>
class recording_implementations_t final : public dulra_uds_protocol_implementations_t<vm_state_t, sink_t> {
public:
    explicit recording_implementations_t(log_t& log) : log_(log) {}
    // Although the method is const it can still write to the log, because log_ is a reference
    // member. The count goes into the caller's state, which lets a test see that several channels
    // reached the same object.
    std::unique_ptr<external_protocol_processor_t> make_encapsulated(vm_state_t& state, sink_t&) const override
    {
        ++state.generator_users;
        log_.lines.push_back("make zolp");
        return std::make_unique<recording_protocol_t>("zolp", log_);
    }
    std::unique_ptr<external_protocol_processor_t> make_swtrace(vm_state_t& state, sink_t&) const override
    {
        ++state.generator_users;
        log_.lines.push_back("make swtrace");
        return std::make_unique<recording_protocol_t>("swtrace", log_);
    }

private:
    log_t& log_;
};

struct channel_case_t {
    const char* name;
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<std::string> log;
    std::vector<std::string> warnings;
};

// The log lists the factory call before the first consume, so a processor built too early, twice
// or not at all fails the comparison. In the byte 7 case the second frame starts with 0, a
// supported value, and must still produce nothing: the choice is made once, even when it is a
// refusal.
const std::vector<channel_case_t> channel_cases{
    {"all frames empty: no choice, and finish does nothing", {{}, {}}, {}, {}},
    {"byte 0 is zolp from its first byte on; a later frame starting with 3 stays zolp",
     {{}, {0, 1, 2}, {3, 4}},
     {"make zolp", "zolp consume 0 1 2", "zolp consume 3 4", "zolp finish"},
     {}},
    {"byte 3 is the software-trace protocol, first byte included",
     {{3, 9}, {0}},
     {"make swtrace", "swtrace consume 3 9", "swtrace consume 0", "swtrace finish"},
     {}},
    {"byte 7 is unsupported: one warning, everything ignored",
     {{7, 1}, {0, 1}},
     {},
     {"The Dulra protocol version 7 is not supported"}},
    {"byte 4 is unsupported as a channel's first byte", {{4}}, {}, {"The Dulra protocol version 4 is not supported"}},
    {"byte 255", {{255}}, {}, {"The Dulra protocol version 255 is not supported"}},
};

TEST(estate_dulra_uds_data, the_first_byte_chooses_the_protocol)
{
    for (const auto& c : channel_cases) {
        SCOPED_TRACE(c.name);
        log_t log;
        vm_state_t state;
        pass_two_sink_t sink;
        const recording_implementations_t<pass_two_sink_t> implementations(log);
        estate_dulra_uds_data_t<vm_state_t, pass_two_sink_t> processor(state, sink, implementations);
        // An empty frame is passed on as size 0, where data() of an empty vector may be null, so
        // consume has to look at the size before it reads a byte.
        for (const auto& frame : c.frames) {
            processor.consume(frame.data(), frame.size());
        }
        processor.finish();
        EXPECT_EQ(log.lines, c.log);
        std::vector<std::string> texts;
        for (const auto& warning : sink.warnings) {
            EXPECT_EQ(warning.title, "Protocol Error");
            EXPECT_EQ(warning.category, warning_category_t::dovek_protocol);
            EXPECT_EQ(warning.severity, warning_severity_t::medium);
            texts.push_back(warning.text);
        }
        // Compared for every case, so a supported or wholly empty channel also proves that it
        // raised no warning.
        EXPECT_EQ(texts, c.warnings);
    }
}

// Two channels of one VM share the state (and so its generator); the same
// unsupported version on both is one entry of the warning list. Pass one
// marks its piece with the warning as pass two lists it.
TEST(estate_dulra_uds_data, channels_of_a_vm_share_its_state_and_warnings)
{
    log_t log;
    vm_state_t state;
    pass_two_sink_t sink;
    const recording_implementations_t<pass_two_sink_t> implementations(log);
    // Each round builds a new processor, so each makes its own choice. Bytes 0 and 3 reach a
    // factory and raise generator_users to 2; the two sevens reach none, but report twice, giving
    // 2 warning calls and 1 listed warning.
    for (const std::uint8_t first : {0, 3, 7, 7}) {
        estate_dulra_uds_data_t<vm_state_t, pass_two_sink_t> processor(state, sink, implementations);
        const std::uint8_t frame[] = {first};
        processor.consume(frame, 1);
        processor.finish();
    }
    EXPECT_EQ(state.generator_users, 2);
    EXPECT_EQ(sink.warnings.size(), 1u);
    EXPECT_EQ(sink.warning_calls, 2u);

    pass_one_sink_t one;
    const recording_implementations_t<pass_one_sink_t> first_pass(log);
    estate_dulra_uds_data_t<vm_state_t, pass_one_sink_t> processor(state, one, first_pass);
    const std::uint8_t frame[] = {7};
    processor.consume(frame, 1);
    processor.finish();
    EXPECT_EQ(one.warnings, 1u);
}

} // namespace
} // namespace vantor::ozqformat::external
