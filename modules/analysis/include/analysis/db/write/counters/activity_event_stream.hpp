#pragma once

// The activity event stream of one activity counter: which activity each
// device (and thread) switched to, and when. Activity records are tagged:
// 0 a switch, 1 a stop.

#include "core/assertion_failure.hpp"
#include "core/types/ids.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <variant>

namespace vantor::analysis::db::write {

struct activity_switch_record_t {
    std::uint32_t activity = 0;
    device_no_t device_no = 0;
    unique_thread_id_t thread = unique_thread_id_t::system_wide;
    std::uint32_t argument = 0;

    auto fields() const { return std::tie(activity, device_no, thread, argument); }
    auto fields() { return std::tie(activity, device_no, thread, argument); }
    friend constexpr bool operator==(const activity_switch_record_t&, const activity_switch_record_t&) = default;
};

struct activity_stop_record_t {
    std::uint32_t activity = 0;
    device_no_t device_no = 0;
    unique_thread_id_t thread = unique_thread_id_t::system_wide;

    auto fields() const { return std::tie(activity, device_no, thread); }
    auto fields() { return std::tie(activity, device_no, thread); }
    friend constexpr bool operator==(const activity_stop_record_t&, const activity_stop_record_t&) = default;
};

// The tag byte is the alternative's index. Largest sizes: 26 and 21 bytes.
using activity_record_t = std::variant<activity_switch_record_t, activity_stop_record_t>;

template <class stream_t>
class activity_event_stream_t {
public:
    activity_event_stream_t(std::unique_ptr<stream_t> stream, std::uint64_t activity_count, std::uint64_t core_count)
        : stream_(std::move(stream)), activity_count_(activity_count), core_count_(core_count),
          max_device_no_(core_count == 0 ? 0 : static_cast<device_no_t>(core_count - 1))
    {}

    // An activity switch. A value past the last activity selects the last.
    void write_activity_switch(std::int64_t timestamp, std::uint32_t value, std::optional<device_no_t> device,
                               std::optional<unique_thread_id_t> thread, std::uint32_t argument)
    {
        const device_no_t dev_no = (core_count_ == 1 || !device) ? 0 : *device;
        VANTOR_ASSERT_MSG((core_count_ == 0) || (dev_no < core_count_),
                          "(core_count == 0) || (dev_no < device_no_t(core_count))");
        raise_max_device_no(dev_no);
        const auto record = activity_switch_record_t{activity_index(value), dev_no,
                                                     thread.value_or(unique_thread_id_t::system_wide), argument};
        stream_->write_record(timestamp, next_sequence(), activity_record_t(record));
    }

    // An activity stop, for owners that stop activities themselves; they
    // choose the fields, sharing this stream's sequence.
    void write_activity_stop(std::int64_t timestamp, std::uint32_t activity, device_no_t device_no,
                             unique_thread_id_t thread)
    {
        stream_->write_record(timestamp, next_sequence(),
                              activity_record_t(activity_stop_record_t{activity, device_no, thread}));
    }

    // 0 without activities, else the value capped at the last activity.
    std::uint32_t activity_index(std::uint32_t value) const noexcept
    {
        return activity_count_ == 0 ? 0
                                    : static_cast<std::uint32_t>(std::min<std::uint64_t>(activity_count_ - 1, value));
    }

    void raise_max_device_no(device_no_t device_no) noexcept { max_device_no_ = std::max(max_device_no_, device_no); }

    std::uint64_t activity_count() const noexcept { return activity_count_; }
    std::uint64_t core_count() const noexcept { return core_count_; }
    device_no_t max_device_no() const noexcept { return max_device_no_; }
    stream_t& stream() noexcept { return *stream_; }

private:
    std::uint64_t next_sequence() noexcept { return sequence_++; }

    std::unique_ptr<stream_t> stream_;
    std::uint64_t sequence_ = 0;
    std::uint64_t activity_count_;
    std::uint64_t core_count_;
    device_no_t max_device_no_;
};

} // namespace vantor::analysis::db::write
