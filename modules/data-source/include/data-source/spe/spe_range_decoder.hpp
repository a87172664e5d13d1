#pragma once

// One decoding run over the loaded bytes of one aux range: the range's byte
// spans are one stream, cut into records. Packet state carries from span to
// span, never from range to range: each run starts with a fresh decoder and
// builder, so a record that straddles two ranges, or is cut by missing aux
// bytes at a range's end, is lost alone and the next range starts clean.
//
// This is what the SPE data processor drives: it asks for the next record,
// gives it a time and a task, and either accepts it (the resume point moves
// past it) or stops before it and starts a new run there later.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "data-source/spe/spe_packet_processor.hpp"
#include "data-source/spe/spe_raw_decoder.hpp"
#include "data-source/spe/spe_record.hpp"
#include "data-source/spe/spe_record_builder.hpp"

namespace vantor::ds::spe {

using spe_byte_span_t = std::span<const std::uint8_t>;

// A position in a range's spans: the span index and the offset in it.
struct spe_resume_point_t {
    std::size_t span_index = 0;
    std::size_t offset = 0;

    friend constexpr bool operator==(const spe_resume_point_t&, const spe_resume_point_t&) = default;
};

class spe_range_decoder_t {
public:
    // The spans must outlive the decoder; `from` must lie inside them (an
    // offset at a span's end is fine).
    explicit spe_range_decoder_t(std::span<const spe_byte_span_t> spans, spe_resume_point_t from = {});

    spe_range_decoder_t(const spe_range_decoder_t&) = delete;
    spe_range_decoder_t& operator=(const spe_range_decoder_t&) = delete;

    // Decodes up to the end of the next record that has content and returns
    // it, or null when the range ends first. The record stays valid until the
    // next call; its counters may be moved out. Codec errors propagate.
    spe_record_t* next();

    // Just after the last byte of the record that next() returned.
    spe_resume_point_t resume_point() const noexcept { return {span_index_, offset_}; }
    // The number of range bytes before the resume point: the record's end
    // position counted from the range's first byte.
    std::uint64_t end_position() const noexcept { return span_start_ + offset_; }

private:
    std::span<const spe_byte_span_t> spans_;
    std::size_t span_index_;
    std::size_t offset_;
    std::uint64_t span_start_ = 0; // range bytes before span_index_
    std::optional<spe_record_t> slot_;
    spe_raw_decoder_t decoder_;
    spe_record_builder_t builder_{slot_};
    spe_packet_processor_t processor_;
};

} // namespace vantor::ds::spe
