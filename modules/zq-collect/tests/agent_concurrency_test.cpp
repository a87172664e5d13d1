#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_test_support.hpp"
#include "core/logging/console_log.hpp"
#include "engine_support.hpp"
#include "test_sync.hpp"
#include "zq-collect/process/boost_process_builder.hpp"
#include "zq-collect/profiling_engine.hpp"

namespace halprof {
namespace {

using namespace std::chrono_literals;
using boost::system::error_code;

// Counts one child's events and checks that on_exit comes once and last,
// whichever loop threads deliver them.
class counting_handler_t final : public process::process_event_handler_t {
public:
    void on_launch_failed(const error_code&) override { failures.fetch_add(1); }
    void on_stdout_line(std::string_view) override { line(); }
    void on_stderr_line(std::string_view) override { line(); }
    void on_exit(const error_code& error, std::int32_t exit_code) override
    {
        const std::lock_guard lock(mutex_);
        ++exits_;
        last_error_ = error;
        last_code_ = exit_code;
        exited_.notify_all();
    }

    // False when the child has not exited within the hang guard.
    bool wait_for_exit()
    {
        std::unique_lock lock(mutex_);
        return exited_.wait_for(lock, vantor::testing::hang_guard, [this] { return exits_ > 0; });
    }

    int exits() const
    {
        const std::lock_guard lock(mutex_);
        return exits_;
    }
    int lines() const
    {
        const std::lock_guard lock(mutex_);
        return lines_;
    }
    int lines_after_exit() const
    {
        const std::lock_guard lock(mutex_);
        return lines_after_exit_;
    }
    std::int32_t exit_code() const
    {
        const std::lock_guard lock(mutex_);
        return last_code_;
    }

    std::atomic<int> failures{0};

private:
    void line()
    {
        const std::lock_guard lock(mutex_);
        ++lines_;
        if (exits_ > 0) {
            ++lines_after_exit_;
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable exited_;
    int exits_ = 0;
    int lines_ = 0;
    int lines_after_exit_ = 0;
    error_code last_error_;
    std::int32_t last_code_ = 0;
};

// The three sources of a child (two pipes and the exit) end on whichever
// threads run the loop; exactly one of them reports the exit, after the
// other two.
TEST(child_process_concurrency, exit_reported_once_after_both_pipes)
{
    boost::asio::io_context io_context;
    auto work = boost::asio::make_work_guard(io_context);
    std::vector<std::thread> loop_threads;
    for (int i = 0; i < 4; ++i) {
        loop_threads.emplace_back([&] { io_context.run(); });
    }

    constexpr int children = 12;
    process::boost_process_builder_factory_t factory(io_context);
    std::vector<counting_handler_t> handlers(children);
    std::vector<std::unique_ptr<process::process_handle_t>> handles;
    for (int i = 0; i < children; ++i) {
        auto builder = factory.create_builder();
        builder->set_executable("/bin/sh").add_option("-c", "seq 1 200; seq 1 200 >&2; exit " + std::to_string(i % 4));
        handles.push_back(builder->launch(handlers[i]));
    }
    for (auto& handler : handlers) {
        handler.wait_for_exit();
    }
    // A second exit or a line after the exit would come late: a moment more
    // of the loop gives it the chance to show. A correct child passes
    // however long this takes.
    std::this_thread::sleep_for(50ms);
    work.reset();
    io_context.stop();
    for (auto& thread : loop_threads) {
        thread.join();
    }
    for (int i = 0; i < children; ++i) {
        EXPECT_EQ(handlers[i].exits(), 1) << i;
        EXPECT_EQ(handlers[i].lines(), 400) << i;
        EXPECT_EQ(handlers[i].lines_after_exit(), 0) << i;
        EXPECT_EQ(handlers[i].exit_code(), i % 4) << i;
        EXPECT_EQ(handlers[i].failures.load(), 0);
    }
    handles.clear();
}

// Progress, stop and end take the engine mutex, then a job's; the session's
// own steps take its mutexes alone. ThreadSanitizer reports any inversion.
TEST(profiling_engine_concurrency, lock_order_engine_then_job)
{
    boost::asio::io_context io_context;
    testing::no_process_factory_t factory;
    tools::tool_registry_t registry;
    asio_profiling_engine_t engine(io_context, factory, registry);
    std::atomic<bool> done{false};
    std::atomic<int> stops{0};

    const auto start = [&] {
        return engine.start_job<profiling_session_job_t>(
            "Start: job already in progress", [](const error_code&) {},
            [&] {
                return std::make_shared<profiling_session_job_t>(io_context, registry, factory, session_config_t{});
            });
    };
    std::thread reader([&] {
        while (!done.load()) {
            engine.take_progress_status();
            engine.stop_current_job(false);
        }
    });
    std::thread stopper([&] {
        while (!done.load()) {
            engine.stop_current_job(true);
        }
    });
    for (int round = 0; round < 200; ++round) {
        const auto session = start();
        if (session == nullptr) {
            continue;
        }
        session->set_status({job_state_t::in_progress, "Capturing..."});
        session->set_stop_handler([&](bool) { stops.fetch_add(1); });
        session->set_status({job_state_t::in_progress, "Analyzing..."});
        session->clear_stop_handler();
        session->set_status({job_state_t::ended_ok, "Done"});
        engine.on_session_job_ended(session, {});
    }
    done.store(true);
    reader.join();
    stopper.join();
    EXPECT_EQ(engine.current_job(), nullptr);
}

// The verbose flag is set while other threads log.
TEST(console_log_sink_concurrency, verbose_changes_while_logging)
{
    std::ostringstream out;
    std::ostringstream err;
    vantor::logging::console_log_sink_t sink(false, out, err);
    std::atomic<bool> done{false};
    std::thread toggler([&] {
        for (int i = 0; !done.load(); ++i) {
            sink.set_verbose(i % 2 == 0);
        }
    });
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w) {
        writers.emplace_back([&] {
            const vantor::source_location_t location("f", 1, 1);
            for (int i = 0; i < 500; ++i) {
                sink.write(1, vantor::logging::log_level_t::info, 0, location, "line", 4);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    done.store(true);
    toggler.join();
    std::istringstream lines(err.str());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        EXPECT_TRUE(line == "line" || line == "[0000000] INFO:  #1 (f:1): line") << line;
    }
    EXPECT_EQ(count, 1500);
}

} // namespace
} // namespace halprof
