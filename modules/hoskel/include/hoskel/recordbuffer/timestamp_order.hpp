#pragma once

// Records in the agent's store need not be in time order. Before any record
// is decoded, the store is walked once and every record's place, length and
// timestamp go into an index sorted by (timestamp, offset).

#include <cstdint>
#include <vector>

#include "hoskel/capture/stop_request.hpp"
#include "core/warning_tracker.hpp"
#include "hoskel/recordbuffer/record_buffer.hpp"

namespace vantor::hoskel::recordbuffer {

struct timestamp_index_entry_t {
    // The buffer's logical offset of the record body, after its length word.
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // With use_last_timestamp resolved.
    std::uint64_t timestamp = 0;

    friend bool operator==(const timestamp_index_entry_t&, const timestamp_index_entry_t&) = default;
};
static_assert(sizeof(timestamp_index_entry_t) == 24);

struct timestamp_order_t {
    std::vector<timestamp_index_entry_t> index;
    // What inserting the records one by one into the sorted index costs:
    // for every record that is not appended, one plus the number of entries
    // it goes in front of.
    std::uint64_t disorder = 0;
};

// The index and its disorder count, reading the buffer from where it stands.
// Stops with an empty result when `cancel` is seen before an item. A
// disorder above ten times the number of entries adds the warning "Highly
// unordered timestamps detected"; the index is sorted all the same. Takes
// O(n log n) whatever the disorder, O(n) for a store in order.
timestamp_order_t order_by_timestamp(const capture::stop_request_t& cancel, record_buffer_t& record_buffer,
                                     warning_tracker_t& warnings);

// The index alone, as the capture walk uses it.
std::vector<timestamp_index_entry_t> build_timestamp_order(const capture::stop_request_t& cancel,
                                                           record_buffer_t& record_buffer, warning_tracker_t& warnings);

} // namespace vantor::hoskel::recordbuffer
