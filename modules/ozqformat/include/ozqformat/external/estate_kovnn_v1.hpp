#pragma once

// The "KOVNN_V1" channel: the profiling-pipe stream of a neural-network
// runtime. Its first frame is the stream metadata, every later frame one pipe
// packet; the timeline they carry becomes the "Kov NN timeline" CAM view.
// A frame that fails to decode is skipped with a warning and a log line, so
// bad data costs a frame, never the database.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/assertion_failure.hpp"
#include "core/logging/logging.hpp"
#include "core/types/byte_order.hpp"
#include "core/types/ids.hpp"
#include "core/warning.hpp"
#include "data-source/kovnn/stream_framing.hpp"
#include "data-source/kovnn/timeline_event_consumer.hpp"
#include "ozqformat/external/cam_renderer.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"

namespace vantor::ozqformat::external {

inline constexpr std::string_view kovnn_warning_title = "KovNN Timeline";
inline constexpr std::string_view kovnn_warning_text =
    "Invalid KovNN timeline data found. Timeline may not be rendered correctly.";

// The VM's CAM uid counters of the pass: pass one's state holds them itself,
// pass two's in the VM's enqueuer.
template <typename state_t>
auto& kovnn_cam_uid_counters(state_t& state)
{
    if constexpr (requires { state.cam_uids(); }) {
        return state.cam_uids();
    } else {
        return state.enqueuer().cam_unique_ids();
    }
}

template <typename state_t, typename sink_t>
class estate_kovnn_v1_t final : public external_protocol_processor_t, public construct_in_place_t {
    using counters_t = std::remove_reference_t<decltype(kovnn_cam_uid_counters(std::declval<state_t&>()))>;

public:
    estate_kovnn_v1_t(state_t& state, sink_t& sink) : renderer_(kovnn_cam_uid_counters(state), sink), sink_(&sink) {}
    estate_kovnn_v1_t(const estate_kovnn_v1_t&) = delete;
    estate_kovnn_v1_t& operator=(const estate_kovnn_v1_t&) = delete;
    // The members go in reverse: the handlers, which refer to the consumer,
    // before it, and the consumer before the renderer it draws on.
    ~estate_kovnn_v1_t() override = default;

    // One frame. Whatever decoding throws skips the frame; the next one is
    // decoded as usual (read as stream metadata while none was accepted).
    void consume(const std::uint8_t* data, std::size_t size) override
    {
        try {
            decode(std::span<const std::uint8_t>(data, size));
        } catch (const std::exception& error) {
            warn();
            VANTOR_LOG(error) << "Error parsing KovNN timeline packet: [" << error.what() << "]";
        }
        // A label cut to its longest kept text is damaged data as well.
        if (consumer_ != nullptr && consumer_->labels_cut()) {
            warn();
        }
    }

    void finish() override {}

private:
    void warn()
    {
        if (!warned_) {
            sink_->add_warning(std::string(kovnn_warning_title), std::string(kovnn_warning_text),
                               warning_category_t::annotate, warning_severity_t::high);
            warned_ = true;
        }
    }

    void decode(std::span<const std::uint8_t> frame)
    {
        if (handlers_ == nullptr) {
            const ds::kovnn::stream_metadata_t metadata = ds::kovnn::read_stream_metadata(frame);
            VANTOR_ASSERT_MSG(metadata.byte_order == byte_order_t::this_byte_order,
                              "metadata.byte_order == byte_order_t::this_byte_order");
            consumer_ = std::make_unique<ds::kovnn::timeline_event_consumer_t>(renderer_);
            handlers_ = std::make_unique<ds::kovnn::timeline_command_handlers_t>(*consumer_, metadata.message_version,
                                                                                 metadata.directory_version);
            return;
        }
        ds::kovnn::dispatch_packet(*handlers_, ds::kovnn::read_packet(frame));
    }

    cam_renderer_t<sink_t, counters_t> renderer_;
    std::unique_ptr<ds::kovnn::timeline_event_consumer_t> consumer_;
    std::unique_ptr<ds::kovnn::timeline_command_handlers_t> handlers_;
    sink_t* sink_;
    bool warned_ = false;
};

} // namespace vantor::ozqformat::external
