// Real perf recordings of compiled programs, made ozq captures, through the
// C interface as a C program uses it. The bundled capture of the examples
// shows what a load needs, what its window and its options mean, where
// failures are told, which threads run the callbacks and how long monitors
// live, and what a cancelled regenerating open leaves behind; a program
// recorded here shows what becomes of inlined code.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capi-core/handles.hpp"
#include "capi-impl/samples_handle.hpp"
#include "capi/capi-core/vantor_capi.h"
#include "temporary_directory.hpp"
#include "testing/perf2ozq.hpp"
#include "testing/recorded_program.hpp"
#include "testing/shell_text.hpp"

namespace vantor::capi {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t timer_samples_group = ZQ_REPORT_GROUP_TIMER;
constexpr std::int64_t window_open_end = std::numeric_limits<std::int64_t>::max();

// Log records as the library's callback receives them, from any thread.
struct logged_t {
    std::mutex mutex;
    std::vector<std::pair<std::int32_t, std::string>> records;

    static void callback(void* user_data, std::int32_t level, std::int64_t, const char* message,
                         std::uint64_t message_length, const char*, std::uint64_t, std::int32_t)
    {
        auto& self = *static_cast<logged_t*>(user_data);
        const std::lock_guard lock(self.mutex);
        self.records.emplace_back(level, std::string(message, message_length));
    }
};

// A copy of a capture, the bundled one unless told otherwise (the library
// writes into it), in an open library whose log goes to `log`, with the
// handles an open needs.
class capture_session_t {
public:
    explicit capture_session_t(const fs::path& capture = fs::path(VANTOR_SOURCE_DIR) / "examples" / "bundled" /
                                                         "capture")
    {
        fs::copy(capture, path(), fs::copy_options::recursive);
        EXPECT_EQ(zq_open({&log, logged_t::callback}, &library, ZQ_API_VERSION), ZQ_STATUS_OK);
        EXPECT_EQ(zq_cancellation_predicate_create(&cancellation), ZQ_STATUS_OK);
        EXPECT_EQ(zq_progress_monitor_factory_create_quiet(&factory), ZQ_STATUS_OK);
    }
    ~capture_session_t()
    {
        zq_report_close(&report);
        zq_progress_monitor_factory_destroy(&factory);
        zq_cancellation_predicate_destroy(&cancellation);
        zq_close(&library);
    }
    capture_session_t(const capture_session_t&) = delete;
    capture_session_t& operator=(const capture_session_t&) = delete;

    fs::path path() const { return directory / "capture"; }

    // As the example opens it: the workload's image from images/, and the
    // samples report.
    zq_status_t open(zq_progress_monitor_factory_t* with = nullptr)
    {
        return zq_report_open(path().c_str(), ZQ_OPTION_TAKE_IMAGES_DIRECTORY | ZQ_OPTION_SAMPLES_REPORT, cancellation,
                              with != nullptr ? with : factory, &report);
    }

    vantor::testing::temporary_directory_t directory;
    logged_t log;
    zq_library_t* library = nullptr;
    zq_cancellation_predicate_t* cancellation = nullptr;
    zq_progress_monitor_factory_t* factory = nullptr;
    zq_report_t* report = nullptr;
};

zq_load_options_t annotating()
{
    zq_load_options_t options{};
    options.load_flag_1 = 1;
    return options;
}

// The source-line rows of the workload's source file in one load of the
// timer group: the status of the iterator's creation and the samples per
// line.
struct line_counts_t {
    zq_status_t status = ZQ_STATUS_UNSPECIFIED_ERROR;
    std::map<std::uint32_t, std::int64_t> lines;

