/*
 * Checks the percent progress wrapper, and the adapter that turns numbered steps into percentages,
 * by comparing the exact text lines a recording monitor leaves in a vector. The first group of
 * tests drives the wrapper itself: what it forwards, when it completes, and what moves and
 * failures do. The second puts the adapter in front of a wrapper, or once a bare monitor, and
 * looks at what single calls add. The recorder writes a line from its destructor too, so the
 * vector has to outlive the monitor, and inner scopes end objects whose last lines are to be
 * checked.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"
#include "recording_progress_monitor.hpp"

namespace vantor {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::recording_progress_monitor_t;

// The monitor keeps a reference to `events`, so the vector must outlive the wrapper, whose
// destructor still adds lines.
percent_progress_monitor_wrapper_t recording_wrapper(std::vector<std::string>& events, bool throw_on_complete = false)
{
    return percent_progress_monitor_wrapper_t(
        std::make_unique<recording_progress_monitor_t>(events, throw_on_complete));
}

struct wrapper_case_t {
    const char* name;
    std::function<void(percent_progress_monitor_wrapper_t&)> script;
    std::vector<std::string> expected; // including what the wrapper's end adds
};

TEST(progress_wrapper, forwards_until_complete_and_completes_once)
{
    const std::vector<wrapper_case_t> cases = {
        {"destroyed without complete", [](auto& w) { w.set_percent(10); }, {"percent 10", "complete", "destroyed"}},
        {"complete twice",
         [](auto& w) {
             // Neither the second call nor the destructor may add another "complete" line.
             w.complete();
             w.complete();
         },
         {"complete", "destroyed"}},
        {"after complete only warnings pass",
         [](auto& w) {
             w.set_label("a");
             w.complete();
             w.set_label("b");
             w.set_percent(50);
             w.warning("late");
         },
         {"label a", "complete", "warning late", "destroyed"}},
    };
    for (const wrapper_case_t& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> events;
        {
            // The inner scope ends the wrapper before the comparison, so the lines caused by its
            // destructor count: a script that only sets 10 percent yields three lines.
            percent_progress_monitor_wrapper_t wrapper = recording_wrapper(events);
            c.script(wrapper);
        }
        EXPECT_THAT(events, ElementsAreArray(c.expected));
    }
}

TEST(progress_wrapper, moved_wrapper_completes_its_monitor_once)
{
    std::vector<std::string> first;
    std::vector<std::string> second;
    {
        percent_progress_monitor_wrapper_t wrapper = recording_wrapper(first);
        // The emptied wrapper lives on until the block ends. If it still held the monitor, `first`
        // would gain a second "complete".
        percent_progress_monitor_wrapper_t moved(std::move(wrapper));
        moved.set_percent(5);
        // Assigning over a live wrapper ends its monitor first.
        moved = recording_wrapper(second);
        EXPECT_THAT(first, ElementsAre("percent 5", "complete", "destroyed"));
        moved.set_percent(7);
    }
    // Unchanged since the assignment: at the end of the block, `moved` owns the second monitor and
    // the emptied wrapper owns none.
    EXPECT_THAT(first, ElementsAre("percent 5", "complete", "destroyed"));
    EXPECT_THAT(second, ElementsAre("percent 7", "complete", "destroyed"));
}

TEST(progress_wrapper, without_monitor_every_report_is_dropped)
{
    testing::recording_progress_monitor_factory_t refusing(true);
    // The factory notes the label before it refuses, then returns a wrapper with no monitor, so
    // the calls below have no receiver and must simply return.
    percent_progress_monitor_wrapper_t wrapper = refusing.create("Loading");
    EXPECT_FALSE(wrapper.has_monitor());
    wrapper.set_label("x");
    wrapper.set_percent(1);
    wrapper.warning("w");
    wrapper.complete();
    EXPECT_THAT(refusing.labels(), ElementsAre("Loading"));
}

TEST(progress_wrapper, failing_final_completion_is_swallowed_by_the_destructor_only)
{
    std::vector<std::string> events;
    {
        percent_progress_monitor_wrapper_t wrapper = recording_wrapper(events, true);
        // The recorder writes its line before it throws, so the failed attempt is visible. A
        // single "complete" in the list shows that the destructor does not try again.
        EXPECT_THROW(wrapper.complete(), std::runtime_error);
    }
    std::vector<std::string> ended_by_destructor;
    // The wrapper is made and destroyed within the block, so the only completion comes from its
    // destructor. An exception leaving a destructor would by default end the program through
    // std::terminate, not just fail this check.
    EXPECT_NO_THROW({ percent_progress_monitor_wrapper_t wrapper = recording_wrapper(ended_by_destructor, true); });
    EXPECT_THAT(events, ElementsAre("complete", "destroyed"));
    EXPECT_THAT(ended_by_destructor, ElementsAre("complete", "destroyed"));
}

TEST(progress_wrapper, quiet_factory_gives_a_monitor_that_ignores_everything)
{
    quiet_progress_monitor_factory_t factory;
    percent_progress_monitor_wrapper_t wrapper = factory.create("Iterating");
    // In contrast to the refusing factory, the reports below do reach a monitor.
    EXPECT_TRUE(wrapper.has_monitor());
    wrapper.set_percent(3);
    wrapper.complete();
}

// Step enumerations shaped like the system's: one working step, and seven.
enum class one_step_t : std::uint8_t { none = 0, working = 1, finished = 2 };
// Only the two ends are named; the working steps 1 to 7 are made by casting. The fixed underlying
// type makes every value from 0 to 255 valid, so a test can also pass 9, beyond the last step.
enum class seven_steps_t : std::uint8_t { none = 0, last = 8 };

struct step_label_helper_t {
    template <typename step_t>
    static std::string label(step_t step)
    {
        return "step " + std::to_string(static_cast<int>(step));
    }
};

using seven_step_adapter_t = progress_monitor_to_percent_progress_t<seven_steps_t, seven_steps_t::none,
                                                                    seven_steps_t::last, step_label_helper_t>;
using one_step_adapter_t =
    progress_monitor_to_percent_progress_t<one_step_t, one_step_t::none, one_step_t::finished, step_label_helper_t>;

seven_steps_t step(int s)
{
    return static_cast<seven_steps_t>(s);
}

// Runs one call on the adapter and returns what reached the monitor meanwhile.
template <typename adapter_t>
class adapter_probe_t {
public:
    adapter_probe_t() : wrapper_(recording_wrapper(events_)), adapter_(wrapper_) {}

    std::vector<std::string> operator()(const std::function<void(adapter_t&)>& call)
    {
        // An index, not an iterator: the call may grow the vector, which would invalidate
        // iterators.
        const std::size_t before = events_.size();
        call(adapter_);
        return {events_.begin() + static_cast<std::ptrdiff_t>(before), events_.end()};
    }

private:
    // The order of these members matters. The wrapper records into events_ and the adapter is
    // built on the wrapper; destruction runs the other way, so closing lines still find a live
    // vector.
    std::vector<std::string> events_;
    percent_progress_monitor_wrapper_t wrapper_;
    adapter_t adapter_;
};

using calls_t = std::vector<std::pair<std::function<void(seven_step_adapter_t&)>, std::vector<std::string>>>;

TEST(progress_steps, seven_steps_map_onto_one_rising_percentage)
{
    // The expected numbers round down at each stage. A step is 14 points wide, and step n starts
    // at (n - 1) * 100 / 7: step 3 at 28, step 7 at 85. Part 1 of 2 adds 7, giving 35, and
    // progress 1 of 4 within a 7-point part adds 1, giving 36. Step 7 with 1 of 1 gives 85 + 14 =
    // 99; half a part more would be 106 and is cut to 100.
    const std::vector<std::pair<const char*, calls_t>> cases = {
        {"split step and progress inside a part",
         {{[](auto& a) { a.set_step(step(3), 1, 2); }, {"label step 3", "percent 35"}},
          {[](auto& a) { a.set_step_progress(1, 4); }, {"percent 36"}},
          {[](auto& a) { a.set_step_progress(0, 4); }, {}}}},
        {"steps never go back and stay in range",
         {{[](auto& a) { a.set_step(step(3)); }, {"label step 3", "percent 28"}},
          {[](auto& a) { a.set_step(step(2)); }, {}},
          {[](auto& a) { a.set_step(step(0)); }, {}},
          {[](auto& a) { a.set_step(step(9)); }, {}},
          {[](auto& a) { a.set_step(step(3), 1, 2); }, {"percent 35"}},
          {[](auto& a) { a.set_step(step(4)); }, {"label step 4", "percent 42"}}}},
        {"unsplit step with progress",
         {{[](auto& a) { a.set_step(step(1)); }, {"label step 1"}},
          {[](auto& a) { a.set_step_progress(1, 2); }, {"percent 7"}},
          {[](auto& a) { a.set_step_progress(1, 0); }, {}}}},
        {"no progress before the first step",
         {{[](auto& a) { a.set_step_progress(1, 2); }, {}}, {[](auto& a) { a.set_step(step(1)); }, {"label step 1"}}}},
        {"progress past a finished split stops at 100",
         {{[](auto& a) { a.set_step(step(7), 1, 1); }, {"label step 7", "percent 99"}},
          {[](auto& a) { a.set_step_progress(1, 2); }, {"percent 100"}},
          {[](auto& a) { a.set_step_progress(2, 2); }, {}}}},
        {"complete sends no 100 and ends reporting",
         {{[](auto& a) { a.set_step(step(2)); }, {"label step 2", "percent 14"}},
          {[](auto& a) { a.complete(); }, {"complete"}},
          {[](auto& a) { a.set_step(step(5)); }, {}},
          {[](auto& a) { a.complete(); }, {}},
          {[](auto& a) { a.warning("late"); }, {"warning late"}}}},
        {"the last step completes",
         {{[](auto& a) { a.set_step(step(8)); }, {"complete"}}, {[](auto& a) { a.set_step_progress(1, 1); }, {}}}},
    };
    for (const auto& [name, calls] : cases) {
        SCOPED_TRACE(name);
        // One probe serves all calls of a case, because a result depends on what was reached
        // before: progress 0 of 4 after 36 would mean 35 again, so nothing is sent. Step 1 starts
        // at 0, which is not sent either.
        adapter_probe_t<seven_step_adapter_t> probe;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_THAT(probe(calls[i].first), ElementsAreArray(calls[i].second));
        }
    }
}

TEST(progress_steps, one_working_step)
{
    adapter_probe_t<one_step_adapter_t> probe;
    EXPECT_THAT(probe([](auto& a) { a.set_step(one_step_t::working); }), ElementsAre("label step 1"));
    // The single working step spans all 100 points, so 3 of 4 is 75 directly.
    EXPECT_THAT(probe([](auto& a) { a.set_step_progress(3, 4); }), ElementsAre("percent 75"));
    EXPECT_THAT(probe([](auto& a) { a.set_step(one_step_t::finished); }), ElementsAre("complete"));

    // A finished split plus progress inside it would read 125.
    adapter_probe_t<one_step_adapter_t> split;
    EXPECT_THAT(split([](auto& a) { a.set_step(one_step_t::working, 2, 2); }),
                ElementsAre("label step 1", "percent 100"));
    // A part is 50 points wide here, and half of it on top of 100 makes the 125. Cut to 100, it
    // equals the last value sent, so no line appears.
    EXPECT_THAT(split([](auto& a) { a.set_step_progress(1, 2); }), ElementsAre());

    // Counts near the 64-bit limit.
    adapter_probe_t<one_step_adapter_t> large;
    large([](auto& a) { a.set_step(one_step_t::working); });
    // Multiplying such a count by 100 first would overflow 64 bits. The exact share is just under
    // one half, so rounding down gives 49, not 50.
    EXPECT_THAT(large([](auto& a) { a.set_step_progress(UINT64_MAX / 2, UINT64_MAX); }), ElementsAre("percent 49"));
}

TEST(progress_steps, destroying_the_adapter_completes_its_target_once)
{
    std::vector<std::string> events;
    percent_progress_monitor_wrapper_t wrapper = recording_wrapper(events);
    {
        one_step_adapter_t adapter(wrapper);
        adapter.set_step(one_step_t::working);
    }
    // The wrapper outlives the adapter and still passes warnings on. It is also alive at the
    // check, so no "destroyed" line is expected yet.
    wrapper.warning("after");
    EXPECT_THAT(events, ElementsAre("label step 1", "complete", "warning after"));
}

TEST(progress_steps, a_bare_percent_monitor_can_be_the_target)
{
    std::vector<std::string> events;
    {
        // Locals end in reverse order, so the adapter sends "complete" before the monitor records
        // its own destruction. No wrapper stands between them to complete on the adapter's behalf.
        recording_progress_monitor_t monitor(events);
        progress_monitor_to_percent_progress_t<one_step_t, one_step_t::none, one_step_t::finished, step_label_helper_t,
                                               percent_progress_monitor_t>
            adapter(monitor);
        adapter.set_step(one_step_t::working, 1, 4);
    }
    EXPECT_THAT(events, ElementsAre("label step 1", "percent 25", "complete", "destroyed"));
}

} // namespace
} // namespace vantor
