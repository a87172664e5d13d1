#pragma once

#include <cstdint>

#include "analysis/db/write/counters/event_stream_consumer.hpp"
#include "qerb/analysis/record_consumer.hpp"

namespace vantor::qerb::analysis {

// Counts context switch records: the value 1 per record, on the current core
// and the thread switched to.
class context_switch_counter_t final : public record_consumer_t {
public:
    explicit context_switch_counter_t(vantor::analysis::db::write::counter_event_stream_consumer_t& stream) noexcept
        : stream_(&stream)
    {}

    void on_context_switch_record(std::uint64_t time, const qerb_record_t& record) override;
    void set_core(std::uint32_t core) override { core_ = core; }

private:
    std::uint32_t core_ = 0;
    vantor::analysis::db::write::counter_event_stream_consumer_t* stream_;
};

} // namespace vantor::qerb::analysis
