/*
 * Cuts a byte stream into frames, each made of a little-endian 32-bit length and that many body
 * bytes. Chunks may end anywhere, so the length word, the body and the state are kept in members
 * between calls. Both next_frame() and parse() rest on take_frame(), which consumes bytes from the
 * front of the chunk it is given; the first hands out one frame, the second decodes as many as the
 * chunk completes.
 */
#include "data-source/tessly_timeline/timeline_record_parser.hpp"

#include <algorithm>
#include <limits>

#include "core/assertion_failure.hpp"
#include "core/span_utils.hpp"
#include "core/types/byte_order.hpp"

namespace vantor::ds::tessly_timeline {
namespace {

// The protobuf runtime takes a message size as a signed 32-bit value.
constexpr std::uint32_t max_frame_size = std::numeric_limits<std::int32_t>::max();

} // namespace

timeline_record_parser_t::frame_result_t timeline_record_parser_t::next_frame(std::span<const std::uint8_t> chunk)
{
    frame_result_t result;
    if (const auto frame = take_frame(chunk)) {
        result.complete = true;
        // Copied because the span points into the caller's chunk or into body_, which the next
        // frame reuses. A zero-length frame is complete yet empty, so callers must test complete
        // and not the size.
        result.frame.assign(frame->begin(), frame->end());
    }
    result.rest = chunk;
    return result;
}

void timeline_record_parser_t::parse(std::span<const std::uint8_t> chunk, timeline_record_visitor_t& visitor)
{
    // Ends because each call takes at least one byte from a non-empty chunk.
    while (!chunk.empty()) {
        if (const auto frame = take_frame(chunk)) {
            decode_timeline_record(*frame, visitor);
        }
    }
}

bool timeline_record_parser_t::has_buffered_bytes() const noexcept
{
    // A length word that was read but whose body has not begun is an
    // unfinished frame too.
    return state_ == state_t::reading_body || length_word_size_ != 0;
}

std::optional<std::span<const std::uint8_t>> timeline_record_parser_t::take_frame(std::span<const std::uint8_t>& chunk)
{
    switch (state_) {
    case state_t::reading_length: {
        // A length word may be split: after 3 bytes in one chunk, only 1 is taken from the next.
        const std::size_t taken = std::min<std::size_t>(chunk.size(), length_word_.size() - length_word_size_);
        std::copy_n(chunk.begin(), taken, length_word_.begin() + length_word_size_);
        length_word_size_ += static_cast<std::uint32_t>(taken);
        chunk = drop_first(chunk, taken);
        if (length_word_size_ < length_word_.size()) {
            return std::nullopt;
        }
        length_word_size_ = 0;
        const std::uint32_t length = byte_order_accessors(byte_order_t::little_endian).read_u32(length_word_.data());
        // Rejected at once, before a body byte is gathered for it.
        VANTOR_ASSERT_MSG(length <= max_frame_size, "frame.size() <= 2147483647");
        body_.clear();
        // The state stays at reading_length, so the next byte starts a new length word.
        if (length == 0) {
            return std::span<const std::uint8_t>{};
        }
        target_length_ = length;
        state_ = state_t::reading_body;
        [[fallthrough]];
    }
    case state_t::reading_body: {
        // A body that lies whole in the chunk is returned without copying. Once some bytes are
        // buffered, the rest must join them to stay contiguous.
        if (body_.empty() && chunk.size() >= target_length_) {
            const auto body = take_first(chunk, target_length_);
            chunk = drop_first(chunk, target_length_);
            state_ = state_t::reading_length;
            return body;
        }
        // The body grows with the bytes that came, never to the length
        // announced.
        const auto taken = take_first(chunk, std::min<std::size_t>(chunk.size(), target_length_ - body_.size()));
        body_.insert(body_.end(), taken.begin(), taken.end());
        chunk = drop_first(chunk, taken.size());
        VANTOR_ASSERT_MSG(body_.size() <= target_length_, "buffer.size() <= target_length");
        if (body_.size() < target_length_) {
            return std::nullopt;
        }
        state_ = state_t::reading_length;
        return std::span<const std::uint8_t>(body_);
    }
    }
    VANTOR_FAIL("invalid state_t");
}

} // namespace vantor::ds::tessly_timeline
