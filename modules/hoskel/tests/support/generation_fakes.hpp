/*
 * Runs the database generation on a real thread pool and keeps what it does as lines of text for
 * tests to compare. entry_t writes the capture file when it is built, and its run() hands
 * generate_db the counting executor, the image fake and a recorder for backtraces. Monitors made
 * by the factory write their events back into it under a mutex, as they may live on different
 * threads. Meetings and the switches of the image fake are plain members, so they are set before a
 * run starts. The gtest fixture lowers the global log level so that debug lines reach the log.
 */
#pragma once

// Fakes around the generation entry: a progress factory that records every
// monitor's events, image handling that records its calls, and a capture
// directory with full_capture() in it, a four-thread executor and a log.
// Either fake can hold its thread at a meeting, so that a test sees two
// tasks at work at the same time however the threads are scheduled.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/executors/simple_thread_executor.hpp"
#include "core/logging/logging.hpp"
#include "hoskel/analysis/generate_db.hpp"
#include "recording_log_sink.hpp"
#include "support/capture_files.hpp"
#include "support/fixtures.hpp"
#include "test_sync.hpp"

namespace vantor::hoskel::testing {

namespace fs = std::filesystem;
using hoskel::analysis::generate_db;
using hoskel::analysis::image_names_t;
using ::vantor::analysis::analysis_options_t;
using ::vantor::analysis::analysis_result_t;

// Every monitor's events, each prefixed by the monitor's label.
class recording_factory_t final : public percent_progress_monitor_factory_t {
public:
    // The monitor keeps a reference to this factory, so the factory must outlive each wrapper it
    // hands out. Creating a monitor already records "created", and waits here if that is the event
    // to meet at.
    percent_progress_monitor_wrapper_t create(std::string_view label) override
    {
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(*this, std::string(label)));
    }

    // Gives a copy taken under the lock, in the order of recording. Monitors created with the same
    // label are merged into one list, and an unknown label gives an empty one.
    std::vector<std::string> events_of(const std::string& label) const
    {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> found;
        for (const auto& [owner, event] : events_) {
            if (owner == label) {
                found.push_back(event);
            }
        }
        return found;
    }

    // The monitor labelled owner waits at the meeting when it records event.
    void meet_at(std::string owner, std::string event, vantor::testing::meeting_t& meeting)
    {
        // These three fields are read by the monitors without the lock, so this has to be called
        // before work starts. The meeting is kept by address and must outlive the monitors that
        // may wait at it.
        meeting_owner_ = std::move(owner);
        meeting_event_ = std::move(event);
        meeting_ = &meeting;
    }

private:
    // Turns each progress call into one text, such as "percent 50", filed under the label it was
    // created with.
    class monitor_t final : public percent_progress_monitor_t {
    public:
        monitor_t(recording_factory_t& factory, std::string label) : factory_(factory), label_(std::move(label))
        {
            add("created");
        }
        // A new label is recorded as an event but does not replace label_, so later events are
        // still found under the first label.
        void set_label(std::string_view label) override { add("label " + std::string(label)); }
        void set_percent(std::uint8_t percent) override { add("percent " + std::to_string(percent)); }
        void complete() override { add("complete"); }
        void warning(std::string_view text) override { add("warning " + std::string(text)); }

    private:
        void add(std::string event)
        {
            // Compared before the event is moved into the list below, since a moved-from string no
            // longer holds a text to compare. The match is on the full text, so "percent 5" does
            // not meet at "percent 50".
            const bool meets =
                factory_.meeting_ != nullptr && label_ == factory_.meeting_owner_ && event == factory_.meeting_event_;
            {
                // The lock ends with this block, before the wait. Waiting while holding it would
                // stop other monitors from recording, and a partner that has to record something
                // on its way to the meeting would never get there.
                const std::lock_guard lock(factory_.mutex_);
                factory_.events_.emplace_back(label_, std::move(event));
            }
            if (meets) {
                factory_.meeting_->arrive_and_wait();
            }
        }
        recording_factory_t& factory_;
        std::string label_;
    };

    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    std::string meeting_owner_;
    std::string meeting_event_;
    vantor::testing::meeting_t* meeting_ = nullptr;
};

// Image handling that records what it is asked and answers with one
// processed image per name; it can fail, wait for the other task's stop, or
// wait at a meeting before it answers.
class recording_images_t final : public hoskel::analysis::image_services_t {
public:
    explicit recording_images_t(bool collector) : collector_(collector) {}

