/*
 * Bytes enter through consume, which hands them to the parser with this object as the visitor, so
 * every decoded record comes back as a visit call. Visits turn the record into an event with
 * convert and pass it to the sink under a monotonic timestamp. Two pieces of state link the
 * records: the latest submission time, which later work items and render passes borrow, and the
 * one render pass still open. The Header decides whether any of this happens, and finish must come
 * last to release the open pass.
 */
#pragma once

// The "DULRA_GPU_TIMELINE" channel: the length-framed timeline records of the
// tessly GPU layer. After a Header of version 0, frames, submissions and GPU
// work items become timestamped events; work items carry the time of the
// submission they follow. A render pass stays open while continuations of
// its tag arrive, and is handed on when the next render pass, frame or
// submission comes, or at the end of the channel.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

#include "core/assertion_failure.hpp"
#include "core/types/ids.hpp"
#include "core/warning.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "data-source/tessly_timeline/timeline_record.hpp"
#include "data-source/tessly_timeline/timeline_record_parser.hpp"
#include "ozqformat/external/event_converters.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::external {

inline constexpr const char* tessly_version_warning_title = "Unsupported GPU Timeline Layer protocol version";
inline constexpr const char* tessly_version_warning_text = "The version in the Header record is not supported: ";
inline constexpr const char* tessly_skipped_render_pass_title = "GPU Timeline Layer render pass skipped";
inline constexpr const char* tessly_skipped_render_pass_text =
    "A render pass was skipped because it came in the incorrect order";
inline constexpr const char* tessly_buffered_bytes_title = "Protocol parser buffer is not empty";
inline constexpr const char* tessly_buffered_bytes_text =
    "The tessly timeline processor has unprocessed buffered bytes";

