#pragma once

// A counter of the whole system or of a display: one series on device 0,
// optionally per thread. An absolute counter keeps only the last of several
// values that share a timestamp and a thread: each value is held until a
// later value of its thread, the thread's exit or finish shows it final.

#include "analysis/db/write/counters/counter_arithmetic.hpp"
#include "analysis/db/write/counters/counter_value_stream_encoder.hpp"
#include "analysis/db/write/counters/event_stream_consumer.hpp"
#include "analysis/db/write/counters/thread_exit_watchers.hpp"
#include "analysis/db/write/counters/zero_marks.hpp"

#include "core/types/input_hash.hpp"
#include "core/types/sorted_entries.hpp"
#include "core/xml/counter_attributes.hpp"

#include <memory>
#include <unordered_map>
#include <utility>

namespace vantor::analysis::db::write {

template <class stream_t>
class basic_thread_counter_event_stream_consumer_t final : public counter_event_stream_consumer_t {
public:
    // The consumer files itself with the watchers: the exits of the threads
    // it keeps values or marks of reach it.
    basic_thread_counter_event_stream_consumer_t(std::unique_ptr<stream_t> stream, bool per_thread,
                                                 counter_class_t counter_class, thread_exit_watchers_t& watchers)
        : stream_(std::move(stream)), encoder_(*stream_), watch_(watchers.add(*this)), zero_marks_(watch_),
          per_thread_(per_thread), counter_class_(counter_class)
    {}

    void on_thread_exit(std::int64_t, unique_thread_id_t thread) override
    {
        if (const auto found = held_.find(thread); found != held_.end()) {
            if (found->second.holds()) {
                write_held(found->second);
            }
            held_.erase(found);
        }
        zero_marks_.forget(thread);
    }

    void finish(std::int64_t) override
    {
        // In ascending thread: the records go out in this order.
        for (auto* entry : sorted_entries(held_)) {
            held_sample_t& sample = entry->second;
            if (sample.holds()) {
                write_held(sample);
                sample.timestamp = no_sample;
            }
        }
    }

    void on_counter_value(std::int64_t timestamp, std::optional<device_no_t>, std::optional<unique_thread_id_t> thread,
                          std::int64_t value) override
    {
        if (counter_class_ != counter_class_t::absolute) {
            write_sample(timestamp, record_thread(thread), value);
            return;
        }
        auto& held = held_of(thread.value_or(unique_thread_id_t::system_wide));
        if (held.holds() && (held.timestamp != timestamp || held.has_thread != thread.has_value() ||
                             (thread && held.thread != *thread))) {
            write_held(held);
        }
        held = held_sample_t{timestamp, thread.value_or(unique_thread_id_t::system_wide), thread.has_value(), value};
    }

    device_no_t max_device_no() const override { return 0; }

    bool per_thread() const noexcept { return per_thread_; }
    counter_class_t counter_class() const noexcept { return counter_class_; }

private:
    static constexpr std::int64_t no_sample = -1;

    struct held_sample_t {
        std::int64_t timestamp = no_sample;
        unique_thread_id_t thread = unique_thread_id_t::system_wide;
        bool has_thread = false;
        std::int64_t value = 0;

        bool holds() const noexcept { return timestamp != no_sample; }
    };

    // The value held for the thread, made and watched on first use.
    held_sample_t& held_of(unique_thread_id_t thread)
    {
        const auto [entry, inserted] = held_.try_emplace(thread);
        if (inserted) {
            watch_.hold(thread);
        }
        return entry->second;
    }

    unique_thread_id_t record_thread(std::optional<unique_thread_id_t> thread) const noexcept
    {
        return (per_thread_ && thread) ? *thread : unique_thread_id_t::system_wide;
    }

    void write_held(const held_sample_t& held)
    {
        write_sample(held.timestamp, record_thread(held.has_thread ? std::optional(held.thread) : std::nullopt),
                     held.value);
    }

    void write_sample(std::int64_t timestamp, unique_thread_id_t thread, std::int64_t value)
    {
        if (counter_class_ == counter_class_t::delta) {
            if (value != 0) {
                const bool instant = timestamp == -1 && last_timestamp_ != -1;
                const auto start = instant ? -1 : last_timestamp_;
                const auto duration = instant ? 0 : wrapping_sub(timestamp, last_timestamp_);
                encoder_.write_counter_value(start, sequence_++, 0, thread, duration, value);
            }
        } else if (zero_marks_.let_through(thread, value)) {
            encoder_.write_counter_value(timestamp, sequence_++, 0, thread, 0, value);
        }
        last_timestamp_ = timestamp;
    }

    std::unique_ptr<stream_t> stream_;
    counter_value_stream_encoder_t<stream_t> encoder_;
    std::uint64_t sequence_ = 0;
    thread_exit_watch_t watch_;
    zero_marks_t zero_marks_;
    std::int64_t last_timestamp_ = 0;
    bool per_thread_;
    counter_class_t counter_class_;
    input_map_t<unique_thread_id_t, held_sample_t> held_;
};

} // namespace vantor::analysis::db::write
