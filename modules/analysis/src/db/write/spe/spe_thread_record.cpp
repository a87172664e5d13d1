/*
 * Converts an SPE thread record to and from bytes, header fields first and the sample after them,
 * with the span returned by the first step passed on as the place where the second begins.
 */
#include "analysis/db/write/spe/spe_thread_record.hpp"

#include "db/codec/codec.hpp"

namespace vantor::analysis::db::write {

std::span<std::uint8_t> pack_spe_thread_record(std::span<std::uint8_t> out, const spe_thread_record_header_t& header,
                                               const codec::spe_sample_payload_t& payload,
                                               std::optional<std::int64_t> delta)
{
    out = ::vantor::db::codec::write_packed_fields(out, header.cpu, header.location, header.executable_path_id,
                                                   header.pc_attribute);
    return codec::pack_spe_sample_record(out, payload, delta);
}

std::span<const std::uint8_t> read_spe_thread_record(std::span<const std::uint8_t> in, spe_thread_record_t& record)
{
    // The fields must be listed in the same order as in pack_spe_thread_record.
    auto& h = record.header;
    in = ::vantor::db::codec::read_packed_fields(in, h.cpu, h.location, h.executable_path_id, h.pc_attribute);
    return codec::unpack_spe_sample_record(in, record.sample);
}

} // namespace vantor::analysis::db::write
