// SPE samples on their way into and out of the databases. The input is read
// three ways: as the aux bytes of one range (split in two spans where its
// first byte says), decoded into records that are stored as capture records
// and as report records and must read back unchanged; as a run of stored
// capture records; and as a run of stored report records, the loader's
// input. Only the failures the decoders document may leave; anything else,
// a record that does not survive its round trip, a sanitizer report or an
// allocation beyond the limit is a finding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "analysis/db/codec/spe_sample_payload.hpp"
#include "analysis/db/write/spe/spe_thread_record.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "data-source/spe/spe_range_decoder.hpp"

namespace {

using namespace vantor;
using bytes_t = std::span<const std::uint8_t>;

template <class function_t>
void documented_failures_only(function_t&& function)
{
    try {
        function();
    } catch (const codec_exception_t&) {
    } catch (const assertion_failure_t&) {
    }
}

// A decoded record stored both ways, as pass two and post-processing store
// it, then read back.
void store_and_read_back(const ds::spe::spe_record_t& decoded)
{
    codec::spe_sample_payload_t payload{
        decoded.counters, decoded.events, decoded.data_source,
        codec::spe_operation_type_t{decoded.operation_class, decoded.operation_subclass}, decoded.operation_field_bits};
    const std::optional<std::int64_t> delta =
        decoded.has_timestamp() ? std::optional<std::int64_t>(static_cast<std::int64_t>(decoded.timestamp))
                                : std::nullopt;

    const analysis::db::write::spe_thread_record_header_t header{
        decoded.context.value_or(0), static_cast<std::int64_t>(decoded.pc), decoded.has_pc() ? 3 : -1,
        static_cast<std::uint8_t>(decoded.pc >> 56)};
    std::vector<std::uint8_t> stored(
        analysis::db::write::spe_thread_record_bound(payload.counters.size(), delta.has_value()));
    const auto rest = analysis::db::write::pack_spe_thread_record(stored, header, payload, delta);
    analysis::db::write::spe_thread_record_t read;
    const auto left =
        analysis::db::write::read_spe_thread_record(bytes_t(stored).first(stored.size() - rest.size()), read);
    if (!left.empty() || read.header != header || read.sample.payload != payload ||
        read.sample.time_since_last_sample != delta) {
        __builtin_trap();
    }

    codec::spe_report_record_t report;
    report.cpu = header.cpu;
    report.symbol_uid = decoded.pc >> 8;
    report.address = decoded.pc;
    report.address_top_byte = header.pc_attribute;
    report.resolution_flag = decoded.has_pc() ? 1 : 0;
    report.sample = read.sample;
    std::vector<std::uint8_t> room(codec::spe_report_record_reservation(payload.counters.size(), delta.has_value()));
    const auto report_rest = codec::pack_spe_report_record(room, report);
    codec::spe_report_record_t report_read;
    const auto report_left =
        codec::unpack_spe_report_record(bytes_t(room).first(room.size() - report_rest.size()), report_read);
    if (!report_left.empty() || report_read != report) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const bytes_t input(data, size);

    if (!input.empty()) {
        const bytes_t aux = input.subspan(1);
        const std::size_t split = aux.empty() ? 0 : input[0] % (aux.size() + 1);
        const bytes_t spans[] = {aux.first(split), aux.subspan(split)};
        documented_failures_only([&] {
            ds::spe::spe_range_decoder_t decoder(spans);
            while (const ds::spe::spe_record_t* record = decoder.next()) {
                store_and_read_back(*record);
            }
        });
    }

    documented_failures_only([&] {
        bytes_t rest = input;
        while (!rest.empty()) {
            analysis::db::write::spe_thread_record_t record;
            rest = analysis::db::write::read_spe_thread_record(rest, record);
        }
    });
    documented_failures_only([&] {
        bytes_t rest = input;
        while (!rest.empty()) {
            codec::spe_report_record_t record;
            rest = codec::unpack_spe_report_record(rest, record);
        }
    });
    return 0;
}
