/*
 * Packs and unpacks SPE samples in two forms: the bare sample, and a report record that puts the
 * cpu, symbol and address fields in front of the same sample. The report functions hand the tail
 * to the sample functions, so a change to the sample layout changes both forms. Writer and reader
 * must agree on order and types, as the bytes carry no field names.
 */
#include "analysis/db/codec/spe_sample_payload.hpp"

#include "core/assertion_failure.hpp"
#include "core/codec/packed_int.hpp"
#include "db/codec/codec.hpp"

namespace vantor::codec {
namespace {

// Each counter entry takes at least its index byte and a one-byte value.
constexpr std::size_t min_counter_entry_size = 2;

} // namespace

// Writes the counters behind their count, then the fixed fields, and last the time behind a byte
// that says whether it follows.
std::span<std::uint8_t> pack_spe_sample_record(std::span<std::uint8_t> out, const spe_sample_payload_t& payload,
                                               std::optional<std::int64_t> time_since_last_sample)
{
    using namespace ::vantor::db::codec;
    out = write_packed_int(out, static_cast<std::uint64_t>(payload.counters.size()));
    for (const auto& [index, value] : payload.counters) {
        out = write_raw_byte(out, index);
        out = write_packed_int(out, value);
    }
    out = write_packed_int(out, payload.events);
    out = write_packed_int(out, payload.data_source);
    out = write_raw_byte(out, payload.operation_type.klass);
    out = write_raw_byte(out, payload.operation_type.subclass);
    out = write_raw_byte(out, payload.present_fields);
    // The extra byte keeps a known time of 0 apart from an unknown time, for which nothing more is
    // written.
    out = write_raw_byte(out, time_since_last_sample.has_value() ? 1 : 0);
    if (time_since_last_sample) {
        out = write_packed_int(out, *time_since_last_sample);
    }
    return out;
}

// Replaces the contents of sample and returns the bytes after the record. Counters are cleared and
// an unknown time is reset, so a reused sample keeps nothing from the record before.
std::span<const std::uint8_t> unpack_spe_sample_record(std::span<const std::uint8_t> in, unpacked_spe_sample_t& sample)
{
    using namespace ::vantor::db::codec;
    spe_sample_payload_t& payload = sample.payload;
    std::uint64_t count = 0;
    in = read_field(in, count);
    // The count comes from the file: it sizes nothing beyond the bytes left.
    if (count > in.size() / min_counter_entry_size) {
        // With 7 bytes left, at most 3 counters can follow, so a count of 4 fails here before the
        // reserve.
        VANTOR_FAIL("failed to unpack value; chunk too short");
    }
    payload.counters.clear();
    payload.counters.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint8_t index = 0;
        std::uint16_t value = 0;
        in = read_packed_fields(in, index, value);
        // Written in ascending order: the hint makes each insert O(1).
        const std::size_t before = payload.counters.size();
        payload.counters.emplace_hint(payload.counters.end(), index, value);
        // The hinted insert does not report whether it added an entry, so the size is compared
        // instead. A repeated index leaves the size as it was and fails the assertion.
        const bool inserted = payload.counters.size() != before;
        VANTOR_ASSERT(inserted);
    }
    in = read_packed_fields(in, payload.events, payload.data_source, payload.operation_type.klass,
                            payload.operation_type.subclass, payload.present_fields);
    std::uint8_t time_known = 0;
    in = read_field(in, time_known);
    if (time_known != 0) {
        std::int64_t time = 0;
        in = read_field(in, time);
        sample.time_since_last_sample = time;
    } else {
        sample.time_since_last_sample.reset();
    }
    return in;
}

// The symbol uid and address are packed as signed values, so a uid of 2^64 - 1 is stored as -1.
std::span<std::uint8_t> pack_spe_report_record(std::span<std::uint8_t> out, const spe_report_record_t& record)
{
    out = ::vantor::db::codec::write_packed_fields(out, record.cpu, static_cast<std::int64_t>(record.symbol_uid),
                                                   static_cast<std::int64_t>(record.address), record.address_top_byte,
                                                   record.resolution_flag);
    return pack_spe_sample_record(out, record.sample.payload, record.sample.time_since_last_sample);
}

std::span<const std::uint8_t> unpack_spe_report_record(std::span<const std::uint8_t> in, spe_report_record_t& record)
{
    // Signed temporaries match the packed form; the casts below bring back the same 64 bits, so -1
    // becomes 2^64 - 1 again.
    std::int64_t symbol_uid = 0;
    std::int64_t address = 0;
    in = ::vantor::db::codec::read_packed_fields(in, record.cpu, symbol_uid, address, record.address_top_byte,
                                                 record.resolution_flag);
    record.symbol_uid = static_cast<std::uint64_t>(symbol_uid);
    record.address = static_cast<std::uint64_t>(address);
    // The sample starts right after the resolution flag, so in must have moved past all five
    // leading fields by now.
    return unpack_spe_sample_record(in, record.sample);
}

} // namespace vantor::codec