    std::int64_t total() const
    {
        std::int64_t sum = 0;
        for (const auto& [line, samples] : lines) {
            sum += samples;
        }
        return sum;
    }
};

// The records of the timer group's symbol table, each with its texts.
struct symbol_record_t {
    zq_symbol_t symbol{};
    std::string image_name;
    std::string name;
};

std::vector<symbol_record_t> symbol_records(zq_report_t* report)
{
    std::vector<symbol_record_t> records;
    zq_symbol_table_t* symbols = nullptr;
    zq_symbol_table_iterator_t* iterator = nullptr;
    EXPECT_EQ(zq_symbol_table_open_by_report_group(report, timer_samples_group, &symbols), ZQ_STATUS_OK);
    EXPECT_EQ(zq_symbol_table_iterator_create(symbols, &iterator), ZQ_STATUS_OK);
    for (; !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
        const zq_symbol_t* symbol = zq_symbol_iterator_get_item(iterator);
        if (symbol == nullptr) {
            ADD_FAILURE() << "a symbol iterator not at its end gave no symbol";
            break;
        }
        records.push_back({*symbol, symbol->image_name, symbol->name});
        records.back().symbol.image_name = nullptr;
        records.back().symbol.name = nullptr;
    }
    zq_symbol_table_iterator_destroy(&iterator);
    zq_symbol_table_close(&symbols);
    return records;
}

// The function of that name that is not inlined (a zeroed record when there
// is none).
zq_symbol_t function_named(zq_report_t* report, std::string_view name)
{
    for (const symbol_record_t& record : symbol_records(report)) {
        if (record.name == name && record.symbol.inlined_into_uid == record.symbol.uid) {
            return record.symbol;
        }
    }
    ADD_FAILURE() << "no function " << name;
    return {};
}

line_counts_t source_line_counts(capture_session_t& capture, zq_load_options_t options, std::int64_t start,
                                 std::int64_t end, zq_progress_monitor_factory_t* factory = nullptr)
{
    line_counts_t counts;
    zq_samples_t* samples = nullptr;
    counts.status =
        zq_load_samples(capture.report, capture.cancellation, factory != nullptr ? factory : capture.factory, start,
                        end, options, 0, timer_samples_group, &samples);
    if (counts.status != ZQ_STATUS_OK) {
        return counts;
    }
    const zq_symbol_t workload = function_named(capture.report, "collatz_steps");
    EXPECT_NE(workload.source_file_uid, 0u);

    zq_src_line_sample_table_t* table = nullptr;
    EXPECT_EQ(zq_src_line_sample_table_create(samples, &table), ZQ_STATUS_OK);
    zq_src_line_sample_table_iterator_t* lines = nullptr;
    counts.status = zq_src_line_sample_table_iterator_create_with_image_and_src(table, workload.image_uid,
                                                                                workload.source_file_uid, &lines);
    for (; counts.status == ZQ_STATUS_OK && !zq_src_line_sample_table_iterator_at_end(lines);
         zq_src_line_sample_table_iterator_next(lines)) {
        const zq_src_line_sample_t* row = zq_src_line_sample_table_iterator_get_item(lines);
        std::int64_t value = 0;
        // The first column counts the samples: the group's sample counter.
        EXPECT_EQ(zq_cell_value_get_int(row->cells, 0, &value), ZQ_STATUS_OK);
        counts.lines[row->line] = value;
    }
    if (counts.status == ZQ_STATUS_OK) {
        zq_src_line_sample_table_iterator_destroy(&lines);
    }
    zq_src_line_sample_table_destroy(&table);
    zq_samples_close(&samples);
    return counts;
}

TEST(bundled_capture, offers_the_timer_group_whose_source_line_rows_need_load_flag_1)
{
    capture_session_t capture;
    ASSERT_EQ(capture.open(), ZQ_STATUS_OK);
    std::uint64_t count = 0;
    std::uint64_t groups[4] = {};
    ASSERT_EQ(zq_available_report_groups(capture.report, 4, &count, groups), ZQ_STATUS_OK);
    EXPECT_EQ(std::vector<std::uint64_t>(groups, groups + count), std::vector<std::uint64_t>{ZQ_REPORT_GROUP_TIMER})
        << "a cpu-clock recording";

    const line_counts_t without =
        source_line_counts(capture, zq_load_options_t{}, ZQ_WINDOW_OPEN_START, window_open_end);
    EXPECT_EQ(without.status, ZQ_STATUS_UNKNOWN_IMAGE) << "the load kept no instruction counts";
    const line_counts_t with = source_line_counts(capture, annotating(), ZQ_WINDOW_OPEN_START, window_open_end);
    EXPECT_EQ(with.status, ZQ_STATUS_OK);
    EXPECT_GT(with.total(), 0);
}

// The workload's image knows its one source file; a uid it does not have
// answers 10, whatever its value, as plainly as a uid of 0: nothing is
// logged and the caller's path is left alone.
TEST(zq_get_source_file_path, a_source_file_the_image_lacks_gives_10_and_logs_nothing)
{
    capture_session_t capture;
    ASSERT_EQ(capture.open(), ZQ_STATUS_OK);
    const zq_symbol_t workload = function_named(capture.report, "collatz_steps");
    ASSERT_NE(workload.source_file_uid, 0u);
    const char* path = nullptr;
    ASSERT_EQ(zq_get_source_file_path(capture.report, timer_samples_group, workload.image_uid, workload.source_file_uid,
                                      &path),
              ZQ_STATUS_OK);
    EXPECT_TRUE(std::string_view(path).ends_with("/spin.c")) << path;

    for (const std::uint64_t unknown : {workload.source_file_uid + 1000, std::numeric_limits<std::uint64_t>::max()}) {
        SCOPED_TRACE(unknown);
        const char* untouched = "untouched";
        const char* answer = untouched;
        EXPECT_EQ(zq_get_source_file_path(capture.report, timer_samples_group, workload.image_uid, unknown, &answer),
                  ZQ_STATUS_UNKNOWN_SOURCE_FILE);
        EXPECT_EQ(answer, untouched);
    }
    const std::lock_guard lock(capture.log.mutex);
    EXPECT_EQ(capture.log.records, (std::vector<std::pair<std::int32_t, std::string>>{}));
}

// perf's own reading of the bundled recording: the time of each sample in
// the workload's image, in nanoseconds from the capture's start, the
// earliest record that carries a time.
std::vector<std::int64_t> perf_workload_sample_times()
{
    const fs::path perf_data = fs::path(VANTOR_SOURCE_DIR) / "examples" / "bundled" / "perf.data";
    const auto read_times = [&](const std::string& options) {
        const auto result = vantor::testing::run_shell("perf script -i " + vantor::testing::shell_quoted(perf_data) +
                                                       " " + options + " 2>/dev/null");
        return result.status == 0 ? result.output : std::string();
    };
    // "27422.670873: PERF_RECORD_COMM exec: ..." and the like.
    const auto microseconds = [](const std::string& line) -> std::int64_t {
        const std::size_t dot = line.find('.');
        const std::size_t colon = line.find(':');
        if (dot == std::string::npos || colon == std::string::npos || colon < dot) {
            return -1;
        }
        return std::stoll(line.substr(0, dot)) * 1'000'000 + std::stoll(line.substr(dot + 1, colon - dot - 1));
    };
    std::int64_t start = -1;
    std::istringstream every(read_times("--show-task-events --show-mmap-events -F time,event"));
    for (std::string line; std::getline(every, line);) {
        const std::int64_t time = microseconds(line);
        if (time > 0 && (start < 0 || time < start)) {
            start = time;
        }
    }
    std::vector<std::int64_t> times;
    std::istringstream samples(read_times("-G -F time,ip,dso"));
    for (std::string line; std::getline(samples, line);) {
        if (line.ends_with("/spin)") && start >= 0) {
            times.push_back((microseconds(line) - start) * 1000);
        }
    }
    return times;
}

// The window bounds the samples' times in nanoseconds from the start of the
// capture: each window holds exactly the workload samples that perf times
// within it.
TEST(zq_load_samples, the_window_counts_nanoseconds_from_the_capture_start)
{
    const std::vector<std::int64_t> perf_times = perf_workload_sample_times();
    if (perf_times.empty()) {
        GTEST_SKIP() << "perf script read nothing";
    }
    capture_session_t capture;
    ASSERT_EQ(capture.open(), ZQ_STATUS_OK);
    struct case_t {
        std::int64_t start;
        std::int64_t end;
    };
    const case_t cases[] = {
        {ZQ_WINDOW_OPEN_START, window_open_end},
        {0, 100'000'000},
        {50'000'000, 150'000'000},
        {200'000'000, 300'000'000},
        {500'000'000, window_open_end},
    };
    for (const auto& [start, end] : cases) {
        SCOPED_TRACE(std::to_string(start) + ".." + std::to_string(end));
        std::int64_t expected = 0;
        for (const std::int64_t time : perf_times) {
            expected += time >= start && time <= end ? 1 : 0;
        }
        ASSERT_GT(expected, 0);
        const line_counts_t counts = source_line_counts(capture, annotating(), start, end);
        EXPECT_EQ(counts.status, ZQ_STATUS_OK);
        EXPECT_EQ(counts.total(), expected);
    }
    // A window that ends before the workload ran holds no sample of its
    // image.
    EXPECT_EQ(source_line_counts(capture, annotating(), 0, 100'000).status, ZQ_STATUS_UNKNOWN_IMAGE);
}

// The status says only that the load failed; why goes to the log callback.
TEST(zq_load_samples, a_group_the_report_does_not_offer_gives_1_and_the_log_callback_says_why)
{
    capture_session_t capture;
    ASSERT_EQ(capture.open(), ZQ_STATUS_OK);
    zq_samples_t* samples = nullptr;
    EXPECT_EQ(zq_load_samples(capture.report, capture.cancellation, capture.factory, ZQ_WINDOW_OPEN_START,
                              window_open_end, annotating(), 0, 7, &samples),
              ZQ_STATUS_UNSPECIFIED_ERROR);
    EXPECT_EQ(samples, nullptr);
    const std::lock_guard lock(capture.log.mutex);
    bool told = false;
    for (const auto& [level, text] : capture.log.records) {
        told = told || (level == ZQ_LOG_ERROR && text.starts_with("Assertion failure: report_group != nullptr @ "));
    }
    EXPECT_TRUE(told);
}

// One code per case, on a capture with a samples report and no SPE report:
// group 3 and 4 belong to the SPE report, which was not made (5, not the 1
// of a group not offered); a group the samples report does not offer is 1
// even when the flag is set; a cancelled load of an offered group is 5. The
// symbol table of a group answers only for its report, offered or not.
TEST(zq_load_samples, an_spe_group_without_an_spe_report_gives_5_and_a_group_not_offered_gives_1_even_when_cancelled)
{
    capture_session_t capture;
    ASSERT_EQ(capture.open(), ZQ_STATUS_OK);
    struct case_t {
        std::uint64_t group;
        bool cancelled;
        zq_status_t load;
        zq_status_t symbol_table;
    };
    const case_t cases[] = {
        {ZQ_REPORT_GROUP_TIMER, false, ZQ_STATUS_OK, ZQ_STATUS_OK},
        {ZQ_REPORT_GROUP_SPE, false, ZQ_STATUS_NO_DATA, ZQ_STATUS_NO_DATA},
        {ZQ_REPORT_GROUP_SPE_PER_CLUSTER, false, ZQ_STATUS_NO_DATA, ZQ_STATUS_NO_DATA},
        {7, false, ZQ_STATUS_UNSPECIFIED_ERROR, ZQ_STATUS_OK},
        {ZQ_REPORT_GROUP_TIMER, true, ZQ_STATUS_NO_DATA, ZQ_STATUS_OK},
        {ZQ_REPORT_GROUP_SPE, true, ZQ_STATUS_NO_DATA, ZQ_STATUS_NO_DATA},
        {7, true, ZQ_STATUS_UNSPECIFIED_ERROR, ZQ_STATUS_OK},
    };
    for (const case_t& test_case : cases) {
        SCOPED_TRACE("group " + std::to_string(test_case.group) + (test_case.cancelled ? ", cancelled" : ""));
        zq_cancellation_predicate_t* cancellation = nullptr;
        ASSERT_EQ(zq_cancellation_predicate_create(&cancellation), ZQ_STATUS_OK);
        if (test_case.cancelled) {
            ASSERT_EQ(zq_cancellation_predicate_cancel(cancellation), ZQ_STATUS_OK);
        }
        zq_samples_t* samples = nullptr;
        EXPECT_EQ(zq_load_samples(capture.report, cancellation, capture.factory, ZQ_WINDOW_OPEN_START,
                                  window_open_end, annotating(), 0, test_case.group, &samples),
                  test_case.load);
        EXPECT_EQ(samples != nullptr, test_case.load == ZQ_STATUS_OK);
        zq_samples_close(&samples);
        zq_cancellation_predicate_destroy(&cancellation);

        zq_symbol_table_t* symbols = nullptr;
        EXPECT_EQ(zq_symbol_table_open_by_report_group(capture.report, test_case.group, &symbols),
                  test_case.symbol_table);
        zq_symbol_table_close(&symbols);
    }
}

// A factory that notes, per monitor, the thread its create ran on and how
// many times complete and destroy were called; cancels the given handle
// from inside the create of the first monitor (of the first with the given
// label, when there is one) when asked.
class noting_factory_t {
public:
    struct monitor_t {
        std::string label;
        std::thread::id created_on;
        std::atomic<int> completes{0};
        std::atomic<int> destroys{0};
    };

    explicit noting_factory_t(zq_cancellation_predicate_t* cancel = nullptr, std::string cancel_at = {})
        : cancel_(cancel), cancel_at_(std::move(cancel_at))
    {
        EXPECT_EQ(zq_progress_monitor_factory_create(&create, this, &handle), ZQ_STATUS_OK);
    }
    ~noting_factory_t() { zq_progress_monitor_factory_destroy(&handle); }
    noting_factory_t(const noting_factory_t&) = delete;
    noting_factory_t& operator=(const noting_factory_t&) = delete;

    // Monitors not yet destroyed, or destroyed or completed other than once.
    std::vector<std::string> unfinished() const
    {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& monitor : monitors_) {
            if (monitor->completes != 1 || monitor->destroys != 1) {
                found.push_back(monitor->label);
            }
        }
        return found;
    }

    // The labels of the monitors created on the given thread and on others.
    std::pair<std::vector<std::string>, std::vector<std::string>> labels_by_thread(std::thread::id thread) const
    {
        const std::lock_guard lock(mutex_);
        std::pair<std::vector<std::string>, std::vector<std::string>> labels;
        for (const auto& monitor : monitors_) {
            (monitor->created_on == thread ? labels.first : labels.second).push_back(monitor->label);
        }
        return labels;
    }

    std::size_t count() const
    {
        const std::lock_guard lock(mutex_);
        return monitors_.size();
    }

    zq_progress_monitor_factory_t* handle = nullptr;

private:
    static std::int32_t create(void* user_data, const char* label, zq_progress_callbacks_t* callbacks,
                               void** monitor_data)
    {
        auto& self = *static_cast<noting_factory_t*>(user_data);
        if (self.cancel_ != nullptr && (self.cancel_at_.empty() || self.cancel_at_ == label) &&
            !self.cancelled_.exchange(true)) {
            EXPECT_EQ(zq_cancellation_predicate_cancel(self.cancel_), ZQ_STATUS_OK);
        }
        const std::lock_guard lock(self.mutex_);
        auto& monitor = *self.monitors_.emplace_back(std::make_unique<monitor_t>());
        monitor.label = label;
        monitor.created_on = std::this_thread::get_id();
        callbacks->complete = [](void* m) { ++static_cast<monitor_t*>(m)->completes; };
        callbacks->destroy = [](void* m) { ++static_cast<monitor_t*>(m)->destroys; };
        *monitor_data = &monitor;
        return 0;
    }

    zq_cancellation_predicate_t* cancel_;
    std::string cancel_at_;
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<monitor_t>> monitors_;
};

// Every monitor an open or a load made is completed and destroyed once
// before the call returns, a cancelled call's too; creates run on the
// calling thread (the load's own monitor) and on the call's worker threads.
TEST(progress_monitor_factory, every_monitor_is_destroyed_before_the_call_that_made_it_returns)
{
    capture_session_t capture;
    {
        noting_factory_t opening;
        ASSERT_EQ(capture.open(opening.handle), ZQ_STATUS_OK);
        EXPECT_GT(opening.count(), 0u);
        EXPECT_EQ(opening.unfinished(), std::vector<std::string>{});
        EXPECT_FALSE(opening.labels_by_thread(std::this_thread::get_id()).second.empty()) << "worker threads";
    }
    {
        noting_factory_t loading;
        const line_counts_t counts =
            source_line_counts(capture, annotating(), ZQ_WINDOW_OPEN_START, window_open_end, loading.handle);
        EXPECT_EQ(counts.status, ZQ_STATUS_OK);
        EXPECT_EQ(loading.unfinished(), std::vector<std::string>{});
        // The thread's task runs on a worker or, when the calling thread
        // gets to it first while it waits, on the calling thread.
        const auto [here, elsewhere] = loading.labels_by_thread(std::this_thread::get_id());
        ASSERT_FALSE(here.empty());
        EXPECT_EQ(here[0], "Loading Backtrace");
        EXPECT_EQ(here.size() + elsewhere.size(), 2u);
    }
    zq_report_close(&capture.report);
    {
        zq_cancellation_predicate_t* cancellation = nullptr;
        ASSERT_EQ(zq_cancellation_predicate_create(&cancellation), ZQ_STATUS_OK);
        noting_factory_t cancelling(cancellation);
        EXPECT_EQ(
            zq_report_open(capture.path().c_str(),
                           ZQ_OPTION_REGENERATE_DATABASE | ZQ_OPTION_TAKE_IMAGES_DIRECTORY | ZQ_OPTION_SAMPLES_REPORT,
                           cancellation, cancelling.handle, &capture.report),
            ZQ_STATUS_CANCELLED);
        EXPECT_GT(cancelling.count(), 0u);
        EXPECT_EQ(cancelling.unfinished(), std::vector<std::string>{});
        zq_cancellation_predicate_destroy(&cancellation);
    }
}

// The last write times of the database's two files.
std::pair<fs::file_time_type, fs::file_time_type> database_written(const fs::path& capture)
{
    return {fs::last_write_time(capture / "db" / "index.db"), fs::last_write_time(capture / "db" / "data.db")};
}

// The regenerate bit removes the database before anything else. A cancel
// that lands before the new one is complete (before the call, or as the
// capture's processing starts) leaves none, and the next open generates it
// again; one that lands once it is written (as the samples report's
// generation starts) still answers 4, but leaves that database complete,
// and the next open reuses it. Either way the next open serves the same
// rows.
TEST(zq_report_open, a_cancelled_regenerating_open_leaves_no_database_or_a_complete_one_that_is_reused)
{
    struct case_t {
        const char* name;
        bool before_the_call;
        const char* cancel_at; // a monitor's label; empty: the first monitor's
        bool leaves_the_database;
    };
    const case_t cases[] = {
        {"cancelled before the call", true, "", false},
        {"cancelled from the first create callback", false, "", false},
        {"cancelled as the capture's processing starts", false, "Capture processing", false},
        {"cancelled as the samples report's generation starts", false, "Generate Samples Report", true},
    };
    for (const case_t& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        capture_session_t capture;
        ASSERT_EQ(capture.open(), ZQ_STATUS_OK);
        const line_counts_t first = source_line_counts(capture, annotating(), ZQ_WINDOW_OPEN_START, window_open_end);
        zq_report_close(&capture.report);
        ASSERT_TRUE(fs::exists(capture.path() / "db"));

        zq_cancellation_predicate_t* cancellation = nullptr;
        ASSERT_EQ(zq_cancellation_predicate_create(&cancellation), ZQ_STATUS_OK);
        if (test_case.before_the_call) {
            ASSERT_EQ(zq_cancellation_predicate_cancel(cancellation), ZQ_STATUS_OK);
        }
        {
            noting_factory_t cancelling(test_case.before_the_call ? nullptr : cancellation, test_case.cancel_at);
            zq_report_t* report = nullptr;
            EXPECT_EQ(zq_report_open(capture.path().c_str(),
                                     ZQ_OPTION_REGENERATE_DATABASE | ZQ_OPTION_TAKE_IMAGES_DIRECTORY |
                                         ZQ_OPTION_SAMPLES_REPORT,
                                     cancellation, cancelling.handle, &report),
                      ZQ_STATUS_CANCELLED);
            EXPECT_EQ(report, nullptr);
        }
        zq_cancellation_predicate_destroy(&cancellation);
        ASSERT_EQ(fs::exists(capture.path() / "db"), test_case.leaves_the_database);

        std::pair<fs::file_time_type, fs::file_time_type> kept{};
        if (test_case.leaves_the_database) {
            kept = database_written(capture.path());
        }
        ASSERT_EQ(capture.open(), ZQ_STATUS_OK);
        if (test_case.leaves_the_database) {
            EXPECT_EQ(database_written(capture.path()), kept) << "reused, not written again";
        } else {
            EXPECT_TRUE(from_handle(capture.report)->generation_result().regenerate_reports) << "generated anew";
        }
        const line_counts_t again = source_line_counts(capture, annotating(), ZQ_WINDOW_OPEN_START, window_open_end);
        EXPECT_EQ(again.lines, first.lines);
    }
}

} // namespace
} // namespace vantor::capi

