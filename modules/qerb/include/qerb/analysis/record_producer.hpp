#pragma once

// Record producers: they time the records of one core's stream and hand each
// one to every registered consumer, in list order.

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "qerb/analysis/record_consumer.hpp"
#include "qerb/libqerb/qerb_record.hpp"

namespace vantor::qerb::analysis {

struct time_range_t {
    std::uint64_t first = 0;
    std::uint64_t last = 0;

    friend bool operator==(const time_range_t&, const time_range_t&) = default;
};

using record_consumers_t = std::vector<std::unique_ptr<record_consumer_t>>;

using record_handler_t = void (record_consumer_t::*)(std::uint64_t, const qerb_record_t&);

// The consumer operation of each record type; null for the types no
// consumer reads (the header among them).
inline constexpr std::array<record_handler_t, 256> record_handlers = [] {
    std::array<record_handler_t, 256> handlers{};
    handlers[QERB_REC_REGISTER] = &record_consumer_t::on_register_record;
    handlers[QERB_REC_TIMESTAMP] = &record_consumer_t::on_timestamp_record;
    handlers[QERB_REC_D] = &record_consumer_t::on_d_record;
    handlers[QERB_REC_C] = &record_consumer_t::on_c_record;
    handlers[QERB_REC_CONTEXT_SWITCH] = &record_consumer_t::on_context_switch_record;
    handlers[QERB_REC_TYPE7] = &record_consumer_t::on_type7_record;
    handlers[QERB_REC_EXCEPTION] = &record_consumer_t::on_exception_record;
    handlers[QERB_REC_INSTRUCTION] = &record_consumer_t::on_instruction_record;
    return handlers;
}();

// Hands one record to the consumer operation of its type, consumer by
// consumer in list order.
inline void dispatch_record(const record_consumers_t& consumers, std::uint64_t time, const qerb_record_t& record)
{
    const auto handler = record_handlers[record.generic.type];
    if (handler == nullptr) {
        return;
    }
    for (const auto& consumer : consumers) {
        ((*consumer).*handler)(time, record);
    }
}

class abstract_record_producer_t {
public:
    abstract_record_producer_t() = default;
    abstract_record_producer_t(const abstract_record_producer_t&) = delete;
    abstract_record_producer_t& operator=(const abstract_record_producer_t&) = delete;
    // The consumers go in list order.
    virtual ~abstract_record_producer_t();

    // Dispatches what can be timed; returns how many leading records were
    // consumed. The caller keeps the rest at the start of its buffer and
    // appends the next records behind them.
    virtual std::uint64_t produce(const qerb_record_t* records, std::uint64_t count) = 0;
    // Dispatches every record left at the end of a core's stream.
    virtual void flush(const qerb_record_t* records, std::uint64_t count) = 0;
    virtual time_range_t time_range() const = 0;
    // Prepares for the next core's stream.
    virtual void reset() = 0;

    void add_consumer(std::unique_ptr<record_consumer_t> consumer);
    const record_consumers_t& consumers() const noexcept { return consumers_; }

    // A core's stream begins: reset, then every consumer learns the core and
    // its register mode, so no per-core state leaks from the core before.
    void start_core(std::uint32_t core, bool register_mode);
    // A core's stream ends: flush the records left, let every consumer write
    // what it holds at the core's last time, and return the core's range.
    time_range_t finish_core(const qerb_record_t* records, std::uint64_t count);

protected:
    void end_of_batch();

private:
    record_consumers_t consumers_;
};

// Times records from the trace's timestamp records ('E', microseconds):
// the records between two timestamps are spread evenly over the interval.
// Times are absolute nanoseconds, on the same base as the time range.
class timestamp_counting_record_producer_t final : public abstract_record_producer_t {
public:
    std::uint64_t produce(const qerb_record_t* records, std::uint64_t count) override;
    void flush(const qerb_record_t* records, std::uint64_t count) override;
    time_range_t time_range() const override;
    void reset() override;

private:
    void start(const qerb_record_t& first);
    // Dispatches interval[0] (a timestamp) at its time and the records after
    // it one step apart.
    void dispatch_interval(const qerb_record_t* interval, std::uint64_t count, std::uint64_t base);

    std::uint64_t first_time_ = 0;
    bool started_ = false;
    std::uint64_t last_time_ = 0;
    double step_ = 0.0;
    // The latest time handed to a consumer: records after the stream's last
    // timestamp lie beyond it, and the core's range must hold them.
    std::uint64_t last_dispatched_ = 0;
};

// Times records by counting instruction records: each record gets the number
// of instruction records seen so far on the core.
class cycle_counting_record_producer_t final : public abstract_record_producer_t {
public:
    std::uint64_t produce(const qerb_record_t* records, std::uint64_t count) override;
    void flush(const qerb_record_t* records, std::uint64_t count) override;
    time_range_t time_range() const override;
    void reset() override;

private:
    std::uint64_t instruction_count_ = 0;
};

} // namespace vantor::qerb::analysis
