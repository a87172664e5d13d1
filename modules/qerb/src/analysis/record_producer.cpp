/*
 * Gives a time to each record of a core's stream and passes both on to the consumers. One producer
 * spreads records evenly between neighbouring timestamp records; the other uses the running number
 * of instructions as the time. For a core the order is start_core, then produce for batches of
 * records, then finish_core with what is left. The state of a producer belongs to one core and is
 * cleared by start_core, while the consumers stay for the next.
 */
#include "qerb/analysis/record_producer.hpp"

#include <algorithm>
#include <limits>

#include "core/assertion_failure.hpp"
#include "qerb/analysis/qerb_exception.hpp"

namespace vantor::qerb::analysis {

namespace {

constexpr std::uint64_t nanoseconds_per_microsecond = 1000;

std::uint64_t nanoseconds_of(const qerb_record_t& timestamp) noexcept
{
    return timestamp.timestamp.time * nanoseconds_per_microsecond;
}

void check_unit(const qerb_record_t& timestamp)
{
    if (timestamp.timestamp.unit != qerb_time_unit_microseconds) {
        throw qerb_exception_t("Unsupported time unit. All timestamp records must be in microseconds");
    }
}

void check_starts_with_timestamp(const qerb_record_t& first)
{
    if (first.generic.type != QERB_REC_TIMESTAMP) {
        throw qerb_exception_t("First QERB record was not a timestamp");
    }
}

// base + offset, held at the largest time rather than wrapped or converted
// out of range when a hostile stream asks for more.
std::uint64_t offset_time(std::uint64_t base, double offset) noexcept
{
    constexpr auto max_time = std::numeric_limits<std::uint64_t>::max();
    // The negated comparison also catches NaN. The limit rounds up to 2^64 as a double, so any
    // offset below it fits the conversion that follows.
    if (!(offset < static_cast<double>(max_time))) {
        return max_time;
    }
    const auto whole = static_cast<std::uint64_t>(offset);
    return whole > max_time - base ? max_time : base + whole;
}

} // namespace

abstract_record_producer_t::~abstract_record_producer_t()
{
    // Consumers are destroyed in the order they were added, which a vector's own destructor does
    // not promise.
    for (auto& consumer : consumers_) {
        consumer.reset();
    }
}

void abstract_record_producer_t::add_consumer(std::unique_ptr<record_consumer_t> consumer)
{
    consumers_.push_back(std::move(consumer));
}

void abstract_record_producer_t::start_core(std::uint32_t core, bool register_mode)
{
    reset();
    for (const auto& consumer : consumers_) {
        consumer->set_core(core);
        consumer->set_register_mode(register_mode);
    }
}

// The flush must come before the range is read, since the records it dispatches can move the end
// of the range that the consumers are given.
time_range_t abstract_record_producer_t::finish_core(const qerb_record_t* records, std::uint64_t count)
{
    flush(records, count);
    const auto range = time_range();
    for (const auto& consumer : consumers_) {
        consumer->finish(range.last);
    }
    return range;
}

void abstract_record_producer_t::end_of_batch()
{
    for (const auto& consumer : consumers_) {
        consumer->end_of_batch();
    }
}

void timestamp_counting_record_producer_t::start(const qerb_record_t& first)
{
    // The loop in produce checks units from the second record on, so the very first timestamp is
    // checked here.
    check_unit(first);
    first_time_ = nanoseconds_of(first);
    started_ = true;
}

void timestamp_counting_record_producer_t::dispatch_interval(const qerb_record_t* interval, std::uint64_t count,
                                                             std::uint64_t base)
{
    VANTOR_ASSERT_MSG(count > 0, "!buffer.empty()");
    VANTOR_ASSERT_MSG(interval[0].generic.type == QERB_REC_TIMESTAMP, "buffer[0].generic.type == QERB_REC_TIMESTAMP");
    const auto& consumers = this->consumers();
    dispatch_record(consumers, base, interval[0]);
    std::uint64_t time = base;
    double offset = 0.0;
    for (std::uint64_t i = 1; i < count; ++i) {
        // The fractional offset is summed as a double and cut to whole nanoseconds only for the
        // dispatched time, so the lost fractions do not add up.
        time = offset_time(base, offset);
        dispatch_record(consumers, time, interval[i]);
        offset += step_;
    }
    last_dispatched_ = std::max(last_dispatched_, time);
}

// Dispatches only intervals closed by a later timestamp and returns the index of the last
// timestamp seen. The caller must offer the records from that index again, followed by newer ones,
// so that the next batch also starts with a timestamp. A batch with no second timestamp returns 0.
std::uint64_t timestamp_counting_record_producer_t::produce(const qerb_record_t* records, std::uint64_t count)
{
    if (count == 0) {
        return 0;
    }
    check_starts_with_timestamp(records[0]);
    if (!started_) {
        start(records[0]);
    }
    std::uint64_t last = 0;
    for (std::uint64_t i = 1; i < count; ++i) {
        if (records[i].generic.type != QERB_REC_TIMESTAMP) {
            continue;
        }
        check_unit(records[i]);
        const std::uint64_t interval_count = i - last;
        const auto t1 = nanoseconds_of(records[last]);
        const auto t2 = nanoseconds_of(records[i]);
        if (t2 < t1) {
            throw qerb_exception_t("Timestamp 2 smaller than Timestamp 1");
        }
        // Timestamps at 10 and 12 microseconds with three records between them give a count of 4
        // and a step of 2000 / 3, so the records get 10000, 10666 and 11333. Two adjacent
        // timestamps have nothing to spread and would divide by zero.
        step_ = interval_count == 1 ? 0.0 : static_cast<double>(t2 - t1) / static_cast<double>(interval_count - 1);
        dispatch_interval(records + last, interval_count, t1);
        last_time_ = t2;
        last = i;
    }
    return last;
}

void timestamp_counting_record_producer_t::flush(const qerb_record_t* records, std::uint64_t count)
{
    // Complete intervals first, should the caller not have offered them yet;
    // what stays is the last timestamp and the records after it.
    const auto consumed = produce(records, count);
    records += consumed;
    count -= consumed;
    if (count > 0) {
        // No later timestamp closes this interval, so it reuses the step of the last complete one:
        // at 12000 with a step of 500, three records get 12000, 12500 and 13000. Without a
        // complete interval the step is 0 and they share the timestamp's time.
        dispatch_interval(records, count, nanoseconds_of(records[0]));
    }
    end_of_batch();
}

time_range_t timestamp_counting_record_producer_t::time_range() const
{
    if (!started_) {
        return {0, last_time_};
    }
    // Records flushed after the last timestamp can lie beyond it, so the latest dispatched time
    // counts too.
    return {first_time_, std::max({first_time_, last_time_, last_dispatched_})};
}

void timestamp_counting_record_producer_t::reset()
{
    first_time_ = 0;
    started_ = false;
    last_time_ = 0;
    step_ = 0.0;
    last_dispatched_ = 0;
}

std::uint64_t cycle_counting_record_producer_t::produce(const qerb_record_t* records, std::uint64_t count)
{
    const auto& consumers = this->consumers();
    for (std::uint64_t i = 0; i < count; ++i) {
        // Counting before dispatch gives the first instruction time 1, and other records share the
        // time of the instruction before them: instruction, other, instruction get 1, 1, 2.
        if (records[i].generic.type == QERB_REC_INSTRUCTION) {
            ++instruction_count_;
        }
        dispatch_record(consumers, instruction_count_, records[i]);
    }
    end_of_batch();
    return count;
}

void cycle_counting_record_producer_t::flush(const qerb_record_t* records, std::uint64_t count)
{
    // The records are dispatched as new ones, so those already taken by produce must not be passed
    // again.
    produce(records, count);
}

time_range_t cycle_counting_record_producer_t::time_range() const
{
    return {0, instruction_count_};
}

void cycle_counting_record_producer_t::reset()
{
    instruction_count_ = 0;
}

} // namespace vantor::qerb::analysis