namespace vantor::capi {
namespace {

// What a load built beside the source-line tables, which this interface
// does not hand out: the samples of each symbol's row, and every call path
// from a root to a leaf of its tree, as "name@image" frames. Symbols are
// named through the report's symbol table.
struct load_shape_t {
    std::map<std::string, std::int64_t> rows;
    std::set<std::vector<std::string>> paths;
};

class symbol_names_t {
public:
    explicit symbol_names_t(zq_report_t* report)
    {
        zq_symbol_table_t* table = nullptr;
        zq_symbol_table_iterator_t* iterator = nullptr;
        EXPECT_EQ(zq_symbol_table_open_by_report_group(report, timer_samples_group, &table), ZQ_STATUS_OK);
        EXPECT_EQ(zq_symbol_table_iterator_create(table, &iterator), ZQ_STATUS_OK);
        for (; !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
            const zq_symbol_t* symbol = zq_symbol_iterator_get_item(iterator);
            names_[symbol->uid] = std::string(symbol->name) + "@" + symbol->image_name;
            if (symbol->inlined_into_uid != symbol->uid) {
                names_[symbol->uid] += " inlined";
            }
        }
        zq_symbol_table_iterator_destroy(&iterator);
        zq_symbol_table_close(&table);
    }

    std::string operator()(analysis::profile::global_symbol_uid_t uid) const
    {
        const auto found = names_.find(static_cast<std::uint64_t>(uid));
        return found != names_.end() ? found->second : "uid " + std::to_string(static_cast<std::uint64_t>(uid));
    }

private:
    std::map<std::uint64_t, std::string> names_;
};

void collect_paths(const analysis::report::call_stack_t& node, const symbol_names_t& names,
                   std::vector<std::string>& path, std::set<std::vector<std::string>>& paths)
{
    if (node.children().empty() && !path.empty()) {
        paths.insert(path);
    }
    for (const auto& child : node.children()) {
        path.push_back(names(child.uid));
        collect_paths(*child.node, names, path, paths);
        path.pop_back();
    }
}

load_shape_t load_shape(capture_session_t& capture, zq_load_options_t options)
{
    load_shape_t shape;
    zq_samples_t* samples = nullptr;
    EXPECT_EQ(zq_load_samples(capture.report, capture.cancellation, capture.factory, ZQ_WINDOW_OPEN_START,
                              window_open_end, options, 0, timer_samples_group, &samples),
              ZQ_STATUS_OK);
    if (samples == nullptr) {
        return shape;
    }
    const symbol_names_t names(capture.report);
    const analysis::report::samples_data_t& data = reinterpret_cast<impl::samples_handle_t*>(samples)->data;
    for (const auto& [uid, row] : data.columns.rows) {
        shape.rows[names(uid)] = row.empty() ? 0 : row[0].value;
    }
    EXPECT_TRUE(data.call_stacks.has_value());
    for (const auto& [key, root] : data.call_stacks->roots) {
        std::vector<std::string> path;
        collect_paths(*root, names, path, shape.paths);
    }
    zq_samples_close(&samples);
    return shape;
}

// The paths through the workload's functions.
std::set<std::vector<std::string>> workload_paths(const load_shape_t& shape)
{
    std::set<std::vector<std::string>> found;
    for (const auto& path : shape.paths) {
        for (const auto& frame : path) {
            if (frame.ends_with("@spin")) {
                found.insert(path);
                break;
            }
        }
    }
    return found;
}

// The workload's functions are called straight from the C library (perf's
// call chains name no frame of main): load_flag_4 turns their paths
// around, load_flag_2 ends them at the thread's root in the program, and
// load_word is nothing to the timer group. None of them moves a sample
// from one workload function to another.
TEST(zq_load_samples, load_flags_2_and_4_shape_the_call_paths_and_the_timer_group_ignores_load_word)
{
    capture_session_t capture;
    ASSERT_EQ(capture.open(), ZQ_STATUS_OK);
    const std::vector<std::string> functions = {"collatz_steps@spin", "hash_bytes@spin", "sum_of_squares@spin"};
    const auto paths_of = [&](std::initializer_list<std::initializer_list<const char*>> order) {
        std::set<std::vector<std::string>> paths;
        for (const std::string& function : functions) {
            std::vector<std::string> path;
            for (const auto& frames : order) {
                for (const char* frame : frames) {
                    path.emplace_back(std::string(frame) == "f" ? function : frame);
                }
            }
            paths.insert(path);
        }
        return paths;
    };
    struct case_t {
        const char* name;
        zq_load_options_t options;
        std::set<std::vector<std::string>> paths;
    };
    zq_load_options_t top_down = annotating();
    top_down.load_flag_4 = 1;
    zq_load_options_t thread_roots = annotating();
    thread_roots.load_flag_2 = 1;
    zq_load_options_t return_limit = annotating();
    return_limit.load_word = 1;
    const case_t cases[] = {
        {"leaf first", annotating(), paths_of({{"f", "@libc.so.6"}})},
        {"load_flag_4: root first", top_down, paths_of({{"@libc.so.6", "f"}})},
        {"load_flag_2: cut at the thread's root", thread_roots, paths_of({{"f"}})},
        {"load_word", return_limit, paths_of({{"f", "@libc.so.6"}})},
    };
    const load_shape_t plain = load_shape(capture, annotating());
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        const load_shape_t shape = load_shape(capture, test_case.options);
        EXPECT_EQ(workload_paths(shape), test_case.paths);
        for (const std::string& function : functions) {
            EXPECT_EQ(shape.rows.at(function), plain.rows.at(function)) << function;
        }
    }
    EXPECT_EQ(load_shape(capture, return_limit).rows, plain.rows);
}

// A function inlined into the one the program spends its time in: with
// load_flag_0 its samples get a row of their own and a frame below the
// function holding it; without it they count for that function.
TEST(zq_load_samples, load_flag_0_gives_inlined_code_its_own_row_and_frame)
{
    constexpr std::string_view source = R"(#include <stdint.h>
#include <stdio.h>

static inline __attribute__((always_inline)) uint64_t mix_round(uint64_t x)
{
    for (int i = 0; i < 64; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

static uint64_t spin_mixing(uint64_t rounds)
{
    uint64_t x = 88172645463325252ULL;
    for (uint64_t round = 0; round < rounds; ++round) {
        x = mix_round(x + round);
    }
    return x;
}

int main(void)
{
    volatile uint64_t sink = spin_mixing(2000000);
    printf("%llu\n", (unsigned long long)sink);
    return 0;
}
)";
    vantor::testing::temporary_directory_t directory;
    const auto recorded = vantor::testing::record_c_program(directory.path(), "mixing", source, 250000, "");
    if (!recorded.unavailable.empty()) {
        GTEST_SKIP() << recorded.unavailable;
    }
    vantor::testing::perf2ozq_options_t transcoding;
    transcoding.images = {recorded.binary};
    vantor::testing::transcode_perf_data(recorded.perf_data, directory / "capture", transcoding);
    capture_session_t capture(directory / "capture");
    ASSERT_EQ(capture.open(), ZQ_STATUS_OK);

    const load_shape_t counted_in_caller = load_shape(capture, annotating());
    zq_load_options_t expanding = annotating();
    expanding.load_flag_0 = 1;
    const load_shape_t expanded = load_shape(capture, expanding);

    // Inlined symbols carry the name of the function they were inlined into.
    const std::string function = "spin_mixing@mixing";
    const std::string inlined = function + " inlined";
    const auto samples_of = [](const load_shape_t& shape, const std::string& name) {
        const auto found = shape.rows.find(name);
        return found != shape.rows.end() ? found->second : 0;
    };
    EXPECT_FALSE(counted_in_caller.rows.contains(inlined));
    ASSERT_TRUE(expanded.rows.contains(inlined));
    EXPECT_GT(samples_of(expanded, inlined), samples_of(expanded, function)) << "the loop is the inlined code";
    EXPECT_EQ(samples_of(expanded, inlined) + samples_of(expanded, function), samples_of(counted_in_caller, function));
    EXPECT_TRUE(counted_in_caller.paths.contains({function, "@libc.so.6"}));
    EXPECT_TRUE(expanded.paths.contains({inlined, function, "@libc.so.6"}));
    for (const auto& path : counted_in_caller.paths) {
        EXPECT_EQ(std::find(path.begin(), path.end(), inlined), path.end());
    }
}

// A program whose time goes to a function with inlined code, to the kernel
// (writes to /dev/null) and to the C library, recorded with kernel samples.
constexpr std::string_view mixing_and_writing_source = R"(#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

static inline __attribute__((always_inline)) uint64_t mix_round(uint64_t x)
{
    for (int i = 0; i < 64; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
    }
    return x;
}

static uint64_t spin_mixing(uint64_t rounds)
{
    uint64_t x = 88172645463325252ULL;
    for (uint64_t round = 0; round < rounds; ++round) {
        x = mix_round(x + round);
    }
    return x;
}

static void write_zeros(int fd, int times)
{
    static char buffer[4096];
    for (int i = 0; i < times; ++i) {
        if (write(fd, buffer, sizeof buffer) < 0) {
            return;
        }
    }
}

int main(void)
{
    int fd = open("/dev/null", O_WRONLY);
    volatile uint64_t sink = spin_mixing(2000000);
    write_zeros(fd, 200000);
    printf("%llu\n", (unsigned long long)sink);
    return 0;
}
)";

// The 1-based number of the source's line that holds `text` (0 without).
std::uint32_t line_of(std::string_view source, std::string_view text)
{
    const std::size_t at = source.find(text);
    return at == std::string_view::npos
               ? 0
               : static_cast<std::uint32_t>(std::count(source.begin(), source.begin() + at, '\n') + 1);
}

// The program above recorded with kernel samples, made a capture with the
// program under images/ (and not the C library), opened as the example
// opens it.
class mixing_capture_t {
public:
    mixing_capture_t()
    {
        const auto recorded = vantor::testing::record_c_program_with(
            directory.path(), "mixing", mixing_and_writing_source, "-e cpu-clock -c 250000 -g --sample-cpu", "");
        unavailable = recorded.unavailable;
        if (!unavailable.empty()) {
            return;
        }
        vantor::testing::perf2ozq_options_t transcoding;
        transcoding.images = {recorded.binary};
        vantor::testing::transcode_perf_data(recorded.perf_data, directory / "capture", transcoding);
        session = std::make_unique<capture_session_t>(directory / "capture");
        EXPECT_EQ(session->open(), ZQ_STATUS_OK);
    }

