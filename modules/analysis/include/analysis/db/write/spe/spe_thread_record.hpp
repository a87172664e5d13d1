#pragma once

// One record of a thread's SPE stream in the capture database (root key
// 13, VM directory, one stream per utid): where the sample's pc lies, then
// the SPE sample payload. There is no tag byte.
//
//   cpu                      packed 32-bit
//   location                 packed signed 64-bit: offset in the mapped file,
//                            or the bare 56-bit address
//   executable path id       packed signed 64-bit, -1 for none
//   pc attribute byte        raw byte: bits 56-63 of the pc
//   payload                  the SPE sample payload

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "analysis/db/codec/spe_sample_payload.hpp"

namespace vantor::analysis::db::write {

struct spe_thread_record_header_t {
    std::uint32_t cpu = 0;
    std::int64_t location = 0;
    std::int64_t executable_path_id = -1;
    std::uint8_t pc_attribute = 0;

    friend constexpr bool operator==(const spe_thread_record_header_t&, const spe_thread_record_header_t&) = default;
};

// What a writer reserves for a record: the payload's bound plus the header
// and the delta as the stored format fixes them.
constexpr std::size_t spe_thread_record_bound(std::size_t counter_count, bool has_delta) noexcept
{
    return 28 + 6 * counter_count + (has_delta ? 37 : 27);
}

// Writes the record at the front of out and returns the rest; a span too
// short fails "unexpected short write".
std::span<std::uint8_t> pack_spe_thread_record(std::span<std::uint8_t> out, const spe_thread_record_header_t& header,
                                               const codec::spe_sample_payload_t& payload,
                                               std::optional<std::int64_t> delta);

// Appends one record to a stream writer (allocate, encode, commit, index):
// reserves the record's bound, commits only what was written and indexes
// the record under (timestamp, sequence).
template <class stream_writer_t>
void write_spe_thread_record(stream_writer_t& stream, std::int64_t timestamp, std::uint64_t sequence,
                             const spe_thread_record_header_t& header, const codec::spe_sample_payload_t& payload,
                             std::optional<std::int64_t> delta)
{
    const std::span<std::uint8_t> space =
        stream.allocate(spe_thread_record_bound(payload.counters.size(), delta.has_value()));
    const std::span<std::uint8_t> rest = pack_spe_thread_record(space, header, payload, delta);
    stream.add_l1_entry(timestamp, sequence, stream.commit(rest.size()));
}

struct spe_thread_record_t {
    spe_thread_record_header_t header;
    codec::unpacked_spe_sample_t sample;

    friend bool operator==(const spe_thread_record_t&, const spe_thread_record_t&) = default;
};

// Reads a record from the front of in and returns the rest; short or
// malformed bytes fail as the payload reader does.
std::span<const std::uint8_t> read_spe_thread_record(std::span<const std::uint8_t> in, spe_thread_record_t& record);

} // namespace vantor::analysis::db::write
