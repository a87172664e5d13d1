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
constexpr std::uint64_t timer_samples_group = 2;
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
    zq_symbol_table_t* symbols = nullptr;
    zq_symbol_table_iterator_t* iterator = nullptr;
    EXPECT_EQ(zq_symbol_table_open_by_report_group(capture.report, timer_samples_group, &symbols), ZQ_STATUS_OK);
    EXPECT_EQ(zq_symbol_table_iterator_create(symbols, &iterator), ZQ_STATUS_OK);
    zq_symbol_t workload{};
    for (; !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
        const zq_symbol_t* symbol = zq_symbol_iterator_get_item(iterator);
        if (symbol != nullptr && std::string(symbol->name) == "collatz_steps") {
            workload = *symbol;
        }
    }
    zq_symbol_table_iterator_destroy(&iterator);
    zq_symbol_table_close(&symbols);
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
    EXPECT_EQ(std::vector<std::uint64_t>(groups, groups + count), std::vector<std::uint64_t>{timer_samples_group})
        << "a cpu-clock recording";

    const line_counts_t without =
        source_line_counts(capture, zq_load_options_t{}, ZQ_WINDOW_OPEN_START, window_open_end);
    EXPECT_EQ(without.status, ZQ_STATUS_UNKNOWN_IMAGE) << "the load kept no instruction counts";
    const line_counts_t with = source_line_counts(capture, annotating(), ZQ_WINDOW_OPEN_START, window_open_end);
    EXPECT_EQ(with.status, ZQ_STATUS_OK);
    EXPECT_GT(with.total(), 0);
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

// A factory that notes, per monitor, the thread its create ran on and how
// many times complete and destroy were called; cancels the given handle
// from inside the first create when asked.
class noting_factory_t {
public:
    struct monitor_t {
        std::string label;
        std::thread::id created_on;
        std::atomic<int> completes{0};
        std::atomic<int> destroys{0};
    };

    explicit noting_factory_t(zq_cancellation_predicate_t* cancel_on_first = nullptr) : cancel_(cancel_on_first)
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
        if (self.cancel_ != nullptr && !self.cancelled_.exchange(true)) {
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

// The regenerate bit removes the database before anything else, so a
// cancelled regenerating open leaves none, however early it was cancelled;
// the next open generates it again and serves the same rows.
TEST(zq_report_open, a_cancelled_regenerating_open_leaves_no_database_and_the_next_open_generates_it)
{
    for (const bool before_the_call : {true, false}) {
        SCOPED_TRACE(before_the_call ? "cancelled before the call" : "cancelled from the first create callback");
        capture_session_t capture;
        ASSERT_EQ(capture.open(), ZQ_STATUS_OK);
        const line_counts_t first = source_line_counts(capture, annotating(), ZQ_WINDOW_OPEN_START, window_open_end);
        zq_report_close(&capture.report);
        ASSERT_TRUE(fs::exists(capture.path() / "db"));

        zq_cancellation_predicate_t* cancellation = nullptr;
        ASSERT_EQ(zq_cancellation_predicate_create(&cancellation), ZQ_STATUS_OK);
        if (before_the_call) {
            ASSERT_EQ(zq_cancellation_predicate_cancel(cancellation), ZQ_STATUS_OK);
        }
        {
            noting_factory_t cancelling(before_the_call ? nullptr : cancellation);
            zq_report_t* report = nullptr;
            EXPECT_EQ(zq_report_open(capture.path().c_str(),
                                     ZQ_OPTION_REGENERATE_DATABASE | ZQ_OPTION_TAKE_IMAGES_DIRECTORY |
                                         ZQ_OPTION_SAMPLES_REPORT,
                                     cancellation, cancelling.handle, &report),
                      ZQ_STATUS_CANCELLED);
            EXPECT_EQ(report, nullptr);
        }
        zq_cancellation_predicate_destroy(&cancellation);
        EXPECT_FALSE(fs::exists(capture.path() / "db"));

        ASSERT_EQ(capture.open(), ZQ_STATUS_OK);
        EXPECT_TRUE(from_handle(capture.report)->generation_result().regenerate_reports) << "generated anew";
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

} // namespace
} // namespace vantor::capi