    vantor::testing::temporary_directory_t directory;
    std::string unavailable;
    std::unique_ptr<capture_session_t> session;
};

// What each kind of symbol holds in image_uid and its names: a function of
// an image the report read has that image's uid (3 and up for a program or
// a library); the samples of an image outside every function it knows (all
// of a library without symbols here) count for one placeholder of that
// image with an empty name and the image's uid; the kernel is such an
// image, 1, named "kernel", when the capture lists no kernel symbols.
TEST(zq_symbol_t, image_uid_is_the_images_for_functions_and_placeholders_and_1_for_the_kernel)
{
    mixing_capture_t capture;
    if (!capture.unavailable.empty()) {
        GTEST_SKIP() << capture.unavailable;
    }
    ASSERT_NE(capture.session, nullptr);
    std::map<std::string, std::set<std::uint64_t>> image_uids; // by image name
    std::map<std::string, std::set<std::string>> names;        // by image name
    for (const symbol_record_t& record : symbol_records(capture.session->report)) {
        image_uids[record.image_name].insert(record.symbol.image_uid);
        names[record.image_name].insert(record.name);
        if (record.name.empty()) {
            EXPECT_EQ(record.symbol.source_file_uid, 0u) << record.image_name;
        }
    }
    ASSERT_TRUE(image_uids.contains("mixing") && image_uids.contains("libc.so.6") && image_uids.contains("kernel"))
        << ::testing::PrintToString(names);
    EXPECT_EQ(image_uids["kernel"], std::set<std::uint64_t>{1});
    EXPECT_EQ(names["kernel"], std::set<std::string>{""}) << "the kernel's placeholder";
    EXPECT_EQ(names["libc.so.6"], std::set<std::string>{""}) << "the library's placeholder";
    ASSERT_EQ(image_uids["mixing"].size(), 1u);
    ASSERT_EQ(image_uids["libc.so.6"].size(), 1u);
    EXPECT_GE(*image_uids["mixing"].begin(), 3u);
    EXPECT_GE(*image_uids["libc.so.6"].begin(), 3u);
    EXPECT_NE(image_uids["mixing"], image_uids["libc.so.6"]);
    EXPECT_TRUE(names["mixing"].contains("spin_mixing")) << ::testing::PrintToString(names["mixing"]);
}

// The samples of one load per symbol, as the load counted them (column 0 of
// each symbol's row), the group's total beside them.
struct load_counts_t {
    std::map<std::uint64_t, std::int64_t> per_symbol;
    std::int64_t total = 0;
};

load_counts_t load_counts(zq_samples_t* samples)
{
    load_counts_t counts;
    const analysis::report::samples_data_t& data = reinterpret_cast<impl::samples_handle_t*>(samples)->data;
    for (const auto& [uid, row] : data.columns.rows) {
        counts.per_symbol[static_cast<std::uint64_t>(uid)] = row.empty() ? 0 : row[0].value;
    }
    counts.total = data.columns.totals.empty() ? 0 : data.columns.totals[0].value;
    return counts;
}

// A source file's rows: samples per line, read from the table's column 0.
std::map<std::uint32_t, std::int64_t> file_rows(zq_src_line_sample_table_t* table, const zq_symbol_t& function)
{
    std::map<std::uint32_t, std::int64_t> rows;
    zq_src_line_sample_table_iterator_t* lines = nullptr;
    EXPECT_EQ(zq_src_line_sample_table_iterator_create_with_image_and_src(table, function.image_uid,
                                                                          function.source_file_uid, &lines),
              ZQ_STATUS_OK);
    for (; !zq_src_line_sample_table_iterator_at_end(lines); zq_src_line_sample_table_iterator_next(lines)) {
        const zq_src_line_sample_t* row = zq_src_line_sample_table_iterator_get_item(lines);
        std::int32_t type = ZQ_CELL_EMPTY;
        EXPECT_EQ(zq_get_cell_value_type(row->cells, 0, &type), ZQ_STATUS_OK);
        EXPECT_EQ(type, ZQ_CELL_INT) << "line " << row->line;
        EXPECT_EQ(zq_cell_value_get_int(row->cells, 0, &rows[row->line]), ZQ_STATUS_OK);
    }
    zq_src_line_sample_table_iterator_destroy(&lines);
    return rows;
}

std::int64_t sum_of_lines(const std::map<std::uint32_t, std::int64_t>& rows, std::uint32_t first, std::uint32_t last)
{
    std::int64_t sum = 0;
    for (const auto& [line, samples] : rows) {
        sum += line >= first && line <= last ? samples : 0;
    }
    return sum;
}

// The timer group's samples are counted in column 0, "Periodic Samples", a
// sample counter of integer cells: the rows within a function's line range
// add up to the samples the load counted for the function, the samples
// that perf's report gives it (check_against_perf.py).
TEST(zq_src_line_sample_table, the_timer_groups_column_0_counts_samples_in_integer_cells)
{
    capture_session_t capture;
    ASSERT_EQ(capture.open(), ZQ_STATUS_OK);
    zq_samples_t* samples = nullptr;
    ASSERT_EQ(zq_load_samples(capture.report, capture.cancellation, capture.factory, ZQ_WINDOW_OPEN_START,
                              window_open_end, annotating(), 0, ZQ_REPORT_GROUP_TIMER, &samples),
              ZQ_STATUS_OK);
    zq_src_line_sample_table_t* table = nullptr;
    ASSERT_EQ(zq_src_line_sample_table_create(samples, &table), ZQ_STATUS_OK);
    std::uint64_t count = 0;
    zq_column_descriptor_t* columns = nullptr;
    ASSERT_EQ(zq_src_line_sample_table_columns_create(table, &count, &columns), ZQ_STATUS_OK);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(columns[0].title, "Periodic Samples");
    EXPECT_EQ(columns[0].kind, ZQ_COLUMN_SAMPLE_COUNTER);
    zq_src_line_sample_table_columns_destroy(&columns);

    const load_counts_t loaded = load_counts(samples);
    std::int64_t counted = 0;
    for (const char* name : {"collatz_steps", "hash_bytes", "sum_of_squares"}) {
        SCOPED_TRACE(name);
        const zq_symbol_t function = function_named(capture.report, name);
        const std::int64_t samples_in_range =
            sum_of_lines(file_rows(table, function), function.first_line, function.last_line);
        EXPECT_GT(samples_in_range, 0);
        EXPECT_EQ(samples_in_range, loaded.per_symbol.at(function.uid));
        counted += samples_in_range;
    }
    EXPECT_LE(counted, loaded.total);
    zq_src_line_sample_table_destroy(&table);
    zq_samples_close(&samples);
}

// An inlined symbol carries the name, the source file and the line range of
// the function it was inlined into. A sample in the inlined code counts on
// the callee's line and again on the line of the call, so a file's rows add
// up to more than its samples; the rows within the range of each function
// that is not inlined count each sample once, the inlined ones at their
// call.
TEST(zq_src_line_sample_table, inlined_code_counts_on_the_callees_line_and_again_on_the_call)
{
    mixing_capture_t capture;
    if (!capture.unavailable.empty()) {
        GTEST_SKIP() << capture.unavailable;
    }
    ASSERT_NE(capture.session, nullptr);
    zq_report_t* report = capture.session->report;
    const zq_symbol_t function = function_named(report, "spin_mixing");
    std::vector<zq_symbol_t> inlined;
    std::vector<zq_symbol_t> functions_of_the_file;
    for (const symbol_record_t& record : symbol_records(report)) {
        if (record.symbol.inlined_into_uid != record.symbol.uid && record.symbol.inlined_into_uid == function.uid) {
            EXPECT_EQ(record.name, "spin_mixing");
            inlined.push_back(record.symbol);
        }
        if (record.symbol.inlined_into_uid == record.symbol.uid &&
            record.symbol.source_file_uid == function.source_file_uid &&
            record.symbol.image_uid == function.image_uid) {
            functions_of_the_file.push_back(record.symbol);
        }
    }
    ASSERT_EQ(inlined.size(), 1u) << "mix_round in spin_mixing";
    EXPECT_EQ(inlined[0].image_uid, function.image_uid);
    EXPECT_EQ(inlined[0].source_file_uid, function.source_file_uid);
    EXPECT_EQ(inlined[0].first_line, function.first_line);
    EXPECT_EQ(inlined[0].last_line, function.last_line);

    const std::string_view source = mixing_and_writing_source;
    const std::uint32_t call = line_of(source, "x = mix_round(x + round);");
    const std::uint32_t callee_first = line_of(source, "static inline");
    const std::uint32_t callee_last = line_of(source, "static uint64_t spin_mixing") - 1;
    EXPECT_TRUE(call >= function.first_line && call <= function.last_line);
    EXPECT_GT(function.first_line, callee_last) << "the callee's lines lie outside the function's range";

    // Inlined code counted for the function that holds it (load_flag_0 0).
    zq_samples_t* samples = nullptr;
    ASSERT_EQ(zq_load_samples(report, capture.session->cancellation, capture.session->factory, ZQ_WINDOW_OPEN_START,
                              window_open_end, annotating(), 0, ZQ_REPORT_GROUP_TIMER, &samples),
              ZQ_STATUS_OK);
    zq_src_line_sample_table_t* table = nullptr;
    ASSERT_EQ(zq_src_line_sample_table_create(samples, &table), ZQ_STATUS_OK);
    const std::map<std::uint32_t, std::int64_t> rows = file_rows(table, function);
    const load_counts_t loaded = load_counts(samples);

    const std::int64_t on_the_callees_lines = sum_of_lines(rows, callee_first, callee_last);
    EXPECT_GT(on_the_callees_lines, loaded.per_symbol.at(function.uid) / 2) << "the loop is the inlined code";
    EXPECT_GE(rows.at(call), on_the_callees_lines) << "each of them again on the call";

    std::int64_t counted_once = 0;
    std::int64_t loaded_for_the_functions = 0;
    for (const zq_symbol_t& each : functions_of_the_file) {
        counted_once += sum_of_lines(rows, each.first_line, each.last_line);
        const auto found = loaded.per_symbol.find(each.uid);
        loaded_for_the_functions += found != loaded.per_symbol.end() ? found->second : 0;
    }
    EXPECT_EQ(counted_once, loaded_for_the_functions);
    std::int64_t all_rows = 0;
    for (const auto& [line, samples_on_line] : rows) {
        all_rows += samples_on_line;
    }
    EXPECT_EQ(all_rows, counted_once + on_the_callees_lines);
    EXPECT_GT(all_rows, loaded_for_the_functions) << "more than the file's samples";
    zq_src_line_sample_table_destroy(&table);
    zq_samples_close(&samples);
}

// A committed recording of a program whose time goes to a loop of its own
// and to write(2) on /dev/null, kernel samples included, with the binary
// that ran and perf's own reading of every sample (record.sh remakes all
// three).
const fs::path writing_fixture = fs::path(VANTOR_SOURCE_DIR) / "modules" / "capi" / "tests" / "fixtures" / "writing";

std::string file_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// perf's reading of the recording, by the function of the program each
// sample counts for: the innermost of its frames in a function of the
// program (the rows' rule), and the leaf, where perf's report counts a
// sample as a function's own.
struct perf_counts_t {
    std::map<std::string, std::int64_t> innermost_in_program;
    std::map<std::string, std::int64_t> own;
    std::map<std::string, std::int64_t> anywhere; // the function is on the call chain
    std::int64_t samples = 0;
};

perf_counts_t perf_counts_of_writing()
{
    perf_counts_t counts;
    const auto in_program = [](const vantor::testing::perf_script_frame_t& frame) {
        return frame.dso.ends_with("/writing") && frame.symbol != "[unknown]";
    };
    for (const auto& sample :
         vantor::testing::parse_perf_script_samples(file_text(writing_fixture / "writing.script.txt"))) {
        ++counts.samples;
        if (sample.frames.empty()) {
            continue;
        }
        if (in_program(sample.frames[0])) {
            ++counts.own[sample.frames[0].symbol];
        }
        const auto innermost = std::find_if(sample.frames.begin(), sample.frames.end(), in_program);
        if (innermost != sample.frames.end()) {
            ++counts.innermost_in_program[innermost->symbol];
        }
        std::set<std::string> on_chain;
        for (const auto& frame : sample.frames) {
            if (in_program(frame)) {
                on_chain.insert(frame.symbol);
            }
        }
        for (const std::string& function : on_chain) {
            ++counts.anywhere[function];
        }
    }
    return counts;
}

// A row holds the samples whose leaf lies on its line, and a sample's leaf
// is its innermost frame in a function with a name: the kernel's and the C
// library's placeholders have none, so a sample in write(2) counts for the
// program's function that called into the C library, on the line its call
// returns to, although perf's report gives that function none of its own.
// The samples of a callee with a name of its own stay on the callee's
// lines. With load_flag_2 the leaf search stops at the first frame in user
// space without a name: those samples count for the C library's
// placeholder, on no line of the program.
TEST(zq_src_line_sample_table, a_sample_outside_the_program_counts_on_the_line_its_innermost_named_frame_returns_to)
{
    perf_counts_t perf = perf_counts_of_writing();
    ASSERT_GT(perf.samples, 0);
    ASSERT_GT(perf.innermost_in_program["main"], 0);
    ASSERT_EQ(perf.own["main"], 0) << "main spends its time in write_zeros and write(2)";
    ASSERT_GT(perf.own["write_zeros"], 0);
    ASSERT_GT(perf.anywhere["main"], perf.innermost_in_program["main"]) << "write_zeros's own samples pass main";

    vantor::testing::temporary_directory_t directory;
    vantor::testing::perf2ozq_options_t transcoding;
    transcoding.images = {writing_fixture / "writing"};
    vantor::testing::transcode_perf_data(writing_fixture / "writing.data", directory / "capture", transcoding);
    capture_session_t capture(directory / "capture");
    ASSERT_EQ(capture.open(), ZQ_STATUS_OK);
    const std::string source = file_text(writing_fixture / "writing.c");
    // write_zeros returns to the statement after its call.
    const std::uint32_t returned_to = line_of(source, "(void)sink;");
    ASSERT_EQ(returned_to, line_of(source, "write_zeros(fd, 600000);") + 1);

    zq_load_options_t cut_at_thread_roots = annotating();
    cut_at_thread_roots.load_flag_2 = 1;
    struct case_t {
        const char* name;
        zq_load_options_t options;
        bool outside_counts_for_the_caller;
    };
    const case_t cases[] = {
        {"as the example loads", annotating(), true},
        {"load_flag_2", cut_at_thread_roots, false},
    };
    for (const case_t& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        zq_samples_t* samples = nullptr;
        ASSERT_EQ(zq_load_samples(capture.report, capture.cancellation, capture.factory, ZQ_WINDOW_OPEN_START,
                                  window_open_end, test_case.options, 0, ZQ_REPORT_GROUP_TIMER, &samples),
                  ZQ_STATUS_OK);
        zq_src_line_sample_table_t* table = nullptr;
        ASSERT_EQ(zq_src_line_sample_table_create(samples, &table), ZQ_STATUS_OK);
        const load_counts_t loaded = load_counts(samples);
        EXPECT_EQ(loaded.total, perf.samples);

        const std::map<std::uint32_t, std::int64_t> rows = file_rows(table, function_named(capture.report, "main"));
        for (const char* name : {"spin", "write_zeros", "main"}) {
            SCOPED_TRACE(name);
            const zq_symbol_t function = function_named(capture.report, name);
            const std::int64_t in_range = sum_of_lines(rows, function.first_line, function.last_line);
            EXPECT_EQ(in_range, test_case.outside_counts_for_the_caller ? perf.innermost_in_program[name]
                                                                        : perf.own[name]);
        }
        const std::int64_t main_samples = sum_of_lines(rows, returned_to, returned_to);
        EXPECT_EQ(main_samples, test_case.outside_counts_for_the_caller ? perf.innermost_in_program["main"] : 0);

        std::int64_t in_the_c_library = 0;
        const symbol_names_t names(capture.report);
        for (const auto& [uid, samples_of_symbol] : loaded.per_symbol) {
            if (names(static_cast<analysis::profile::global_symbol_uid_t>(uid)) == "@libc.so.6") {
                in_the_c_library += samples_of_symbol;
            }
        }
        EXPECT_EQ(in_the_c_library, test_case.outside_counts_for_the_caller ? 0 : perf.innermost_in_program["main"]);
        zq_src_line_sample_table_destroy(&table);
        zq_samples_close(&samples);
    }
}

} // namespace
} // namespace vantor::capi
