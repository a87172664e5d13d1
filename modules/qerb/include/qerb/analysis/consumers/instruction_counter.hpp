/*
 * Declares a record consumer that keeps a tally per thread between writes, together with the core
 * and thread that records currently belong to. All of this state is held per object, and the
 * results go to a counter stream supplied by the caller.
 */
#pragma once

#include <cstdint>
#include <map>

#include "analysis/db/write/counters/event_stream_consumer.hpp"
#include "qerb/analysis/record_consumer.hpp"

namespace vantor::qerb::analysis {

// Counts instruction records per thread and writes the counts once an
// interval has passed, on the current core.
class instruction_counter_t final : public record_consumer_t {
public:
    static constexpr std::uint64_t default_interval = 1000;

    // The first write time is one interval, counted from time 0. The stream is kept as a pointer
    // and not owned, so it must outlive the counter.
    explicit instruction_counter_t(vantor::analysis::db::write::counter_event_stream_consumer_t& stream,
                                   std::uint64_t interval = default_interval) noexcept
        : interval_(interval), stream_(&stream), next_write_time_(interval)
    {}

    void on_context_switch_record(std::uint64_t time, const qerb_record_t& record) override;
    void on_instruction_record(std::uint64_t time, const qerb_record_t& record) override;
    void finish(std::uint64_t time) override;
    void set_core(std::uint32_t core) override;

private:
    void write_counts(std::uint64_t time);

    std::uint64_t interval_;
    std::uint32_t core_ = 0;
    vantor::analysis::db::write::counter_event_stream_consumer_t* stream_;
    std::uint64_t next_write_time_;
    std::uint64_t current_thread_ = 1;
    std::map<std::uint64_t, std::uint64_t> counts_; // by thread unique id
};

} // namespace vantor::qerb::analysis
