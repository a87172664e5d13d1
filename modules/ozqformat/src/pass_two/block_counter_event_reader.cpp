/*
 * Rebuilds counter events from a stream of key and value pairs. Time, thread and CPU keys only
 * update state that stays in force for later pairs, and any other key becomes a static counter
 * event stamped with it, so pairs have to be consumed in stream order.
 */
#include "ozqformat/pass_two/block_counter_event_reader.hpp"

#include "ozqformat/pass_two/vm_sorted_event_consumer.hpp"

namespace vantor::ozqformat::pass_two {

void block_counter_event_reader_t::consume(std::int32_t key, std::int64_t value)
{
    switch (key) {
    case key_delta_time:
        timestamp_ = {capture::clock_source_t::delta, static_cast<std::uint64_t>(value)};
        return;
    case key_daemon_time:
        timestamp_ = {capture::clock_source_t::daemon, static_cast<std::uint64_t>(value)};
        return;
    case key_thread:
        // Here -1 also withholds the CPU, whereas a plain 0 lets counters fall back to cpu_.
        no_attribution_ = value == -1;
        thread_ = value == -1 ? 0 : static_cast<std::uint32_t>(value);
        return;
    case key_cpu:
        cpu_ = static_cast<std::uint32_t>(value);
        return;
    default:
        break;
    }
    events::counter_event_t event;
    event.key = key;
    event.key_kind = events::counter_key_kind_t::static_counter;
    event.value = value;
    if (thread_ != 0) {
        event.task = task_id_t{std::nullopt, thread_};
    } else if (!no_attribution_) {
        event.device_no = cpu_;
    }
    enqueuer_->enqueue(timestamp_, std::move(event));
}

} // namespace vantor::ozqformat::pass_two
