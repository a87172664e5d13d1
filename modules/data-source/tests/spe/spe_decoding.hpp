/*
 * Turns a decoding run into a value that tests can compare and print, and builds the expected side
 * of that comparison from written samples. decode_range drives the range decoder and catches its
 * two failure kinds, while write_samples puts samples through the writer and asks record_of what
 * each should leave. Both sides pair a record with its end position, so a test can hold one list
 * against the other. The stream operators let a failed comparison show its values.
 */
#pragma once

// What a decoding run over one aux range gives: the records with their end
// positions, and how the run ended (the codec error or broken invariant that
// stopped it, if any).

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "data-source/spe/spe_range_decoder.hpp"
#include "testing/codec_failure.hpp"
#include "testing/spe_writer.hpp"

namespace vantor::ds::spe {

// The int casts print byte-sized fields as numbers, since a stream would write them as characters.
inline std::ostream& operator<<(std::ostream& out, const spe_record_t& r)
{
    // std::hex stays set on the stream, so std::dec has to follow before the operation, context
    // and counter numbers are printed.
    out << "{pc 0x" << std::hex << r.pc << " ts 0x" << r.timestamp << " ev 0x" << r.events << " ds 0x" << r.data_source
        << std::dec << " op " << int(r.operation_class) << "/" << int(r.operation_subclass) << " bits "
        << int(r.operation_field_bits) << "/" << int(r.address_field_bits) << " ctx ";
    // The dash keeps a record without a context apart from one whose context is 0.
    if (r.context) {
        out << *r.context;
    } else {
        out << "-";
    }
    out << " counters";
    for (const auto& [index, value] : r.counters) {
        out << " " << int(index) << ":" << value;
    }
    return out << "}";
}

inline std::ostream& operator<<(std::ostream& out, const spe_packet_t& p)
{
    return out << "{header 0x" << std::hex << int(p.header0) << " 0x" << int(p.header1) << " payload 0x" << p.payload
               << std::dec << " type " << int(p.header_type) << "/" << name_of(p.payload_type) << "}";
}

} // namespace vantor::ds::spe

namespace vantor::ds::spe::test {

// Equality covers the position too, so two runs that give the same records but close them at
// different bytes are unequal.
struct decoded_record_t {
    spe_record_t record;
    std::uint64_t end_position = 0;

    friend bool operator==(const decoded_record_t&, const decoded_record_t&) = default;
};

struct decoding_t {
    std::vector<decoded_record_t> records;
    testing::codec_failure_t failure; // code -1: none
    std::string assertion;            // "": none

    friend bool operator==(const decoding_t&, const decoding_t&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const decoded_record_t& r)
{
    return out << r.record << "@" << r.end_position;
}

inline std::ostream& operator<<(std::ostream& out, const decoding_t& d)
{
    out << d.records.size() << " records";
    for (const auto& r : d.records) {
        out << "\n  " << r;
    }
    return out << "\n  failure " << d.failure << " assertion \"" << d.assertion << "\"";
}

// Records decoded before a failure stay in the result, because each is stored before the decoder
// is asked for another. Exceptions of other types pass through to the caller.
inline decoding_t decode_range(std::span<const spe_byte_span_t> spans)
{
    decoding_t result;
    try {
        spe_range_decoder_t decoder(spans);
        while (spe_record_t* record = decoder.next()) {
            result.records.push_back({*record, decoder.end_position()});
        }
    } catch (const codec_exception_t& error) {
        // Code and text are both kept because refusals of different packets can share one code,
        // such as 31, and differ only in their text.
        result.failure = {error.code().value(), testing::codec_message_of(error)};
    } catch (const assertion_failure_t& failure) {
        result.assertion = failure.what();
    }
    return result;
}

// Wraps the bytes as a range of one piece. The local array outlives the call it is passed to, so
// the span over it stays valid.
inline decoding_t decode_range(std::span<const std::uint8_t> bytes)
{
    const spe_byte_span_t whole[] = {bytes};
    return decode_range(whole);
}

} // namespace vantor::ds::spe::test

namespace vantor::ds::spe::test {

// The record the decoder is to build from a written sample, or none when the
// sample stores nothing.
inline std::optional<spe_record_t> record_of(const testing::spe::spe_sample_t& s)
{
    spe_record_t r;
    // Tells a sample that stores nothing from one whose values are all zero: a pc of 0 still makes
    // a record.
    bool content = false;
    if (s.pc) {
        r.pc = *s.pc;
        // The field bits are added with |= because pc and timestamp share this mask, as events,
        // data source and operation type share the other. Counters and context set no bit.
        r.address_field_bits |= address_field_pc;
        content = true;
    }
    for (const auto& [index, value] : s.counters) {
        r.counters.emplace(static_cast<std::uint8_t>(index), value);
        content = true;
    }
    if (s.events) {
        r.events = *s.events;
        r.operation_field_bits |= operation_field_events;
        content = true;
    }
    if (s.data_source) {
        r.data_source = *s.data_source;
        r.operation_field_bits |= operation_field_data_source;
        content = true;
    }
    if (s.operation_type) {
        r.operation_class = s.operation_type->first;
        r.operation_subclass = s.operation_type->second;
        r.operation_field_bits |= operation_field_operation_type;
        content = true;
    }
    if (s.context) {
        r.context = *s.context;
        content = true;
    }
    if (s.timestamp) {
        r.timestamp = *s.timestamp;
        r.address_field_bits |= address_field_timestamp;
        content = true;
    }
    return content ? std::optional(r) : std::nullopt;
}

// An aux stream written from samples, with the records it must decode to.
struct written_stream_t {
    testing::spe::bytes_t bytes;
    std::vector<decoded_record_t> records;
};

inline written_stream_t write_samples(const std::vector<testing::spe::spe_sample_t>& samples)
{
    testing::spe::spe_writer_t writer;
    written_stream_t stream;
    for (const auto& sample : samples) {
        writer.sample(sample);
        // The end is taken right after this sample is written, while the buffer stops at its last
        // byte. If the buffer then holds 40 bytes and the sample put an End after its timestamp,
        // the record ends at 39.
        if (auto record = record_of(sample)) {
            // An End after the timestamp belongs to the next, empty record.
            const std::size_t end = writer.bytes().size() - (sample.timestamp && sample.end_after_timestamp ? 1 : 0);
            stream.records.push_back({std::move(*record), end});
        }
    }
    // Taken after the loop, so the bytes of samples that store nothing are included; they also
    // shift the end positions of later records.
    stream.bytes = writer.bytes();
    return stream;
}

} // namespace vantor::ds::spe::test
