#pragma once

// What pass one hands pass two to replay: byte ranges of the data files with
// their times in nanoseconds since the capture start, in the order pass two
// decodes them.

#include <cstdint>
#include <map>
#include <vector>

#include "core/types/ids.hpp"
#include "ozqformat/state/frame_index.hpp"

namespace vantor::ozqformat::pass_one {

enum class frame_reload_kind_t : std::uint8_t {
    // A (part of a) frame, decoded by its frame type from from_offset for
    // length bytes.
    frame_entry = 0,
    // A run of perf records, decoded as such; the address covers exactly the
    // run, and from_offset and length are 0.
    perf_record_run = 1,
};

struct frame_reload_item_t {
    state::frame_address_t frame_address;
    vm_uid_t vm_uid{};
    std::int64_t time = 0; // -1: no time, or before the capture start
    std::uint64_t from_offset = 0;
    std::uint64_t length = 0;
    std::uint32_t device = 0;
    frame_reload_kind_t kind = frame_reload_kind_t::frame_entry;

    friend bool operator==(const frame_reload_item_t&, const frame_reload_item_t&) = default;
};

// A PERF_RECORD_AUX position with its time mapped.
struct mapped_aux_marker_t {
    std::int64_t time = 0;
    std::uint64_t aux_offset = 0;
    std::uint64_t aux_flags = 0;

    friend bool operator==(const mapped_aux_marker_t&, const mapped_aux_marker_t&) = default;
};

using mapped_aux_markers_t = std::map<vm_uid_t, std::map<std::uint32_t, std::vector<mapped_aux_marker_t>>>;

} // namespace vantor::ozqformat::pass_one