    // Records the call, creates its monitor, and then meets, fails, waits or answers, in that
    // order. So a failure can be made to happen after the meeting, and fail wins over
    // wait_for_stop.
    std::optional<std::vector<elfdwarf::processed_image_t>>
    process_images(percent_progress_monitor_factory_t& progress, executor_interface_t&,
                   const cancellation_predicate_t& cancel, cancellation_predicate_t& internal_stop,
                   const ::vantor::analysis::capture_directory_t& capture, const image_names_t& names,
                   bool read_debug_information) override
    {
        {
            const std::lock_guard lock(mutex_);
            // The text shows whether the database was already written: "process debug after the
            // database" means that debug information was asked for and state.xml existed at this
            // moment.
            calls.push_back(std::string("process") + (read_debug_information ? " debug" : "") +
                            (fs::exists(capture.db_directory() / "state.xml") ? " after the database" : ""));
        }
        percent_progress_monitor_wrapper_t monitor = progress.create("Image processing");
        if (meeting != nullptr) {
            meeting->arrive_and_wait();
        }
        if (fail) {
            throw std::runtime_error("image processing failed");
        }
        if (wait_for_stop) {
            // Either flag ends the wait, so a cancelled run does not hang here. saw_stop then
            // tells the two apart: it is true if the internal stop was set, whether or not the run
            // was cancelled too.
            while (!internal_stop.is_cancelled() && !cancel.is_cancelled()) {
                std::this_thread::yield();
            }
            saw_stop = internal_stop.is_cancelled();
            return std::nullopt;
        }
        std::vector<elfdwarf::processed_image_t> processed;
        // One answer for each name in the given order, all with the same regenerated flag. An
        // empty name list gives an empty vector, which is different from the nullopt of a stopped
        // run.
        for (const std::string& name : names) {
            processed.push_back({.name = name, .regenerated = regenerated});
        }
        monitor.complete();
        return processed;
    }
    bool has_collector() const override { return collector_; }
    void collect_images(const ::vantor::analysis::capture_directory_t& capture,
                        const ::vantor::analysis::capture_metadata_t& metadata,
                        const cancellation_predicate_t&) override
    {
        // Shares the list and lock with process_images(), so the order of calls across the two can
        // be read from one list. The number is the size of the metadata, as in "collect 2".
        const std::lock_guard lock(mutex_);
        calls.push_back("collect " + std::to_string(metadata.size()) +
                        (fs::exists(capture.db_directory() / "state.xml") ? " after the database" : ""));
    }

    // The mutex guards the writers alone; a test reads this list directly, after the tasks that
    // write it have ended.
    std::vector<std::string> calls;
    bool fail = false;
    bool wait_for_stop = false;
    bool regenerated = false;
    std::atomic<bool> saw_stop = false;
    vantor::testing::meeting_t* meeting = nullptr;

private:
    bool collector_;
    std::mutex mutex_;
};

// The pool of an entry, counting the tasks queued on it.
class counting_executor_t final : public executor_interface_t {
public:
    explicit counting_executor_t(executor_interface_t& pool) : pool_(pool) {}

    void submit(std::unique_ptr<executor_task_t> task) override
    {
        // Counted before the task is handed on, so a task that is already running has been
        // counted. Tasks given to run_inline() are passed on without being counted.
        ++submitted;
        pool_.submit(std::move(task));
    }
    void run_inline(std::unique_ptr<executor_task_t> task) override { pool_.run_inline(std::move(task)); }

    std::atomic<int> submitted = 0;

private:
    executor_interface_t& pool_;
};

// One capture with what a run on it needs. The members refer to one another in the order they are
// declared: the pool is built from progress, and the executor from the pool, so moving them would
// use a member before it is built.
struct entry_t {
    entry_t() { files.write_capture(render_capture(full_capture(byte_order_t::little_endian, true))); }

    ::vantor::analysis::db_generation_pair_t run(recording_images_t& images, const analysis_options_t& options = {})
    {
        // Samples are dropped so that they show the latest run. Progress events, the submitted
        // count and the log are kept and add up over several runs.
        samples.clear();
        return generate_db(files.layout, options, cancel, executor, images, recording_backtraces(samples));
    }

    std::vector<std::string> debug_lines() const
    {
        std::vector<std::string> lines;
        for (const auto& record : log.records()) {
            if (record.level == logging::log_level_t::debug) {
                lines.push_back(record.text);
            }
        }
        return lines;
    }

    capture_files_t files;
    cancellation_predicate_t cancel;
    recording_factory_t progress;
    // More than one thread is needed because a task held at a meeting keeps its thread until the
    // other task arrives.
    simple_thread_executor_t pool{progress, 4};
    counting_executor_t executor{pool};
    vantor::testing::recording_log_sink_t log;
    std::vector<std::string> samples;
};

class hoskel_generate_db : public ::testing::Test {
protected:
    // The level is global to the process, so the old value is kept here and put back in TearDown()
    // for the tests that follow.
    void SetUp() override { saved_ = logging::global_min_level.exchange(logging::log_level_t::debug); }
    void TearDown() override { logging::global_min_level.store(saved_); }

private:
    logging::log_level_t saved_{};
};

// Matches the start of a line, not any part of it: "process debug" is found by "process" but not
// by "debug". An empty text matches as soon as there is a line at all.
inline bool contains(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) == 0; });
}

} // namespace vantor::hoskel::testing
