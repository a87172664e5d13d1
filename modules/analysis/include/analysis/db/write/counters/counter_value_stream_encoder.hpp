#pragma once

// The counter value record that every counter consumer writes: (device
// number, thread, duration, value) as four packed integers, indexed by
// (start timestamp, sequence).

#include "core/types/ids.hpp"

#include <cstdint>
#include <tuple>

namespace vantor::analysis::db::write {

struct counter_value_record_t {
    device_no_t device_no = 0;
    // All ones: the value belongs to no thread.
    unique_thread_id_t thread = unique_thread_id_t::system_wide;
    // In timestamp units; 0 for a value that belongs to an instant.
    std::int64_t duration = 0;
    std::int64_t value = 0;

    auto fields() const { return std::tie(device_no, thread, duration, value); }
    auto fields() { return std::tie(device_no, thread, duration, value); }

    friend constexpr bool operator==(const counter_value_record_t&, const counter_value_record_t&) = default;
};

// The largest encoded record: 5 + 10 + 10 + 10 bytes.
inline constexpr std::size_t counter_value_record_max_size = 35;

// Writes counter value records into a stream that the consumer owns. The
// stream reserves the record's largest size, encodes in place, commits what
// was used and adds the L1 entry; records may arrive out of key order.
template <class stream_t>
class counter_value_stream_encoder_t {
public:
    explicit counter_value_stream_encoder_t(stream_t& stream) noexcept : stream_(&stream) {}

    void write_counter_value(std::int64_t start, std::uint64_t sequence, device_no_t device_no,
                             unique_thread_id_t thread, std::int64_t duration, std::int64_t value)
    {
        stream_->write_record(start, sequence, counter_value_record_t{device_no, thread, duration, value});
    }

private:
    stream_t* stream_;
};

} // namespace vantor::analysis::db::write
