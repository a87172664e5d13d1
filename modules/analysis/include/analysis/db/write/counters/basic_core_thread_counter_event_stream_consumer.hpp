#pragma once

// A counter counted per device (a core, a GPU, a video engine), optionally
// per thread, whose values are written as they come: deltas over the time
// since the device's previous value, or levels at an instant.

#include "analysis/db/write/counters/counter_arithmetic.hpp"
#include "analysis/db/write/counters/counter_value_stream_encoder.hpp"
#include "analysis/db/write/counters/event_stream_consumer.hpp"
#include "analysis/db/write/counters/thread_exit_watchers.hpp"
#include "analysis/db/write/counters/zero_marks.hpp"

#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace vantor::analysis::db::write {

template <class stream_t>
class basic_core_thread_counter_event_stream_consumer_t final : public counter_event_stream_consumer_t {
public:
    // core_count 0: any device number. per_thread: keep each value's thread.
    // delta: values count the time since the device's previous value.
    // The consumer files itself with the watchers: the exits of the threads
    // it keeps marks of reach it.
    basic_core_thread_counter_event_stream_consumer_t(std::unique_ptr<stream_t> stream, std::uint32_t core_count,
                                                      bool per_thread, bool delta, thread_exit_watchers_t& watchers)
        : stream_(std::move(stream)), encoder_(*stream_), watch_(watchers.add(*this)), core_count_(core_count),
          max_device_no_(core_count == 0 ? 0 : core_count - 1), per_thread_(per_thread), delta_(delta)
    {}

    void on_thread_exit(std::int64_t, unique_thread_id_t thread) override
    {
        for (auto& [device, marks] : zero_marks_) {
            marks.forget(thread);
        }
    }

    void finish(std::int64_t) override {}

    void on_counter_value(std::int64_t timestamp, std::optional<device_no_t> device,
                          std::optional<unique_thread_id_t> thread, std::int64_t value) override
    {
        VANTOR_ASSERT_MSG((core_count_ == 1) || device.has_value(), "(core_count == 1) || !!raw_device_no");
        const device_no_t device_no = device.value_or(0);
        // core_count - 1 wraps for a count of 0, which so accepts any device.
        VANTOR_ASSERT_MSG(!device || device_no <= core_count_ - 1,
                          "(core_count == 0) || (device_no < device_no_t(core_count))");
        max_device_no_ = std::max(max_device_no_, device_no);
        const auto thread_key = (per_thread_ && thread) ? *thread : unique_thread_id_t::system_wide;

        auto& last = last_timestamps_.try_emplace(device_no, 0).first->second;
        const bool write = delta_ ? value != 0 : zero_marks_.try_emplace(device_no, watch_).first->second.let_through(thread_key, value);
        if (write) {
            auto start = timestamp;
            std::int64_t duration = 0;
            if (delta_) {
                if (timestamp == -1 && last != -1) {
                    start = -1;
                } else {
                    start = last;
                    duration = wrapping_sub(timestamp, last);
                }
            }
            encoder_.write_counter_value(start, sequence_++, device_no, thread_key, duration, value);
        }
        last = timestamp;
    }

    device_no_t max_device_no() const override { return max_device_no_; }

    std::uint32_t core_count() const noexcept { return core_count_; }
    bool per_thread() const noexcept { return per_thread_; }
    bool delta() const noexcept { return delta_; }

private:
    std::unique_ptr<stream_t> stream_;
    counter_value_stream_encoder_t<stream_t> encoder_;
    std::uint64_t sequence_ = 0;
    thread_exit_watch_t watch_;
    input_map_t<device_no_t, zero_marks_t> zero_marks_;
    input_map_t<device_no_t, std::int64_t> last_timestamps_;
    std::uint32_t core_count_;
    device_no_t max_device_no_;
    bool per_thread_;
    bool delta_;
};

} // namespace vantor::analysis::db::write
