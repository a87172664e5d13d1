#pragma once

// A PERF_RECORD_SAMPLE as the kernel laid it out for its attribute: the
// fields in Linux order, each present when the attribute's sample_type has
// its bit. The id that selects the attribute lies where the VM's common
// sample_type says; the rest follows the attribute's own sample_type.

#include <cstdint>
#include <vector>

#include "data-source/perf/codec/perf_read_values.hpp"
#include "data-source/perf/codec/perf_record_parsers.hpp"
#include "data-source/perf/codec/perf_record_word_reader.hpp"
#include "data-source/perf/codec/sample_id_extractor.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "data-source/perf/perf_attribute_lookup.hpp"

namespace vantor::ds::perf {

// The fields of one sample; those whose bit is clear are 0 or empty. A
// decoder reuses one object record after record: its vectors keep their
// capacity, except the callchain, which the consumer moves out.
struct perf_sample_t {
    std::uint16_t misc = 0; // misc & 7 is the cpumode
    std::uint64_t id = 0;   // the id that selected the attribute
    std::uint64_t ip = 0;
    std::uint32_t pid = 0;
    std::uint32_t tid = 0;
    std::uint64_t time = 0;
    std::uint64_t addr = 0;
    std::uint64_t stream_id = 0;
    std::uint32_t cpu = 0;
    std::uint64_t period = 0;
    perf_read_values_t read_values; // when the attribute has READ
    std::vector<std::uint64_t> callchain;
    std::vector<std::uint8_t> raw;
    perf_register_values_t registers;
    const perf_event_attr_t* attribute = nullptr; // never null after a read

    bool has(std::uint64_t sample_type_bit) const noexcept
    {
        return attribute != nullptr && (attribute->sample_type & sample_type_bit) != 0;
    }
};

// Whether an attribute's samples put their id where the common sample_type
// says: both have IDENTIFIER; or the attribute has ID and both agree in IP,
// TID, TIME, ADDR and ID; or both agree in every id placement bit; or the
// attribute has STREAM_ID and both agree in the placement bits but CPU.
constexpr bool sample_agrees_with_common_sample_type(std::uint64_t attribute_sample_type,
                                                     std::uint64_t common_sample_type) noexcept
{
    constexpr std::uint64_t front_and_id =
        perf_sample_ip | perf_sample_tid | perf_sample_time | perf_sample_addr | perf_sample_id;
    constexpr std::uint64_t front_id_and_stream = front_and_id | perf_sample_stream_id;
    if ((attribute_sample_type & perf_sample_identifier) != 0 && (common_sample_type & perf_sample_identifier) != 0) {
        return true;
    }
    const std::uint64_t differing = attribute_sample_type ^ common_sample_type;
    if ((attribute_sample_type & perf_sample_id) != 0 && (differing & front_and_id) == 0) {
        return true;
    }
    if ((differing & perf_sample_id_placement_bits) == 0) {
        return true;
    }
    return (attribute_sample_type & perf_sample_stream_id) != 0 && (differing & front_id_and_stream) == 0;
}

namespace detail {

// IP, TID, TIME and ADDR as sample_type holds them.
template <labelled_byte_iterator iterator_t>
void read_sample_front(std::uint64_t sample_type, perf_record_word_reader_t<iterator_t>& reader, perf_sample_t& sample)
{
    if ((sample_type & perf_sample_ip) != 0) {
        sample.ip = reader.read_word();
    }
    if ((sample_type & perf_sample_tid) != 0) {
        const std::uint64_t pid_tid = reader.read_word();
        sample.pid = static_cast<std::uint32_t>(pid_tid);
        sample.tid = static_cast<std::uint32_t>(pid_tid >> 32);
    }
    if ((sample_type & perf_sample_time) != 0) {
        sample.time = reader.read_word();
    }
    if ((sample_type & perf_sample_addr) != 0) {
        sample.addr = reader.read_word();
    }
}

} // namespace detail

// Reads the sample whose header word was read into sample (every other
// field is overwritten). Failures: code 29 "no matching attribute", code 16
// "combination doesn't match common_sample_type", code 2 "perf-record-parser"
// for a field past the record (a callchain count above the words left fails
// before anything is reserved), and the codes of the read_format, raw and
// register readers. The callchain, raw bytes and branch stack are read only
// while words are left, so a sample cut after its fixed fields is no error;
// a branch entry cut inside is. Fields after the registers stay unread.
template <labelled_byte_iterator iterator_t>
void read_perf_sample(std::uint64_t common_sample_type, const perf_attribute_lookup_t& attributes,
                      perf_record_word_reader_t<iterator_t>& reader, perf_sample_t& sample)
{
    const std::uint16_t misc = sample.misc;
    std::vector<std::uint64_t> callchain = std::move(sample.callchain);
    std::vector<std::uint8_t> raw = std::move(sample.raw);
    perf_read_values_t read_values = std::move(sample.read_values);
    sample = perf_sample_t{};
    sample.misc = misc;
    callchain.clear();
    raw.clear();
    read_values.values.clear();
    read_values.time_enabled = 0;
    read_values.time_running = 0;

    bool front_read = false;
    if ((common_sample_type & perf_sample_identifier) != 0) {
        sample.id = reader.read_word();
    } else if ((common_sample_type & perf_sample_id) != 0) {
        detail::read_sample_front(common_sample_type, reader, sample);
        sample.id = reader.read_word();
        front_read = true;
    }
    sample.attribute = attribute_for_id(attributes, sample.id);
    if (sample.attribute == nullptr) {
        detail::throw_sample_id_without_attribute();
    }
    const std::uint64_t sample_type = sample.attribute->sample_type;
    if (!sample_agrees_with_common_sample_type(sample_type, common_sample_type)) {
        detail::throw_sample_id_combination_mismatch();
    }
    if (!front_read) {
        detail::read_sample_front(sample_type, reader, sample);
        if ((sample_type & perf_sample_id) != 0) {
            reader.read_word();
        }
    }
    if ((sample_type & perf_sample_stream_id) != 0) {
        sample.stream_id = reader.read_word();
    }
    if ((sample_type & perf_sample_cpu) != 0) {
        sample.cpu = static_cast<std::uint32_t>(reader.read_word());
    }
    if ((sample_type & perf_sample_period) != 0) {
        sample.period = reader.read_word();
    }
    if ((sample_type & perf_sample_read) != 0) {
        read_values = parse_read_format("perf_record_sample", sample.attribute->read_format, sample.id, true, reader);
    }
    sample.read_values = std::move(read_values);

    if ((sample_type & perf_sample_callchain) != 0 && reader.has_word()) {
        const std::uint64_t count = reader.read_word();
        // The count comes from the record: no more than its words.
        if (count > reader.unread_words()) {
            throw_perf_record_too_short();
        }
        callchain.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            callchain.push_back(reader.read_word());
        }
    }
    sample.callchain = std::move(callchain);
    if ((sample_type & perf_sample_raw) != 0 && reader.has_word()) {
        parse_sample_raw(raw, reader);
    }
    sample.raw = std::move(raw);
    if ((sample_type & perf_sample_branch_stack) != 0 && reader.has_word()) {
        // {from, to, flags} per entry, no hw_idx word. The entries end with
        // the record; an entry cut inside fails.
        const std::uint64_t branches = reader.read_word();
        for (std::uint64_t i = 0; i < branches && reader.has_word(); ++i) {
            reader.read_word();
            reader.read_word();
            reader.read_word();
        }
    }
    sample.registers =
        parse_sample_regs(perf_sample_regs_user, sample_type, sample.attribute->sample_regs_user, reader);
}

} // namespace vantor::ds::perf
