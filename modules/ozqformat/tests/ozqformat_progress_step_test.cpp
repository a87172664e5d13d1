/*
 * Checks the label text of the progress steps and the adapter that turns step reports into labels
 * and percentages. The table tests hand expect_calls a list of calls, which it runs in order on
 * one adapter, comparing what the recording monitor logged for each. The adapter carries state
 * between calls, so the events expected in a row depend on the rows above it. The expected
 * percentages fit seven steps of equal weight, numbered 1 to 7, with fractions cut off.
 */
#include "ozqformat/capture/ozqformat_progress_step.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "assertion_text.hpp"
#include "recording_progress_monitor.hpp"

namespace vantor::ozqformat::capture {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using step_t = ozqformat_progress_step_t;

TEST(ozqformat_progress_step, labels)
{
    // The index is the enumerator's value, so the order matters; the two "Indexing (Other)"
    // entries are the separate steps 2 and 5. The last index is 8, which makes 9 below the first
    // value past the end.
    const std::vector<std::string> expected{"",
                                            "Frame decoding",
                                            "Indexing (Other)",
                                            "Indexing (Frames)",
                                            "Indexing (SPE)",
                                            "Indexing (Other)",
                                            "Database Prep",
                                            "Database Generation",
                                            ""};
    for (std::uint32_t step = 0; step < expected.size(); ++step) {
        EXPECT_EQ(ozqformat_progress_step_label(static_cast<step_t>(step)), expected[step]);
    }
    EXPECT_EQ(::vantor::testing::assertion_text_of([] { (void)ozqformat_progress_step_label(static_cast<step_t>(9)); }),
              "Invalid ozqformat_progress_step_t");
}

using call_t = std::function<void(ozqformat_progress_monitor_t&)>;

// Each call with what the percent monitor sees meanwhile.
void expect_calls(const std::vector<std::pair<call_t, std::vector<std::string>>>& calls)
{
    std::vector<std::string> events;
    ::vantor::testing::recording_progress_monitor_t monitor(events);
    ozqformat_progress_adapter_t adapter(monitor);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        // Events from this index on belong to the current call, so an empty expected list proves
        // that the call reported nothing.
        const std::size_t before = events.size();
        calls[i].first(adapter);
        EXPECT_THAT(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
                    ElementsAreArray(calls[i].second));
    }
}

// Step 1 at 2 of 4 is 0.5/7, shown as 7; half of the third quarter more is 0.625/7, shown as 8.
// Step 7 at 1 of 2 is 6.5/7, shown as 92. Going back to an earlier step reports nothing, and after
// completion only the warning still gets through.
TEST(ozqformat_progress_step, pass_one_and_pass_two_steps)
{
    expect_calls({
        {[](auto& p) { p.set_step(step_t::frame_decoding, 0, 4); }, {"label Frame decoding"}},
        {[](auto& p) { p.set_step(step_t::frame_decoding, 2, 4); }, {"percent 7"}},
        {[](auto& p) { p.set_step_progress(50, 100); }, {"percent 8"}},
        {[](auto& p) { p.set_step(step_t::indexing_channels, 0, 0); }, {"label Indexing (Other)", "percent 14"}},
        {[](auto& p) { p.set_step(step_t::frame_decoding, 3, 4); }, {}},
        {[](auto& p) { p.set_step(step_t::indexing_channel_lists); }, {"label Indexing (Other)", "percent 57"}},
        {[](auto& p) { p.set_step(step_t::database_prep); }, {"label Database Prep", "percent 71"}},
        {[](auto& p) { p.set_step(step_t::database_generation, 1, 2); }, {"label Database Generation", "percent 92"}},
        {[](auto& p) { p.set_step(step_t::done); }, {"complete"}},
        {[](auto& p) { p.complete(); }, {}},
        {[](auto& p) { p.set_step(step_t::database_generation, 2, 2); }, {}},
        {[](auto& p) { p.warning("late"); }, {"warning late"}},
    });
}

TEST(ozqformat_progress_step, skipped_steps_show_only_the_new_label)
{
    expect_calls({
        {[](auto& p) { p.set_step(step_t::frame_decoding); }, {"label Frame decoding"}},
        {[](auto& p) { p.set_step(step_t::indexing_frames, 0, 0); }, {"label Indexing (Frames)", "percent 28"}},
        {[](auto& p) { p.complete(); }, {"complete"}},
    });
}

TEST(ozqformat_progress_step, the_adapter_completes_its_monitor_when_destroyed)
{
    // Declared outside both scopes because the monitor logs into it up to its own destruction. The
    // adapter's scope ends first, which puts "complete" before "destroyed".
    std::vector<std::string> events;
    {
        ::vantor::testing::recording_progress_monitor_t monitor(events);
        {
            ozqformat_progress_adapter_t adapter(monitor);
            adapter.set_step(step_t::indexing_spe);
        }
    }
    EXPECT_THAT(events, ElementsAre("label Indexing (SPE)", "percent 42", "complete", "destroyed"));
}

} // namespace
} // namespace vantor::ozqformat::capture
