/*
 * Runs parts of the C interface from several threads at once: log sinks swapped while writers log,
 * progress monitors made on executor threads, a cancellation flag that follows a caller's handle,
 * and two reports read side by side. Data shared between running threads is atomic, held under a
 * mutex, or split so that one thread writes each element. The tests join their threads or wait for
 * their tasks before they compare results, so the final reads need no locks. Race and lifetime
 * errors inside the library show up mainly under the sanitizers; the expectations check the values
 * that come out.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capi-core/handles.hpp"
#include "capi-impl/mirrored_cancellation.hpp"
#include "core/executors/executor_interface.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "core/logging/logging.hpp"
#include "recording_log_sink.hpp"
#include "temporary_directory.hpp"
#include "test_sync.hpp"

namespace vantor::capi {
namespace {

// Atomic because count_record runs on whichever thread is logging; relaxed order is enough, as no
// other data is published through the counter.
std::atomic<std::uint64_t> delivered{0};

void count_record(void*, std::int32_t, std::int64_t, const char*, std::uint64_t, const char*, std::uint64_t,
                  std::int32_t)
{
    delivered.fetch_add(1, std::memory_order_relaxed);
}

// Opens and closes replace and free C sinks while other threads are
// inside them; each is freed only once no write is in progress (ASan, TSan).
TEST(capi_log_sink_concurrency, sinks_replaced_while_threads_log_are_freed_after_their_writes)
{
    // Lives for the whole test, so it is the sink in place before the first open and the one
    // expected back after the last close.
    const testing::recording_log_sink_t original;
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < 3; ++i) {
        writers.emplace_back([&] {
            const std::string text = "busy";
            while (!stop.load(std::memory_order_relaxed)) {
                logging::dispatch_log_record(logging::log_level_t::info, VANTOR_CURRENT_LOCATION(), text.data(),
                                             text.size());
            }
        });
    }
    // The two libraries overlap, so a round holds two opens and two closes; ten rounds give 40
    // calls that can change the sink while the three writers are logging.
    for (int round = 0; round < 10; ++round) {
        zq_library_t* first = nullptr;
        zq_library_t* second = nullptr;
        ASSERT_EQ(zq_open({nullptr, count_record}, &first, ZQ_API_VERSION), ZQ_STATUS_OK);
        ASSERT_EQ(zq_open({nullptr, count_record}, &second, ZQ_API_VERSION), ZQ_STATUS_OK);
        // The later open is closed first, so the sinks come off in the reverse of the order in
        // which they went on.
        zq_close(&second);
        zq_close(&first);
    }
    // The writers have to be joined before the last check: a "busy" record that arrived late could
    // reach the recorder and make the difference below larger than one.
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
    const std::string text = "done";
    // A difference is compared and not a total, since the writers may have reached this recorder
    // before the first open or between two rounds.
    const auto before = original.records().size();
    logging::dispatch_log_record(logging::log_level_t::info, VANTOR_CURRENT_LOCATION(), text.data(), text.size());
    EXPECT_EQ(original.records().size(), before + 1);
}

// One record of callbacks per monitor; monitors of parallel tasks live on
// different threads at the same time.
struct task_monitor_t {
    std::vector<std::string> events;
};

// User data of the C factory callback. The mutex covers the growth of the list only; a monitor's
// events are appended without a lock because a single task drives that monitor.
struct monitor_collector_t {
    std::mutex mutex;
    // Held by pointer so that a monitor's address, already handed to the library, stays valid when
    // the vector grows and moves its elements.
    std::vector<std::unique_ptr<task_monitor_t>> monitors;

    // Called by the factory for each new monitor, possibly on several threads at once. It gives
    // back the new task_monitor_t as the monitor's own user data, which the three callbacks then
    // receive as their first argument.
    static std::int32_t create(void* user_data, const char*, zq_progress_callbacks_t* callbacks,
                               void** monitor_user_data)
    {
        auto& self = *static_cast<monitor_collector_t*>(user_data);
        const std::lock_guard lock(self.mutex);
        self.monitors.push_back(std::make_unique<task_monitor_t>());
        *monitor_user_data = self.monitors.back().get();
        // The lambdas capture nothing, which is what lets them convert to the plain function
        // pointers of the C struct; their state comes in through the monitor argument.
        callbacks->set_percent = [](void* monitor, std::uint8_t percent) {
            static_cast<task_monitor_t*>(monitor)->events.push_back(std::to_string(percent));
        };
        callbacks->complete = [](void* monitor) {
            static_cast<task_monitor_t*>(monitor)->events.push_back("complete");
        };
        // Records the event but frees nothing: the collector keeps the object, so the test can
        // still read the events once the library is done with the monitor.
        callbacks->destroy = [](void* monitor) { static_cast<task_monitor_t*>(monitor)->events.push_back("destroy"); };
        return 0;
    }
};

TEST(progress_monitor_factory_concurrency, tasks_on_worker_threads_each_get_their_own_monitor)
{
    monitor_collector_t collector;
    zq_progress_monitor_factory_t* handle = nullptr;
    ASSERT_EQ(zq_progress_monitor_factory_create(monitor_collector_t::create, &collector, &handle), ZQ_STATUS_OK);
    constexpr int task_count = 8;
    testing::event_counter_t finished;
    {
        // Eight tasks on four threads, so tasks overlap and threads are reused. The executor's
        // scope ends before the factory handle and the collector go away, both of which its tasks
        // use.
        simple_thread_executor_t executor(*from_handle(handle), 4);
        for (int i = 0; i < task_count; ++i) {
            executor.submit(make_simple_executor_task(
                [&finished](percent_progress_monitor_factory_t& factory, executor_interface_t&) {
                    {
                        // The monitor has a scope of its own so that its destructor runs before
                        // finished.add(). Otherwise the wait could end while "complete" and
                        // "destroy" were still to be recorded.
                        auto monitor = factory.create("task");
                        // Runs for 0, 50 and 100; the next value, 150, still fits in eight bits,
                        // so the loop ends without wrapping round.
                        for (std::uint8_t percent = 0; percent <= 100; percent += 50) {
                            monitor.set_percent(percent);
                        }
                    }
                    finished.add();
                }));
        }
        // Waits inside the executor's scope, so the result does not depend on what its destructor
        // does with tasks still queued.
        finished.wait_for(task_count);
    }
    zq_progress_monitor_factory_destroy(&handle);

    ASSERT_EQ(collector.monitors.size(), static_cast<std::size_t>(task_count));
    for (const auto& monitor : collector.monitors) {
        // The task itself only sets percentages; the last two events come from the monitor going
        // out of scope, in that order.
        EXPECT_EQ(monitor->events, (std::vector<std::string>{"0", "50", "100", "complete", "destroy"}));
    }
}

// The call's flag follows the caller's handle, set from another thread,
// while a task's failure setting the call's flag leaves the handle alone.
TEST(mirrored_cancellation_concurrency, follows_the_callers_handle_and_never_sets_it)
{
    cancellation_predicate_t caller;
    {
        // First direction: cancelling the call's own flag must not travel back to the caller. The
        // scope ends this call before the next one is made on the same handle.
        impl::mirrored_cancellation_t call(caller);
        call.flag().cancel();
        EXPECT_FALSE(caller.is_cancelled());
    }
    impl::mirrored_cancellation_t call(caller);
    // A new call on the same handle starts clear, although the flag of the call before it was
    // cancelled.
    EXPECT_FALSE(call.flag().is_cancelled());
    std::thread([&caller] { caller.cancel(); }).join();
    // The thread has been joined, so the caller's handle is set by now, but the mirror picks it up
    // by polling; hence the wait in steps of its poll interval.
    while (!call.flag().is_cancelled()) {
        std::this_thread::sleep_for(impl::mirrored_cancellation_t::poll_interval);
    }
    // Built when the handle is already set, so the flag is checked at once, with no wait for a
    // poll.
    impl::mirrored_cancellation_t after(caller);
    EXPECT_TRUE(after.flag().is_cancelled()) << "a handle set before the call";
}

// What one thread reads of its own copy of the bundled capture: every
// symbol of the timer group with a source file, its path, and the sampled
// lines of that file.
std::string read_bundled_copy(const std::filesystem::path& source, const std::filesystem::path& copy)
{
    // An open writes its report below the capture directory, so each caller needs a copy of its
    // own to stay independent of the other and to leave the source tree unchanged.
    std::filesystem::copy(source, copy, std::filesystem::copy_options::recursive);
    zq_cancellation_predicate_t* cancellation = nullptr;
    zq_progress_monitor_factory_t* factory = nullptr;
    zq_report_t* report = nullptr;
    std::string read;
    // The chain stops at the first call that fails, and handles of later calls keep their null.
    // The failure is returned as text, which the caller's comparison then reports from the main
    // thread.
    if (zq_cancellation_predicate_create(&cancellation) != ZQ_STATUS_OK ||
        zq_progress_monitor_factory_create_quiet(&factory) != ZQ_STATUS_OK ||
        zq_report_open(copy.c_str(), ZQ_OPTION_TAKE_IMAGES_DIRECTORY | ZQ_OPTION_SAMPLES_REPORT, cancellation, factory,
                       &report) != ZQ_STATUS_OK) {
        read = "no report";
    }
    constexpr std::uint64_t timer_samples = 2;
    zq_load_options_t options{};
    options.load_flag_1 = 1;
    zq_samples_t* samples = nullptr;
    zq_src_line_sample_table_t* table = nullptr;
    zq_symbol_table_t* symbols = nullptr;
    zq_symbol_table_iterator_t* iterator = nullptr;
    // Each call needs the handle made by the one before it, and the short circuit keeps that
    // order: after a failure no later call sees an unset handle, and iterator stays null.
    if (report != nullptr && (zq_load_samples(report, cancellation, factory, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END,
                                              options, 0, timer_samples, &samples) != ZQ_STATUS_OK ||
                              zq_src_line_sample_table_create(samples, &table) != ZQ_STATUS_OK ||
                              zq_symbol_table_open_by_report_group(report, timer_samples, &symbols) != ZQ_STATUS_OK ||
                              zq_symbol_table_iterator_create(symbols, &iterator) != ZQ_STATUS_OK)) {
        read = "no samples";
    }
    // The set sorts the lines and drops repeats, so the text does not depend on the order in which
    // the symbol table lists its symbols.
    std::set<std::string> lines;
    // A null iterator means that opening or loading failed; the loop is then skipped and only the
    // failure text is returned.
    for (; iterator != nullptr && !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
        const zq_symbol_t symbol = *zq_symbol_iterator_get_item(iterator);
        // Uid 0 marks a symbol with no source file, so it has neither a path nor source lines to
        // read.
        if (symbol.source_file_uid == 0) {
            continue;
        }
        const char* path = nullptr;
        zq_get_source_file_path(report, timer_samples, symbol.image_uid, symbol.source_file_uid, &path);
        std::string text = std::string(symbol.name) + " in " + (path != nullptr ? path : "?") + ":";
        zq_src_line_sample_table_iterator_t* rows = nullptr;
        if (zq_src_line_sample_table_iterator_create_with_image_and_src(table, symbol.image_uid, symbol.source_file_uid,
                                                                        &rows) == ZQ_STATUS_OK) {
            for (; !zq_src_line_sample_table_iterator_at_end(rows); zq_src_line_sample_table_iterator_next(rows)) {
                const zq_src_line_sample_t* row = zq_src_line_sample_table_iterator_get_item(rows);
                std::int64_t count = 0;
                zq_cell_value_get_int(row->cells, 0, &count);
                text += " " + std::to_string(row->line) + "=" + std::to_string(count);
            }
            zq_src_line_sample_table_iterator_destroy(&rows);
        }
        lines.insert(text);
    }
    for (const auto& line : lines) {
        read += line + "\n";
    }
    // Released in the reverse order of creation, so that nothing outlives what it was made from.
    // Failed runs come through here as well, with some handles still null.
    zq_symbol_table_iterator_destroy(&iterator);
    zq_symbol_table_close(&symbols);
    zq_src_line_sample_table_destroy(&table);
    zq_samples_close(&samples);
    zq_report_close(&report);
    zq_progress_monitor_factory_destroy(&factory);
    zq_cancellation_predicate_destroy(&cancellation);
    return read;
}

// Different reports are independent: two copies of the bundled capture are
// opened, loaded and read on two threads at once, and each thread reads what
// one thread alone reads (TSan).
TEST(capi_report_concurrency, two_reports_are_used_on_two_threads_at_once)
{
    const char* source_dir = std::getenv("VANTOR_SOURCE_DIR");
    if (source_dir == nullptr) {
        GTEST_SKIP() << "VANTOR_SOURCE_DIR names no source tree (ctest sets it)";
    }
    const std::filesystem::path bundled = std::filesystem::path(source_dir) / "examples" / "bundled" / "capture";
    zq_open_settings_t settings{};
    zq_open_settings_get_default(&settings);
    zq_library_t* library = nullptr;
    // One open serves both threads; it precedes the first read and is closed only after the
    // threads have been joined.
    ASSERT_EQ(zq_open(settings, &library, ZQ_API_VERSION), ZQ_STATUS_OK);
    vantor::testing::temporary_directory_t directory;
    const std::string alone = read_bundled_copy(bundled, directory / "alone");
    // Without this check, a failure common to all three reads would make equal texts such as "no
    // report" and let the comparisons at the end pass.
    ASSERT_NE(alone.find("collatz_steps in "), std::string::npos) << alone;

    std::string read[2];
    {
        // The jthreads join when the vector leaves its scope, so both results are complete before
        // the library is closed and they are compared. Each thread writes its own element, and i
        // is captured by value because the loop goes on changing it.
        std::vector<std::jthread> threads;
        for (int i = 0; i < 2; ++i) {
            threads.emplace_back([&, i] { read[i] = read_bundled_copy(bundled, directory / std::to_string(i)); });
        }
    }
    zq_close(&library);
    EXPECT_EQ(read[0], alone);
    EXPECT_EQ(read[1], alone);
}

} // namespace
} // namespace vantor::capi