template <class state_t, external_event_sink sink_t>
class estate_tessly_timeline_t final : public external_protocol_processor_t,
                                       public construct_in_place_t,
                                       public ds::tessly_timeline::timeline_record_visitor_t {
public:
    // The channel reads nothing of the state.
    estate_tessly_timeline_t(state_t&, sink_t& sink) noexcept : sink_(sink) {}

    void consume(const std::uint8_t* data, std::size_t size) override
    {
        // Still false before a Header has been seen, so the first bytes do reach the parser.
        if (rejected()) {
            return;
        }
        parser_.parse(std::span<const std::uint8_t>(data, size), *this);
    }

    void finish() override
    {
        // After a refused Header nothing can be pending, and bytes left in the parser earn no
        // second warning.
        if (rejected()) {
            return;
        }
        // No later record will push out the last render pass, so without this it would be lost.
        flush_render_pass();
        if (parser_.has_buffered_bytes()) {
            warn(tessly_buffered_bytes_title, tessly_buffered_bytes_text);
        }
    }

    void visit(const ds::tessly_timeline::header_t& message) override
    {
        // A second Header fails here even if it repeats version 0, so the version cannot change
        // partway through the channel.
        VANTOR_ASSERT_MSG(!header_parsed_, "!header_parsed");
        header_parsed_ = true;
        version_supported_ = message.version == 0;
        if (!version_supported_) {
            warn(tessly_version_warning_title,
                 std::string(tessly_version_warning_text) +
                     std::string(ds::tessly_timeline::header_version_name(message.version)));
        }
    }

    void visit(const ds::tessly_timeline::device_metadata_t&) override {}

    void visit(const ds::tessly_timeline::frame_t& message) override
    {
        if (!active()) {
            return;
        }
        // The open pass goes out first, so the sink receives it ahead of the frame that ended it.
        flush_render_pass();
        emit(at(message.timestamp), convert(message));
    }

    void visit(const ds::tessly_timeline::submit_t& message) override
    {
        if (!active()) {
            return;
        }
        flush_render_pass();
        // Flushing before or after this line gives the old pass the same time, because the pending
        // pass holds its own copy.
        submit_timestamp_ = message.timestamp;
        emit(at(submit_timestamp_), convert(message));
    }

    void visit(const ds::tessly_timeline::begin_renderpass_t& message) override
    {
        if (!active()) {
            return;
        }
        flush_render_pass();
        // The time is fixed at the start of the pass: begun after a submission at 100 and flushed
        // by one at 200, it is still emitted at 100.
        pending_render_pass_ = std::make_unique<pending_render_pass_t>(at(submit_timestamp_), convert(message));
    }

    void visit(const ds::tessly_timeline::continue_renderpass_t& message) override
    {
        if (!active()) {
            return;
        }
        // A mismatched tag drops only this continuation. The open pass stays pending, and a later
        // continuation with the right tag still joins it.
        if (!pending_render_pass_ || pending_render_pass_->event.tag_id != static_cast<std::int64_t>(message.tag_id)) {
            warn(tessly_skipped_render_pass_title, tessly_skipped_render_pass_text);
            return;
        }
        events::render_pass_event_t& event = pending_render_pass_->event;
        // With values[2] at 10, continuations of 5 and 7 leave 22; the other values stay as the
        // pass began.
        event.values[2] += message.value_2; // modulo 2^32, as the layer counts
        event.debug_labels.insert(event.debug_labels.end(), message.debug_label.begin(), message.debug_label.end());
    }

    // These work items do not flush the open render pass, so they can reach the sink before a pass
    // that began earlier. Both then carry the same submission time, since a new submission would
    // have closed the pass.
    void visit(const ds::tessly_timeline::dispatch_t& message) override { emit_work_item(message); }
    void visit(const ds::tessly_timeline::trace_rays_t& message) override { emit_work_item(message); }
    void visit(const ds::tessly_timeline::image_transfer_t& message) override { emit_work_item(message); }
    void visit(const ds::tessly_timeline::buffer_transfer_t& message) override { emit_work_item(message); }
    void visit(const ds::tessly_timeline::acceleration_structure_build_t& message) override { emit_work_item(message); }
    void visit(const ds::tessly_timeline::acceleration_structure_transfer_t& message) override
    {
        emit_work_item(message);
    }

private:
    struct pending_render_pass_t {
        pending_render_pass_t(const capture::timestamp_tuple_t& at, events::render_pass_event_t&& render_pass)
            : timestamp(at), event(std::move(render_pass))
        {}
        capture::timestamp_tuple_t timestamp;
        events::render_pass_event_t event;
    };

    static capture::timestamp_tuple_t at(std::uint64_t value) noexcept
    {
        return {capture::clock_source_t::monotonic, value};
    }

    // A Header of another version stops the channel quietly.
    bool rejected() const noexcept { return header_parsed_ && !version_supported_; }

    // Every member but the Header and the device metadata needs the Header
    // before it.
    bool active() const
    {
        // A record ahead of the Header is an assertion failure, whereas one after an unsupported
        // Header is merely ignored.
        VANTOR_ASSERT_MSG(header_parsed_, "header_parsed");
        return version_supported_;
    }

    template <class message_t>
    void emit_work_item(const message_t& message)
    {
        if (!active()) {
            return;
        }
        emit(at(submit_timestamp_), convert(message));
    }

    template <class event_t>
    void emit(const capture::timestamp_tuple_t& timestamp, event_t&& event)
    {
        enqueue_at(sink_, timestamp, std::forward<event_t>(event));
    }

    void flush_render_pass()
    {
        if (pending_render_pass_) {
            // Moving the pointer out empties the member before emitting, so a throw from the sink
            // cannot lead to the same pass being emitted again by a later flush.
            const std::unique_ptr<pending_render_pass_t> pending = std::move(pending_render_pass_);
            emit(pending->timestamp, std::move(pending->event));
        }
    }

    void warn(const std::string& title, const std::string& text)
    {
        sink_.add_warning(title, text, warning_category_t::tessly_timeline, warning_severity_t::low);
    }

    // Held by reference, so the sink must outlive this object.
    sink_t& sink_;
    ds::tessly_timeline::timeline_record_parser_t parser_;
    // Read together with the next flag: no Header yet, Header accepted, or Header refused.
    bool header_parsed_ = false;
    bool version_supported_ = false;
    std::unique_ptr<pending_render_pass_t> pending_render_pass_;
    // Work items and render passes that arrive before the first submission are stamped 0.
    std::uint64_t submit_timestamp_ = 0;
};

} // namespace vantor::ozqformat::external
