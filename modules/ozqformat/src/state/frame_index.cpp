/*
 * Indexes where frames, records and auxiliary data lie in a capture, with separate lists for each
 * VM and, except for frames, each device. Contiguous records of one frame are merged into runs,
 * limited in record count and time span, to keep the index small. Apart from the plain aux ranges,
 * an addition is compared with just the newest entry of its list, so calls must follow the order
 * of the data. The first addition for a VM or device creates its list.
 */
#include "ozqformat/state/frame_index.hpp"

#include <ostream>
#include <stdexcept>

#include "core/assertion_failure.hpp"

namespace vantor::ozqformat::state {

using capture::clock_source_t;

std::ostream& operator<<(std::ostream& out, const frame_address_t& address)
{
    return out << "{ file=" << address.file_index << ", offset=" << address.frame_offset
               << ", length=" << address.frame_length << " }";
}

// On a tie the first argument is returned; the callers here pass the stored timestamp first, so
// that one stays.
timestamp_tuple_t lower_timestamp(const timestamp_tuple_t& a, const timestamp_tuple_t& b)
{
    return capture::compare(b, a) < 0 ? b : a;
}

timestamp_tuple_t higher_timestamp(const timestamp_tuple_t& a, const timestamp_tuple_t& b)
{
    return capture::compare(b, a) > 0 ? b : a;
}

// A frame can be added again from a later offset, which splits it. For a frame of length 1000
// added from 0 and then from 400, the first entry is cut to end at 400 and the second runs from
// 400 to 1000. Repeating the same offset adds no entry and can only lower the timestamp.
void frame_index_t::add_frame(const frame_address_t& frame_address, vm_uid_t vm_uid, std::int32_t device,
                              std::uint64_t from_offset, const timestamp_tuple_t& timestamp)
{
    std::vector<frame_entry_t>& entries = frame_entries[vm_uid];
    if (!entries.empty() && entries.back().frame_address == frame_address) {
        frame_entry_t& last = entries.back();
        if (last.from_offset == from_offset) {
            last.timestamp = lower_timestamp(last.timestamp, timestamp);
            return;
        }
        last.end_offset = from_offset;
    }
    entries.push_back({frame_address, timestamp, from_offset, frame_address.frame_length, device});
}

// Tells whether a run may take one more record, given the time bounds it would then have. A run
// already holding max_records_per_run is full, and the span must stay strictly below
// max_record_run_span_ns.
bool can_extend_entry(const record_entry_t& entry, const timestamp_tuple_t& earliest, const timestamp_tuple_t& latest)
{
    if (entry.record_count >= max_records_per_run) {
        return false;
    }
    // Without a clock source there is no span to measure, so the record count alone limits the
    // run.
    if (earliest.clock_source == clock_source_t::none || latest.clock_source == clock_source_t::none) {
        return true;
    }
    VANTOR_ASSERT(earliest.clock_source == latest.clock_source);
    std::uint64_t span = 0;
    if (earliest.clock_source == clock_source_t::delta) {
        // Delta values may be negative numbers held as unsigned ones. With -5 as the earliest and
        // 10 as the latest, the wrapping subtraction still gives 15, whereas a plain unsigned
        // comparison would put them in the wrong order.
        const auto delta = static_cast<std::int64_t>(latest.value - earliest.value);
        VANTOR_ASSERT(delta >= 0);
        span = static_cast<std::uint64_t>(delta);
    } else {
        VANTOR_ASSERT_MSG(latest.value >= earliest.value, "latest.timestamp >= earliest.timestamp");
        span = latest.value - earliest.value;
    }
    return span < max_record_run_span_ns;
}

// Adds the record to the newest run of its VM and device, or starts a new run when the frame
// changes, a gap appears or the run is full.
void frame_index_t::add_record(const frame_address_t& frame_address, const record_address_t& record_address,
                               vm_uid_t vm_uid, const timestamp_tuple_t& timestamp, std::uint32_t device)
{
    std::deque<record_entry_t>& runs = record_entries[vm_uid][device];
    const auto start_run = [&] {
        runs.push_back({frame_address, timestamp, timestamp, record_address.record_offset_in_frame,
                        record_address.record_length, 1});
    };
    if (runs.empty() || runs.back().frame_address != frame_address) {
        start_run();
        return;
    }
    record_entry_t& last = runs.back();
    const std::uint64_t last_end = last.records_offset_in_frame + last.records_length;
    const std::uint64_t new_end = record_address.record_offset_in_frame + record_address.record_length;
    // A record ending where the run ends is already covered, as when one record is reported twice.
    // It widens the time bounds but leaves count and length alone.
    if (last_end == new_end) {
        last.earliest = lower_timestamp(last.earliest, timestamp);
        last.latest = higher_timestamp(last.latest, timestamp);
        return;
    }
    VANTOR_ASSERT_MSG(last_end <= record_address.record_offset_in_frame,
                      "(last_entry.frame_address != frame_address) || ((last_entry.records_offset_in_frame + "
                      "last_entry.records_length) <= record_address.record_offset_in_frame) || "
                      "((last_entry.records_offset_in_frame + last_entry.records_length) == "
                      "(record_address.record_offset_in_frame + record_address.record_length))");
    // A run must have no holes: after one covering 100 to 160, a record at 168 starts another.
    if (last_end < record_address.record_offset_in_frame) {
        start_run();
        return;
    }
    // The new bounds are worked out aside, so that a refused extension leaves the old run
    // unchanged.
    const timestamp_tuple_t earliest = lower_timestamp(last.earliest, timestamp);
    const timestamp_tuple_t latest = higher_timestamp(last.latest, timestamp);
    if (!can_extend_entry(last, earliest, latest)) {
        start_run();
        return;
    }
    last.earliest = earliest;
    last.latest = latest;
    ++last.record_count;
    // With a run at 100 and a record of 20 bytes at 160, new_end is 180 and the length becomes 80.
    last.records_length = new_end - last.records_offset_in_frame;
}

void frame_index_t::add_aux_chunk(vm_uid_t vm_uid, std::uint32_t device, const frame_address_t& frame_address,
                                  std::uint64_t payload_position, std::uint64_t bytes_left, std::uint64_t aux_offset,
                                  std::uint64_t aux_length)
{
    // The first test keeps the subtraction from wrapping, and subtracting avoids a sum that could
    // overflow. In a frame of length 100 with payload at 40, 60 bytes fit and 61 throw; a position
    // equal to the length throws even for zero bytes.
    if (payload_position >= frame_address.frame_length || bytes_left > frame_address.frame_length - payload_position) {
        throw std::invalid_argument("Invalid sub-frame address");
    }
    std::vector<aux_chunk_entry_t>& chunks = spe_aux_chunks[vm_uid][device];
    if (!chunks.empty()) {
        const aux_chunk_entry_t& last = chunks.back();
        // The sum can exceed 64 bits for offsets read from the capture.
        VANTOR_ASSERT_MSG(aux_offset >= last.aux_offset && aux_offset - last.aux_offset >= last.aux_length,
                          "(last_entry.aux_offset + last_entry.aux_length) <= aux_offset");
    }
    // Stored relative to the file, not the frame: a payload at 40 in a frame at 5000 gives 5040.
    chunks.push_back(
        {frame_address.file_index, frame_address.frame_offset + payload_position, bytes_left, aux_offset, aux_length});
}

// Records the end position that the aux data has reached at a given time. Positions may not go
// backwards, and each new position needs a strictly later timestamp.
void frame_index_t::add_aux_marker(vm_uid_t vm_uid, std::uint32_t device, const timestamp_tuple_t& timestamp,
                                   std::uint64_t aux_offset, std::uint64_t aux_size, std::uint64_t flags)
{
    // Only the low four flag bits of a repeated position are kept.
    constexpr std::uint64_t kept_flag_bits = 0xF;
    std::vector<aux_marker_entry_t>& markers = aux_markers[vm_uid][device];
    const std::uint64_t aux_pos = aux_offset + aux_size;
    if (markers.empty()) {
        markers.push_back({timestamp, aux_pos, flags});
        return;
    }
    aux_marker_entry_t& last = markers.back();
    if (last.aux_offset < aux_pos) {
        VANTOR_ASSERT_MSG(capture::compare(last.timestamp, timestamp) < 0, "last.timestamp < timestamp");
        markers.push_back({timestamp, aux_pos, flags});
        return;
    }
    VANTOR_ASSERT(last.aux_offset == aux_pos);
    VANTOR_ASSERT_MSG(capture::compare(last.timestamp, timestamp) <= 0, "last.timestamp <= timestamp");
    // The entry keeps its first timestamp. Old flags are masked but new ones enter whole, so 0x12
    // followed by 0x1 gives 0x3.
    last.aux_flags = (last.aux_flags & kept_flag_bits) | flags;
}

void frame_index_t::add_aux_range(vm_uid_t vm_uid, std::uint32_t device, std::uint64_t aux_offset,
                                  std::uint64_t aux_size)
{
    // Appended as given, with no merging and no check against earlier ranges.
    aux_ranges[vm_uid][device].push_back({aux_offset, aux_size});
}

} // namespace vantor::ozqformat::state
