#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/codec_error.hpp"
#include "data-source/kovnn/stream_framing.hpp"
#include "testing/codec_failure.hpp"
#include "data-source/kovnn/timeline_event_consumer.hpp"
#include "kovnn/recording_renderer.hpp"

namespace vantor::ds::kovnn::testing {

// What the channel processor does with each frame, short of its error
// handling: the first frame is the stream metadata, which makes the consumer
// and the handler pair; every later frame is one packet.
struct channel_t {
    recording_renderer_t renderer;
    std::unique_ptr<timeline_event_consumer_t> consumer;
    std::unique_ptr<timeline_command_handlers_t> handlers; // dies before the consumer

    void feed(std::span<const std::uint8_t> frame)
    {
        if (handlers == nullptr) {
            const auto metadata = read_stream_metadata(frame);
            consumer = std::make_unique<timeline_event_consumer_t>(renderer);
            handlers = std::make_unique<timeline_command_handlers_t>(*consumer, metadata.message_version,
                                                                     metadata.directory_version);
            return;
        }
        dispatch_packet(*handlers, read_packet(frame));
    }
    void feed(const std::vector<std::vector<std::uint8_t>>& frames)
    {
        for (const auto& frame : frames) {
            feed(frame);
        }
    }

    // The printed form of the entity of a guid, or "" when there is none.
    std::string print(std::uint64_t guid) const;
};

// The message of a codec failure of invalid KovNN timeline data (code 4),
// without the category's text; "" when the call did not fail so.
template <typename function_t>
std::string kovnn_failure_of(function_t&& function)
{
    const auto failure = vantor::testing::codec_failure_of(std::forward<function_t>(function));
    if (failure.code != -1 && failure.code != static_cast<int>(codec_error_t::invalid_kovnn_timeline_data)) {
        return "codec error " + std::to_string(failure.code) + ": " + failure.message;
    }
    return failure.message;
}

} // namespace vantor::ds::kovnn::testing
