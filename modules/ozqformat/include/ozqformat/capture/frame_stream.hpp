#pragma once

// Walks one data file frame by frame, in file order, and decodes each frame
// with the consumer's decoder. Progress is reported and cancellation polled
// after every frame.

#include <cstddef>
#include <cstdint>

#include "core/codec_error.hpp"
#include "core/executors/cancellation_view.hpp"
#include "ozqformat/capture/ozqformat_progress_step.hpp"
#include "ozqformat/capture/perf_pass_one_frame_decoder.hpp"

namespace vantor::ozqformat::capture::perfprotocol {

// True when the whole file was walked, false when cancellation stopped the
// walk after a frame. One to three bytes after the last frame are ignored. A
// length beyond the end of the file fails with codec code 2 "Data frame length
// is larger than remaining frame size"; the decoders' failures pass through.
template <typename consumer_t>
bool decode_frames(consumer_t& consumer, ozqformat_progress_monitor_t& progress,
                   const cancellation_view_t& cancellation, std::uint32_t file_index, const std::uint8_t* data,
                   std::size_t size)
{
    constexpr std::size_t length_word_size = 4;
    perf_pass_one_frame_decoder_t<consumer_t> decoder;
    std::size_t position = 0;
    while (size - position >= length_word_size) {
        codec::frame_iterator_t length_word(data + position, data + size);
        const std::uint32_t length = codec::read_u32_le("frame.length", length_word);
        position += length_word_size;
        if (length > size - position) {
            throw codec_exception_t(codec_error_t::input_too_short,
                                    "Data frame length is larger than remaining frame size");
        }
        if (length > 0) {
            const frame_context_t context{{file_index, position, length}};
            codec::frame_iterator_t frame(data + position, data + position + length);
            decoder.decode_frame(context, consumer, frame);
            position += length;
        }
        progress.set_step_progress(position, size);
        if (cancellation.is_cancelled()) {
            return false;
        }
    }
    return !cancellation.is_cancelled();
}

} // namespace vantor::ozqformat::capture::perfprotocol
