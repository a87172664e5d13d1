#pragma once

// Where every piece of data that pass two must decode lies in the data files,
// with the timestamps it carries. Pass one reads the files once, in file
// order, and cannot write events yet: a VM's events arrive spread over many
// frames and files and out of time order. The index keeps byte ranges exact,
// each entry's timestamps on one clock, and each list in the order the data
// was written, so that pass two can replay it by time.

#include <compare>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <map>
#include <vector>

#include "core/types/ids.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/state/external_channel_properties.hpp"

namespace vantor::ozqformat::state {

using capture::timestamp_tuple_t;

// One frame of a data file: the offset of its type byte (just after its
// length word) and its length, type byte included. Orders field by field.
struct frame_address_t {
    std::uint32_t file_index = 0;
    std::uint64_t frame_offset = 0;
    std::uint64_t frame_length = 0;

    friend auto operator<=>(const frame_address_t&, const frame_address_t&) = default;
};

std::ostream& operator<<(std::ostream& out, const frame_address_t& address);

// A sub-frame of a frame that is not perf data: bytes [from_offset,
// end_offset) counted from the type byte.
struct frame_entry_t {
    frame_address_t frame_address;
    timestamp_tuple_t timestamp; // the earliest of the sub-frame; none is earliest of all
    std::uint64_t from_offset = 0;
    std::uint64_t end_offset = 0; // the frame's length until a later sub-frame starts
    std::int32_t device = 0;

    friend bool operator==(const frame_entry_t&, const frame_entry_t&) = default;
};

// Where one perf record lies in its perf_data frame, in packed bytes.
struct record_address_t {
    std::uint64_t record_offset_in_frame = 0;
    std::uint64_t record_length = 0;
};

// A run of consecutive perf records of one frame and one device.
struct record_entry_t {
    frame_address_t frame_address;
    timestamp_tuple_t earliest; // none counts lowest
    timestamp_tuple_t latest;
    std::uint64_t records_offset_in_frame = 0;
    std::uint64_t records_length = 0;
    std::uint64_t record_count = 1;

    friend bool operator==(const record_entry_t&, const record_entry_t&) = default;
};

// The payload of one spe_aux frame.
struct aux_chunk_entry_t {
    std::uint32_t file_index = 0;
    std::uint64_t offset = 0; // of the payload in the file
    std::uint64_t length = 0; // from the payload to the end of the frame, at least aux_length
    std::uint64_t aux_offset = 0;
    std::uint64_t aux_length = 0; // the payload bytes that belong to the aux buffer

    friend bool operator==(const aux_chunk_entry_t&, const aux_chunk_entry_t&) = default;
};

// Up to where a CPU's aux buffer is complete, from PERF_RECORD_AUX records.
struct aux_marker_entry_t {
    timestamp_tuple_t timestamp;
    std::uint64_t aux_offset = 0; // the record's aux_offset + aux_size
    std::uint64_t aux_flags = 0;

    friend bool operator==(const aux_marker_entry_t&, const aux_marker_entry_t&) = default;
};

struct aux_range_entry_t {
    std::uint64_t aux_offset = 0;
    std::uint64_t aux_size = 0;

    friend bool operator==(const aux_range_entry_t&, const aux_range_entry_t&) = default;
};

template <typename entry_t>
using per_vm_t = std::map<vm_uid_t, entry_t>;
template <typename entry_t>
using per_vm_device_t = std::map<vm_uid_t, std::map<std::uint32_t, std::vector<entry_t>>>;

using frame_entries_t = per_vm_t<std::vector<frame_entry_t>>;
// A large capture indexes hundreds of thousands of runs per device: a deque
// takes them in blocks, where a vector would copy them all, into fresh
// pages, each time it grew.
using record_entries_t = std::map<vm_uid_t, std::map<std::uint32_t, std::deque<record_entry_t>>>;
using external_channel_table_t = std::map<external_channel_properties_t, std::vector<frame_address_t>>;
using aux_chunks_t = per_vm_device_t<aux_chunk_entry_t>;
using aux_markers_t = per_vm_device_t<aux_marker_entry_t>;
using aux_ranges_t = per_vm_device_t<aux_range_entry_t>;

// A run grows while it spans less than this and holds at most
// max_records_per_run records.
inline constexpr std::uint64_t max_record_run_span_ns = 1'000'000;
inline constexpr std::uint64_t max_records_per_run = 1001;

class frame_index_t {
public:
    frame_index_t() = default;
    frame_index_t(const frame_index_t&) = delete;
    frame_index_t& operator=(const frame_index_t&) = delete;

    // A sub-frame starting at from_offset; the same offset again lowers its
    // timestamp, a new offset ends the frame's previous sub-frame there.
    void add_frame(const frame_address_t& frame_address, vm_uid_t vm_uid, std::int32_t device,
                   std::uint64_t from_offset, const timestamp_tuple_t& timestamp);

    // One perf record; it joins the device's last run when it follows it
    // directly in the same frame and the run stays short.
    void add_record(const frame_address_t& frame_address, const record_address_t& record_address, vm_uid_t vm_uid,
                    const timestamp_tuple_t& timestamp, std::uint32_t device);

    // The payload of an spe_aux frame at payload_position of the frame body,
    // bytes_left bytes to the frame's end. Payloads outside the frame:
    // std::invalid_argument "Invalid sub-frame address".
    void add_aux_chunk(vm_uid_t vm_uid, std::uint32_t device, const frame_address_t& frame_address,
                       std::uint64_t payload_position, std::uint64_t bytes_left, std::uint64_t aux_offset,
                       std::uint64_t aux_length);

    void add_aux_marker(vm_uid_t vm_uid, std::uint32_t device, const timestamp_tuple_t& timestamp,
                        std::uint64_t aux_offset, std::uint64_t aux_size, std::uint64_t flags);
    void add_aux_range(vm_uid_t vm_uid, std::uint32_t device, std::uint64_t aux_offset, std::uint64_t aux_size);

    frame_entries_t frame_entries;
    record_entries_t record_entries;
    external_channel_table_t external_channels;
    aux_chunks_t spe_aux_chunks;
    aux_markers_t aux_markers;
    aux_ranges_t aux_ranges;
};

// Whether a run of entry's records may take a further record, given the
// candidate bounds: at most 1001 records spanning less than 1 ms.
bool can_extend_entry(const record_entry_t& entry, const timestamp_tuple_t& earliest, const timestamp_tuple_t& latest);

// The lower (none wins) and the higher of two timestamps of one clock; two
// different clocks raise std::invalid_argument.
timestamp_tuple_t lower_timestamp(const timestamp_tuple_t& a, const timestamp_tuple_t& b);
timestamp_tuple_t higher_timestamp(const timestamp_tuple_t& a, const timestamp_tuple_t& b);

} // namespace vantor::ozqformat::state
