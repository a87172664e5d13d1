/*
 * Packs a capture sample into bytes and reads it back. Registers, frames and counter values each
 * follow their own count, between the fixed fields at the start and the elapsed time at the end.
 * Nothing in the bytes names a field, so both functions must keep the same order and types.
 */
#include "analysis/db/codec/capture_sample_record.hpp"

#include "core/assertion_failure.hpp"
#include "db/codec/codec.hpp"

namespace vantor::codec {
namespace {

// The fewest bytes an element of each list takes: a one-byte packed integer
// per field.
constexpr std::size_t min_register_size = 3;
// An address and a path id.
constexpr std::size_t min_frame_size = 2;
// A key and a value.
constexpr std::size_t min_counter_value_size = 2;

// A count from the file sizes nothing beyond the bytes left.
std::size_t checked_count(std::uint64_t count, std::size_t bytes_left, std::size_t min_element_size)
{
    // Dividing the bytes left avoids the overflow that multiplying a huge count could cause. With
    // 10 bytes left and 3 per register, a count of 3 passes and 4 fails.
    if (count > bytes_left / min_element_size) {
        VANTOR_FAIL("failed to unpack value; chunk too short");
    }
    return static_cast<std::size_t>(count);
}

} // namespace

// Fills out from the front, each write handing back the room still left, and returns what remains
// after the last field.
std::span<std::uint8_t> pack_capture_sample_record(std::span<std::uint8_t> out, const capture_sample_view_t& record)
{
    using namespace ::vantor::db::codec;
    out = write_packed_fields(out, record.cpu, record.classification, record.switch_state, record.abi,
                              static_cast<std::uint64_t>(record.registers.size()));
    for (const capture_sample_register_t& r : record.registers) {
        out = write_packed_fields(out, r.number, r.value, r.executable_path_id);
    }
    // Lies between the registers and the frame count; the reader takes it together with that count
    // in one call.
    out = write_raw_byte(out, record.host_is_64_bit ? 1 : 0);
    out = write_packed_int(out, static_cast<std::uint64_t>(record.frames.size()));
    for (const capture_sample_frame_t& frame : record.frames) {
        out = write_packed_fields(out, frame.address, frame.executable_path_id);
    }
    out = write_packed_int(out, static_cast<std::uint64_t>(record.counter_values.size()));
    for (const capture_sample_counter_value_t& counter : record.counter_values) {
        // Keys are counter keys, signed on disk.
        out =
            write_packed_fields(out, static_cast<std::int32_t>(counter.key), static_cast<std::int64_t>(counter.value));
    }
    return write_packed_int(out, record.elapsed_time);
}

// Overwrites the record it is given and returns the bytes after it. The lists are cleared first,
// so a record can be reused from call to call without keeping old elements.
std::span<const std::uint8_t> read_capture_sample_record(std::span<const std::uint8_t> in,
                                                         capture_sample_record_t& record)
{
    using namespace ::vantor::db::codec;
    // Holds the count of each list in turn, so a loop must be finished before the next count is
    // read.
    std::uint64_t count = 0;
    in = read_packed_fields(in, record.cpu, record.classification, record.switch_state, record.abi, count);
    record.registers.clear();
    record.registers.reserve(checked_count(count, in.size(), min_register_size));
    for (std::uint64_t i = 0; i < count; ++i) {
        capture_sample_register_t& r = record.registers.emplace_back();
        in = read_packed_fields(in, r.number, r.value, r.executable_path_id);
    }
    std::uint8_t host_is_64_bit = 0;
    in = read_packed_fields(in, host_is_64_bit, count);
    record.host_is_64_bit = host_is_64_bit != 0;
    record.frames.clear();
    record.frames.reserve(checked_count(count, in.size(), min_frame_size));
    for (std::uint64_t i = 0; i < count; ++i) {
        capture_sample_frame_t& frame = record.frames.emplace_back();
        in = read_packed_fields(in, frame.address, frame.executable_path_id);
    }
    in = read_field(in, count);
    record.counter_values.clear();
    record.counter_values.reserve(checked_count(count, in.size(), min_counter_value_size));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::int32_t key = 0;
        std::int64_t value = 0;
        in = read_packed_fields(in, key, value);
        // The casts undo the signed form used for packing: a key of 0xFFFFFFFF is stored as -1 and
        // comes back unchanged.
        record.counter_values.push_back({static_cast<std::uint32_t>(key), static_cast<std::uint64_t>(value)});
    }
    return read_field(in, record.elapsed_time);
}

} // namespace vantor::codec
