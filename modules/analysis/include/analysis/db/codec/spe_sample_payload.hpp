#pragma once

// The SPE sample payload: the SPE part of a sample as both the capture
// database's SPE streams and the SPE report database store it, with its
// encoder and its reader.
//
//   counter count n          packed
//   n × (index, value)       raw byte, packed 16-bit value (ascending index)
//   events                   packed 64-bit
//   data source              packed 16-bit
//   class, subclass          raw bytes
//   present fields           raw byte
//   time known               raw byte (a reader takes any non-zero as known)
//   time since last sample   packed signed 64-bit, only when known

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/container/flat_map.hpp>

namespace vantor::codec {

// Counter index to value, sorted by index: 0 total latency, 1 issue latency,
// 2 translation latency (the SPE counter packet indices).
using spe_counter_map_t = boost::container::flat_map<std::uint8_t, std::uint16_t>;

struct spe_operation_type_t {
    std::uint8_t klass = 0; // 0 other, 1 load/store/atomic, 2 branch
    std::uint8_t subclass = 0;

    friend constexpr bool operator==(const spe_operation_type_t&, const spe_operation_type_t&) = default;
};

// Bits of present_fields: which packets the sample carried. A field whose bit
// is clear holds 0 and is ignored by readers.
inline constexpr std::uint8_t spe_present_events = 1;
inline constexpr std::uint8_t spe_present_data_source = 2;
inline constexpr std::uint8_t spe_present_operation_type = 4;

struct spe_sample_payload_t {
    spe_counter_map_t counters;
    std::uint64_t events = 0;
    std::uint16_t data_source = 0;
    spe_operation_type_t operation_type;
    std::uint8_t present_fields = 0;

    friend bool operator==(const spe_sample_payload_t&, const spe_sample_payload_t&) = default;
};

// What a writer reserves for the payload: generous per field, as the stored
// formats fix it.
constexpr std::size_t spe_sample_payload_bound(std::size_t counter_count, bool has_time) noexcept
{
    return 28 + 6 * counter_count + 1 + (has_time ? 10 : 0);
}

// Writes the payload at the front of out and returns the rest; a span too
// short for a field fails "unexpected short write".
std::span<std::uint8_t> pack_spe_sample_record(std::span<std::uint8_t> out, const spe_sample_payload_t& payload,
                                               std::optional<std::int64_t> time_since_last_sample);

struct unpacked_spe_sample_t {
    spe_sample_payload_t payload;
    std::optional<std::int64_t> time_since_last_sample;

    friend bool operator==(const unpacked_spe_sample_t&, const unpacked_spe_sample_t&) = default;
};

// Reads a payload from the front of in into sample and returns the rest.
// Values that run out of bytes fail "failed to unpack value; chunk too
// short", as does a counter count larger than the bytes left can hold; a
// repeated counter index fails "inserted". Counter values keep their low 16
// bits.
std::span<const std::uint8_t> unpack_spe_sample_record(std::span<const std::uint8_t> in, unpacked_spe_sample_t& sample);

// One sample of a thread stream of the SPE report database: where the
// sample's address resolved to, then the payload copied from the capture.
//
//   cpu                      packed 32-bit
//   symbol uid               packed signed 64-bit, 0 when unresolved
//   address                  packed signed 64-bit: the offset in the resolved
//                            symbol, or the captured address
//   address top byte         raw byte
//   resolution flag          raw byte (kernel code)
//   payload                  the SPE sample payload
struct spe_report_record_t {
    std::uint32_t cpu = 0;
    std::uint64_t symbol_uid = 0;
    std::uint64_t address = 0;
    std::uint8_t address_top_byte = 0;
    std::uint8_t resolution_flag = 0;
    unpacked_spe_sample_t sample;

    friend bool operator==(const spe_report_record_t&, const spe_report_record_t&) = default;
};

// The room a report record is written into: fixed by the stored format, and
// larger than the widest encoding of every field.
constexpr std::size_t spe_report_record_reservation(std::size_t counter_count, bool has_time) noexcept
{
    return (counter_count == 0 ? 28 : 34 + 6 * (counter_count - 1)) + (has_time ? 38 : 28);
}

// Writes the record at the front of out and returns the rest; a span too
// short fails "unexpected short write".
std::span<std::uint8_t> pack_spe_report_record(std::span<std::uint8_t> out, const spe_report_record_t& record);

// Reads a record from the front of in and returns the rest; short or
// malformed bytes fail as the payload reader does.
std::span<const std::uint8_t> unpack_spe_report_record(std::span<const std::uint8_t> in, spe_report_record_t& record);

} // namespace vantor::codec
