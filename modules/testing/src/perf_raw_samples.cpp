/*
 * Extracts the time and raw payload of one tracepoint's samples from a parsed perf.data file. It
 * finds the tracepoint's attribute, repacks each sample record as packed integers, and reads it
 * with the data source's own record parser. Samples whose id is not among the attribute's ids are
 * skipped.
 */
#include "testing/perf_raw_samples.hpp"

#include <algorithm>
#include <string>

#include "data-source/perf/codec/perf_record_parsers.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "testing/byte_cursor.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::testing {

namespace {

constexpr std::uint32_t perf_type_tracepoint = 2;

} // namespace

std::vector<perf_raw_sample_t> tracepoint_raw_samples(const perf_data_file_t& file, std::uint64_t tracepoint_id)
{
    using namespace ds::perf;
    const auto attribute =
        std::find_if(file.attributes.begin(), file.attributes.end(), [&](const perf_data_attribute_t& candidate) {
            return candidate.attr.type == perf_type_tracepoint && candidate.attr.config == tracepoint_id;
        });
    if (attribute == file.attributes.end()) {
        throw perf_data_error_t("no attribute of tracepoint " + std::to_string(tracepoint_id));
    }
    const std::uint64_t sample_type = attribute->attr.sample_type;
    // Read values and callchains vary in length and lie before the raw payload, so the fixed-word
    // loop below could not step over them.
    if ((sample_type & perf_sample_raw) == 0 || (sample_type & (perf_sample_read | perf_sample_callchain)) != 0) {
        throw perf_data_error_t("the tracepoint's samples have no raw payload at a fixed place");
    }

    std::vector<perf_raw_sample_t> samples;
    for (const auto& record : file.records) {
        if (record.type != static_cast<std::uint32_t>(perf_record_type_t::sample)) {
            continue;
        }
        const auto packed = pack_perf_record_bytes(record.bytes);
        byte_cursor_t cursor(packed);
        const auto header = static_cast<std::uint64_t>(read_packed_int(perf_record_value_label, cursor));
        // The header's top 16 bits are the record size in bytes, rounded up to words: 64 gives 8.
        perf_record_word_reader_t<byte_cursor_t> reader(cursor, ((header >> 48) + 7) / 8);
        std::uint64_t id = (sample_type & perf_sample_identifier) != 0 ? reader.read_word() : 0;
        perf_raw_sample_t sample;
        // The fixed words before RAW, in the kernel's order.
        for (const std::uint64_t bit : {perf_sample_ip, perf_sample_tid, perf_sample_time, perf_sample_addr,
                                        perf_sample_id, perf_sample_stream_id, perf_sample_cpu, perf_sample_period}) {
            if ((sample_type & bit) != 0) {
                const std::uint64_t word = reader.read_word();
                // A sample id replaces the identifier read earlier; with neither, id stays 0.
                id = bit == perf_sample_id ? word : id;
                sample.time = bit == perf_sample_time ? word : sample.time;
            }
        }
        // Checked before the payload is parsed, because another attribute's sample may have a
        // different layout.
        if (std::find(attribute->ids.begin(), attribute->ids.end(), id) == attribute->ids.end()) {
            continue; // another attribute's sample
        }
        parse_sample_raw(sample.payload, reader);
        samples.push_back(std::move(sample));
    }
    return samples;
}

} // namespace vantor::testing
