#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "data-source/tessly_timeline/timeline_record.hpp"

namespace vantor::ds::tessly_timeline {

// Reassembles the "DULRA_GPU_TIMELINE" stream: frames of a 32-bit
// little-endian body length L and L bytes of one serialized TimelineRecord,
// with no padding, cut into chunks at any byte. A length of 0 is an empty
// record. A length above 2^31 - 1 raises the assertion "frame.size() <=
// 2147483647" as soon as its fourth byte is read; a body is gathered only as
// its bytes arrive, never reserved at the announced length.
class timeline_record_parser_t {
public:
    struct frame_result_t {
        bool complete = false;
        std::vector<std::uint8_t> frame; // the body, empty for a zero-length frame
        std::span<const std::uint8_t> rest;
    };

    // Completes at most one frame and hands it back as its own bytes, with
    // the chunk after it. Without a frame the whole chunk was taken.
    frame_result_t next_frame(std::span<const std::uint8_t> chunk);

    // Takes the whole chunk and decodes each frame it completes, in order,
    // into visitor calls (decode_timeline_record). A frame that fails to
    // decode ends the call; the frames after it in the chunk are not read.
    void parse(std::span<const std::uint8_t> chunk, timeline_record_visitor_t& visitor);

    // Bytes of an unfinished frame (length word or body) are held.
    bool has_buffered_bytes() const noexcept;

private:
    enum class state_t : std::uint32_t {
        reading_length = 0,
        reading_body = 1,
    };

    // The body of the frame the chunk completes: a view into the chunk when
    // it holds the whole body and nothing was gathered before, else into the
    // body buffer, valid until the next call.
    std::optional<std::span<const std::uint8_t>> take_frame(std::span<const std::uint8_t>& chunk);

    state_t state_ = state_t::reading_length;
    std::array<std::uint8_t, 4> length_word_{};
    std::uint32_t length_word_size_ = 0;
    std::uint32_t target_length_ = 0;
    std::vector<std::uint8_t> body_;
};

// Decodes one frame's TimelineRecord and visits its present members in
// field order. Bytes the protobuf runtime rejects (a truncated varint, a
// length past the body, a string that is not UTF-8) raise codec_exception_t
// of invalid_gpu_timeline_layer_message, "failed to parse frame".
void decode_timeline_record(std::span<const std::uint8_t> frame, timeline_record_visitor_t& visitor);

// "version_1" for 0, the empty text for any other HeaderVersion.
std::string_view header_version_name(std::int32_t version) noexcept;

} // namespace vantor::ds::tessly_timeline
