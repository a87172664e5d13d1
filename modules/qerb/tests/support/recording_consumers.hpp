/*
 * Keeps the calls that consumers make in plain vectors, which a test compares afterwards. The
 * counter stream and the scheduler append one struct per recorded call, in call order, with thread
 * ids turned into plain integers. The record consumer appends a text line per call to a log that
 * the test owns. Because that log is passed in by reference, several record consumers can share
 * it, and it then shows the order of calls between them.
 */
#pragma once

// Recording stand-ins for what the record consumers write to: a counter
// stream and the scheduler streams, and a record consumer that logs every
// call it gets.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/db/write/counters/event_stream_consumer.hpp"
#include "qerb/analysis/record_consumer.hpp"
#include "qerb/analysis/scheduler_event_writer.hpp"

namespace vantor::testing::qerb {

// The default comparison includes the optionals, so a value without a core differs from one on
// core 0.
struct counter_value_call_t {
    std::int64_t time;
    std::optional<device_no_t> core;
    std::optional<std::uint64_t> thread;
    std::int64_t value;

    friend bool operator==(const counter_value_call_t&, const counter_value_call_t&) = default;
};

class recording_counter_stream_t final : public vantor::analysis::db::write::counter_event_stream_consumer_t {
public:
    // Thread exits are dropped, so a test cannot see them in this recording.
    void on_thread_exit(std::int64_t, unique_thread_id_t) override {}
    void finish(std::int64_t time) override { finishes.push_back(time); }
    void on_counter_value(std::int64_t time, std::optional<device_no_t> device,
                          std::optional<unique_thread_id_t> thread, std::int64_t value) override
    {
        // A missing thread stays missing; turning it into 0 would make it look like a thread with
        // that number.
        std::optional<std::uint64_t> thread_number;
        if (thread) {
            thread_number = static_cast<std::uint64_t>(*thread);
        }
        values.push_back({time, device, thread_number, value});
    }
    device_no_t max_device_no() const override { return 0; }

    std::vector<counter_value_call_t> values;
    std::vector<std::int64_t> finishes;
};

// The thread is held as a plain integer, so expected calls can be written as simple number lists.
struct scheduler_call_t {
    std::uint64_t time;
    device_no_t core;
    std::uint64_t thread;
    std::uint32_t state;

    friend bool operator==(const scheduler_call_t&, const scheduler_call_t&) = default;
};

class recording_scheduler_t final : public vantor::qerb::analysis::scheduler_event_writer_t {
public:
    void write_scheduler_event(std::uint64_t time, device_no_t core, unique_thread_id_t thread,
                               std::uint32_t state) override
    {
        events.push_back({time, core, static_cast<std::uint64_t>(thread), state});
    }

    std::vector<scheduler_call_t> events;
};

// One line per call: "name(time, type)" or "name(argument)".
class recording_record_consumer_t final : public vantor::qerb::analysis::record_consumer_t {
public:
    // The log must outlive the consumer, because the destructor writes to it too. The tag stands
    // in front of each line and tells consumers with a shared log apart: with the tag "a:", a d
    // record at time 5 gives "a:d@5".
    explicit recording_record_consumer_t(std::vector<std::string>& log, std::string tag = "")
        : log_(&log), tag_(std::move(tag))
    {}
    // Leaves a line when the object dies, which lets a test check when its owner destroys it and
    // what was called before.
    ~recording_record_consumer_t() override { add("destroyed"); }

    void on_register_record(std::uint64_t t, const vantor::qerb::qerb_record_t& r) override { add("register", t, r); }
    void on_timestamp_record(std::uint64_t t, const vantor::qerb::qerb_record_t& r) override { add("timestamp", t, r); }
    void on_d_record(std::uint64_t t, const vantor::qerb::qerb_record_t& r) override { add("d", t, r); }
    void on_c_record(std::uint64_t t, const vantor::qerb::qerb_record_t& r) override { add("c", t, r); }
    void on_context_switch_record(std::uint64_t t, const vantor::qerb::qerb_record_t& r) override
    {
        add("context_switch", t, r);
    }
    void on_type7_record(std::uint64_t t, const vantor::qerb::qerb_record_t& r) override { add("type7", t, r); }
    void on_exception_record(std::uint64_t t, const vantor::qerb::qerb_record_t& r) override { add("exception", t, r); }
    void on_instruction_record(std::uint64_t t, const vantor::qerb::qerb_record_t& r) override
    {
        add("instruction", t, r);
    }
    void end_of_batch() override { add("end_of_batch"); }
    void finish(std::uint64_t t) override { add("finish(" + std::to_string(t) + ")"); }
    void set_core(std::uint32_t core) override { add("set_core(" + std::to_string(core) + ")"); }
    void set_register_mode(bool mode) override { add(std::string("set_register_mode(") + (mode ? "1" : "0") + ")"); }

private:
    void add(const std::string& text) { log_->push_back(tag_ + text); }
    // Logs the name and the time only, for example "context_switch@7". The record's content is
    // left out, so two records of one kind at the same time give equal lines.
    void add(const char* name, std::uint64_t time, const vantor::qerb::qerb_record_t&)
    {
        add(std::string(name) + "@" + std::to_string(time));
    }

    std::vector<std::string>* log_;
    std::string tag_;
};

} // namespace vantor::testing::qerb
