#pragma once

// An activity counter: each value selects the activity that its device (or
// thread) switches to.

#include "analysis/db/write/counters/activity_event_stream.hpp"
#include "analysis/db/write/counters/event_stream_consumer.hpp"

namespace vantor::analysis::db::write {

template <class stream_t>
class activity_counter_event_stream_consumer_t final : public counter_event_stream_consumer_t {
public:
    // The stream belongs to the container, which outlives its consumers.
    explicit activity_counter_event_stream_consumer_t(activity_event_stream_t<stream_t>& stream) noexcept
        : stream_(&stream)
    {}

    void on_thread_exit(std::int64_t, unique_thread_id_t) override {}
    void finish(std::int64_t) override {}

    void on_counter_value(std::int64_t timestamp, std::optional<device_no_t> device,
                          std::optional<unique_thread_id_t> thread, std::int64_t value) override
    {
        stream_->write_activity_switch(timestamp, static_cast<std::uint32_t>(value), device, thread, 0);
    }

    device_no_t max_device_no() const override { return stream_->max_device_no(); }

    activity_event_stream_t<stream_t>& activity_stream() const noexcept { return *stream_; }

private:
    activity_event_stream_t<stream_t>* stream_;
};

} // namespace vantor::analysis::db::write
