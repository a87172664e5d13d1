/*
 * Exercises the exported progress-monitor factories and the cancellation predicate through their C
 * functions, then drives the C++ objects behind the handles directly. A recorder plays the
 * callback side and turns calls into strings, so a test compares the whole ordered event list. Log
 * monitors are observed through a recording sink instead. The recorder or sink is declared before
 * the factory that reports to it, so the factory is destroyed first.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi-core/handles.hpp"
#include "capi-impl/logging_progress_monitor.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/logging/logging.hpp"
#include "recording_log_sink.hpp"

namespace vantor::capi {
namespace {

// The caller's side of a callback factory: every callback becomes one event.
struct monitor_recorder_t {
    // Returned by create unchanged; the tests use 1 and -1 to show that either sign declines the
    // monitor.
    std::int32_t create_result = 0;
    bool fill_callbacks = true;
    // Shared by create and the monitor callbacks, which keeps their relative order visible.
    std::vector<std::string> events;

    // Records the call before anything else, so even a declined creation leaves exactly one event.
    static std::int32_t create(void* user_data, const char* label, zq_progress_callbacks_t* callbacks,
                               void** monitor_user_data)
    {
        auto& self = *static_cast<monitor_recorder_t*>(user_data);
        self.events.push_back(std::string("create ") + label);
        if (self.fill_callbacks) {
            // A lambda without captures converts to a plain function pointer, so state can only
            // arrive through the monitor pointer. The string is built from the given length and
            // does not rely on a terminator.
            callbacks->set_label = [](void* monitor, const char* text, std::uint64_t length) {
                events_of(monitor).push_back("label " + std::string(text, length));
            };
            callbacks->set_percent = [](void* monitor, std::uint8_t percent) {
                events_of(monitor).push_back("percent " + std::to_string(percent));
            };
            callbacks->complete = [](void* monitor) { events_of(monitor).push_back("complete"); };
            callbacks->warning = [](void* monitor, const char* text, std::uint64_t length) {
                events_of(monitor).push_back("warning " + std::string(text, length));
            };
            callbacks->destroy = [](void* monitor) { events_of(monitor).push_back("destroy"); };
        }
        *monitor_user_data = &self;
        // Callbacks and user data are already filled in when a non-zero result is returned, so the
        // declined cases prove that the result alone is enough to keep them from being called.
        return self.create_result;
    }

    // The cast holds only because create hands out the recorder itself as the monitor's user data.
    static std::vector<std::string>& events_of(void* monitor)
    {
        return static_cast<monitor_recorder_t*>(monitor)->events;
    }
};

// Owns a factory handle made through the exports.
class factory_handle_t {
public:
    factory_handle_t() = default;
    // A copy would destroy the same handle a second time.
    factory_handle_t(const factory_handle_t&) = delete;
    factory_handle_t& operator=(const factory_handle_t&) = delete;
    // Also runs when creation failed and an ASSERT left the test early; the handle is then still
    // null, which destroy accepts.
    ~factory_handle_t() { zq_progress_monitor_factory_destroy(&handle); }

    // Needs a successful creation first, since the handle is dereferenced.
    percent_progress_monitor_factory_t& factory() const { return *from_handle(handle); }

    // Public so that tests can pass its address as the output parameter of the creating functions.
    zq_progress_monitor_factory_t* handle = nullptr;
};

// How an operation holding a monitor ends.
enum class ending_t { completes, throws, abandons };

// The monitor is a local, so its destructor runs on normal return, early return and stack
// unwinding alike. The throwing and abandoning cases depend on that for their final events.
void run_operation(percent_progress_monitor_factory_t& factory, ending_t ending)
{
    auto monitor = factory.create("Generate Samples Report");
    monitor.set_label("Reading");
    monitor.set_percent(40);
    monitor.warning("image missing");
    if (ending == ending_t::throws) {
        throw std::runtime_error("failed");
    }
    if (ending == ending_t::abandons) {
        return; // a cancelled operation stops without completing
    }
    monitor.complete();
    monitor.set_percent(90); // after completion, only warnings get through
    monitor.set_label("late");
    monitor.warning("late warning");
}

TEST(progress_monitor_factory, each_monitor_completes_once_then_is_destroyed_however_its_operation_ends)
{
    const std::vector<std::string> reports = {"create Generate Samples Report", "label Reading", "percent 40",
                                              "warning image missing"};
    struct case_t {
        ending_t ending;
        std::vector<std::string> after_reports;
    };
    // When the operation completes, the later percent 90 and label "late" leave no event, while
    // the late warning does. In the other two cases nobody calls complete, so that event comes
    // from the monitor's destruction, just before destroy.
    const case_t cases[] = {
        {ending_t::completes, {"complete", "warning late warning", "destroy"}},
        {ending_t::throws, {"complete", "destroy"}},
        {ending_t::abandons, {"complete", "destroy"}},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(static_cast<int>(test_case.ending));
        monitor_recorder_t recorder;
        factory_handle_t factory;
        ASSERT_EQ(zq_progress_monitor_factory_create(monitor_recorder_t::create, &recorder, &factory.handle),
                  ZQ_STATUS_OK);
        // Catching here lets unwinding end the monitor before the events are compared, and lets
        // the loop go on.
        try {
            run_operation(factory.factory(), test_case.ending);
        } catch (const std::runtime_error&) {
        }
        std::vector<std::string> expected = reports;
        expected.insert(expected.end(), test_case.after_reports.begin(), test_case.after_reports.end());
        // The factory is still alive at this point, so the destroy event can only come from the
        // end of the monitor.
        EXPECT_EQ(recorder.events, expected);
    }
}

// Not even destroy is called for a declined monitor, so a create callback that returns non-zero
// has to release whatever it allocated itself.
TEST(progress_monitor_factory, a_declined_or_empty_monitor_gets_no_callback)
{
    struct case_t {
        const char* name;
        std::int32_t create_result;
        bool fill_callbacks;
    };
    const case_t cases[] = {
        {"create returns 1", 1, true},
        {"create returns -1", -1, true},
        {"create fills nothing", 0, false},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Aggregate initialization follows the field order of the recorder: result, fill flag,
        // events.
        monitor_recorder_t recorder{test_case.create_result, test_case.fill_callbacks, {}};
        factory_handle_t factory;
        ASSERT_EQ(zq_progress_monitor_factory_create(monitor_recorder_t::create, &recorder, &factory.handle),
                  ZQ_STATUS_OK);
        run_operation(factory.factory(), ending_t::completes);
        EXPECT_EQ(recorder.events, std::vector<std::string>{"create Generate Samples Report"});
    }
}

// The factory would call its create callback without testing it.
TEST(progress_monitor_factory, a_null_create_callback_is_an_invalid_argument)
{
    // Valid user data leaves the null callback as the only reason for refusal.
    int user_data = 0;
    zq_progress_monitor_factory_t* factory = nullptr;
    EXPECT_EQ(zq_progress_monitor_factory_create(nullptr, &user_data, &factory), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(factory, nullptr);
}

TEST(progress_monitor_factory, creating_functions_refuse_a_null_handle_variable)
{
    monitor_recorder_t recorder;
    EXPECT_EQ(zq_progress_monitor_factory_create(monitor_recorder_t::create, &recorder, nullptr),
              ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_progress_monitor_factory_create_quiet(nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_progress_monitor_factory_create_log(3, nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    zq_progress_monitor_factory_destroy(nullptr);
    zq_progress_monitor_factory_t* factory = nullptr;
    zq_progress_monitor_factory_destroy(&factory);
    EXPECT_EQ(factory, nullptr);
}

TEST(progress_monitor_factory, quiet_monitors_accept_every_report)
{
    factory_handle_t factory;
    ASSERT_EQ(zq_progress_monitor_factory_create_quiet(&factory.handle), ZQ_STATUS_OK);
    auto monitor = factory.factory().create("Loading Backtrace");
    EXPECT_TRUE(monitor.has_monitor());
    monitor.set_label("step");
    monitor.set_percent(100);
    monitor.warning("ignored");
    monitor.complete();
}

TEST(logging_progress_monitor, formats_label_percent_and_truncated_time)
{
    struct case_t {
        const char* label;
        std::int32_t percent;
        std::int64_t elapsed_ns;
        const char* line;
    };
    // Time is cut to tenths, not rounded: 1'299'999'999 ns gives 1.2s where rounding would give
    // 1.3s, and 99'999'999 ns stays at 0.0s. Seconds run past 60 without turning into minutes, and
    // an empty label drops its colon too.
    const case_t cases[] = {
        {"Step", 0, 0, "Progress: Step: 0% (0.0s)"},
        {"Step", 100, 99'999'999, "Progress: Step: 100% (0.0s)"},
        {"", 42, 100'000'000, "Progress: 42% (0.1s)"},
        {"Image metadata processing", 7, 1'299'999'999, "Progress: Image metadata processing: 7% (1.2s)"},
        {"Loading SPE", 55, 61'990'000'000, "Progress: Loading SPE: 55% (61.9s)"},
    };
    for (const auto& test_case : cases) {
        EXPECT_EQ(impl::format_progress_line(test_case.label, test_case.percent, test_case.elapsed_ns), test_case.line);
    }
}

// The records the log factory's monitors write, as "level text" without the
// time in brackets, which the formatting test pins.
std::vector<std::string> progress_lines(const testing::recording_log_sink_t& sink)
{
    std::vector<std::string> lines;
    for (const auto& record : sink.records()) {
        EXPECT_EQ(record.file, "modules/capi/src/capi-impl/logging_progress_monitor.cpp");
        // "Progress: Step: 30% (0.0s)" becomes "Progress: Step: 30%". A warning has no such
        // suffix, so find returns npos and the whole text is kept. A label containing " (" would
        // be cut short, so labels here avoid it.
        const std::string text = record.text.substr(0, record.text.find(" ("));
        lines.push_back(std::to_string(static_cast<int>(record.level)) + " " + text);
    }
    return lines;
}

TEST(logging_progress_monitor, writes_a_line_per_change_at_its_level_whatever_the_minimum_level)
{
    const testing::recording_log_sink_t sink;
    factory_handle_t factory;
    ASSERT_EQ(zq_progress_monitor_factory_create_log(3, &factory.handle), ZQ_STATUS_OK);
    {
        // The scope ends the monitor before the next one starts; having completed already, it adds
        // no second 100% line.
        auto monitor = factory.factory().create("Open");
        monitor.set_percent(0); // empty label, 0 %: nothing to say yet
        monitor.set_label("Step");
        monitor.set_percent(30);
        monitor.warning("no symbols");
        monitor.complete();
    }
    {
        auto monitor = factory.factory().create("Open");
        // 200 is limited to 100, and no label was set, so the line reads "Progress: 100%".
        monitor.set_percent(200);
    } // completing again at 100 %
    EXPECT_EQ(progress_lines(sink),
              (std::vector<std::string>{"3 Progress: Step: 0%", "3 Progress: Step: 30%", "3 Warning: no symbols",
                                        "3 Progress: Step: 100%", "3 Progress: 100%", "3 Progress: 100%"}));
    // Looks at the raw record because progress_lines strips the time.
    const auto first = sink.records().at(0).text;
    EXPECT_TRUE(first.ends_with("s)")) << first;

    // Debug is below the initial minimum level (warning), yet it is written.
    ASSERT_GT(logging::global_min_level.load(), logging::log_level_t::debug);
    const testing::recording_log_sink_t debug_sink;
    factory_handle_t debug_factory;
    ASSERT_EQ(zq_progress_monitor_factory_create_log(1, &debug_factory.handle), ZQ_STATUS_OK);
    // The temporary monitor dies at the end of this statement, which completes it and writes the
    // 100% line before the records are read.
    debug_factory.factory().create("Open").set_label("Parse");
    EXPECT_EQ(progress_lines(debug_sink),
              (std::vector<std::string>{"1 Progress: Parse: 0%", "1 Progress: Parse: 100%"}));
}

TEST(logging_progress_monitor, levels_outside_one_to_six_write_nothing)
{
    // 0 and 7 sit just outside the accepted range. Creation still succeeds for such levels; only
    // the output is dropped.
    for (const std::int32_t level : {0, 7, -1, 1000}) {
        SCOPED_TRACE(level);
        const testing::recording_log_sink_t sink;
        factory_handle_t factory;
        ASSERT_EQ(zq_progress_monitor_factory_create_log(level, &factory.handle), ZQ_STATUS_OK);
        auto monitor = factory.factory().create("Open");
        monitor.set_label("Step");
        monitor.set_percent(50);
        monitor.warning("disk full");
        monitor.complete();
        EXPECT_TRUE(sink.records().empty());
    }
}

TEST(cancellation_predicate, is_set_once_and_for_good)
{
    zq_cancellation_predicate_t* handle = nullptr;
    EXPECT_EQ(zq_cancellation_predicate_create(nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_cancellation_predicate_cancel(nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    ASSERT_EQ(zq_cancellation_predicate_create(&handle), ZQ_STATUS_OK);
    ASSERT_NE(handle, nullptr);
    // Borrowed from the handle, so it must not be used once the handle is destroyed.
    const cancellation_predicate_t& predicate = *from_handle(handle);
    EXPECT_FALSE(predicate.is_cancelled());
    EXPECT_EQ(zq_cancellation_predicate_cancel(handle), ZQ_STATUS_OK);
    EXPECT_TRUE(predicate.is_cancelled());
    // Cancelling again is not an error and does not toggle the state.
    EXPECT_EQ(zq_cancellation_predicate_cancel(handle), ZQ_STATUS_OK);
    EXPECT_TRUE(predicate.is_cancelled());
    // Destroy takes the variable's address so it can reset it to null, which turns the repeated
    // call below into a no-op.
    zq_cancellation_predicate_destroy(&handle);
    EXPECT_EQ(handle, nullptr);
    zq_cancellation_predicate_destroy(&handle);
    zq_cancellation_predicate_destroy(nullptr);
}

} // namespace
} // namespace vantor::capi
