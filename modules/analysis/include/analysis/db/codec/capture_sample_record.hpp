#pragma once

// One sample of a thread's backtrace stream in the capture database (root
// key 5, VM directory, one stream per utid), with its encoder and its
// reader. Addresses are already resolved: an offset in the executable they
// fall in, or the bare address.
//
//   cpu, classification, switch state        packed 32-bit each
//   register abi                             packed 64-bit
//   register count n                         packed 64-bit
//   n × (number, value, executable path id)  packed 64-bit each
//   host is 64-bit                           raw byte
//   frame count m                            packed 64-bit
//   m × (address, executable path id)        packed 64-bit each
//   counter value count k                    packed 64-bit
//   k × (key, value)                         packed: the 32-bit key signed, the value 64-bit
//   elapsed time                             packed signed 64-bit: 0, or the ns off the CPU
//
// An executable path id of -1 means none.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantor::codec {

struct capture_sample_register_t {
    std::uint64_t number = 0;
    std::uint64_t value = 0;
    std::int64_t executable_path_id = -1;

    friend constexpr bool operator==(const capture_sample_register_t&, const capture_sample_register_t&) = default;
};

struct capture_sample_frame_t {
    std::uint64_t address = 0;
    std::int64_t executable_path_id = -1;

    friend constexpr bool operator==(const capture_sample_frame_t&, const capture_sample_frame_t&) = default;
};

struct capture_sample_counter_value_t {
    std::uint32_t key = 0;
    std::uint64_t value = 0;

    friend constexpr bool operator==(const capture_sample_counter_value_t&,
                                     const capture_sample_counter_value_t&) = default;
};

// A record to write; the lists are views.
struct capture_sample_view_t {
    std::uint32_t cpu = 0;
    std::uint32_t classification = 0;
    std::uint32_t switch_state = 0;
    std::uint64_t abi = 0;
    std::span<const capture_sample_register_t> registers;
    bool host_is_64_bit = false;
    std::span<const capture_sample_frame_t> frames;
    std::span<const capture_sample_counter_value_t> counter_values;
    std::int64_t elapsed_time = 0;
};

// A record read back.
struct capture_sample_record_t {
    std::uint32_t cpu = 0;
    std::uint32_t classification = 0;
    std::uint32_t switch_state = 0;
    std::uint64_t abi = 0;
    std::vector<capture_sample_register_t> registers;
    bool host_is_64_bit = false;
    std::vector<capture_sample_frame_t> frames;
    std::vector<capture_sample_counter_value_t> counter_values;
    std::int64_t elapsed_time = 0;

    friend bool operator==(const capture_sample_record_t&, const capture_sample_record_t&) = default;
};

// What a writer reserves: every field at its widest.
constexpr std::size_t capture_sample_record_bound(std::size_t registers, std::size_t frames,
                                                  std::size_t counter_values) noexcept
{
    return 36 + 30 * registers + 10 + 20 * frames + 20 + 15 * counter_values;
}

// Writes the record at the front of out and returns the rest; a span too
// short fails "unexpected short write".
std::span<std::uint8_t> pack_capture_sample_record(std::span<std::uint8_t> out, const capture_sample_view_t& record);

// Appends one record to a stream writer: reserves the bound, commits only
// what was written and indexes the record under (timestamp, sequence).
template <class stream_writer_t>
void write_capture_sample_record(stream_writer_t& stream, std::int64_t timestamp, std::uint64_t sequence,
                                 const capture_sample_view_t& record)
{
    const std::span<std::uint8_t> space = stream.allocate(
        capture_sample_record_bound(record.registers.size(), record.frames.size(), record.counter_values.size()));
    const std::span<std::uint8_t> rest = pack_capture_sample_record(space, record);
    stream.add_l1_entry(timestamp, sequence, stream.commit(rest.size()));
}

// Reads a record from the front of in and returns the rest. Values that run
// out of bytes, and counts larger than the bytes left can hold, fail
// "failed to unpack value; chunk too short" before anything is reserved.
std::span<const std::uint8_t> read_capture_sample_record(std::span<const std::uint8_t> in,
                                                         capture_sample_record_t& record);

} // namespace vantor::codec
