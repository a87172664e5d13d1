/*
 * Turns the bytes of one timeline frame into calls on a visitor. The frame is parsed as a protobuf
 * record, and each submessage found in it is copied into a plain struct and handed over. The
 * helpers above the decoder do the copying for shapes that several messages share, so the
 * visitor's types do not depend on protobuf ones.
 */
#include <limits>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "data-source/tessly_timeline/timeline_record_parser.hpp"
#include "protos/tessly_timeline.pb.h"

namespace vantor::ds::tessly_timeline {
namespace {

namespace pb = ::tessly::timeline;

std::vector<std::string> labels_of(const google::protobuf::RepeatedPtrField<std::string>& labels)
{
    return {labels.begin(), labels.end()};
}

// Dispatch and trace-rays messages have the same accessors, so one template fills the fields of
// both.
template <typename message_t>
dispatch_fields_t dispatch_fields_of(const message_t& in)
{
    return {in.tag_id(), in.value_2(), in.value_3(), in.value_4(), labels_of(in.debug_label())};
}

// Serves the image, buffer and acceleration structure messages alike. The type goes out as its
// plain number, so a value without a name is carried through.
template <typename message_t>
transfer_fields_t transfer_fields_of(const message_t& in)
{
    return {in.tag_id(), in.value_2(), static_cast<std::int32_t>(in.type()), labels_of(in.debug_label())};
}

begin_renderpass_t begin_renderpass_of(const pb::BeginRenderpass& in)
{
    // The attachment list starts empty here and is filled below, because each element needs its
    // enum converted.
    begin_renderpass_t out{
        in.tag_id(), in.value_2(), in.value_3(), in.value_4(), in.value_5(), labels_of(in.debug_label()), {}};
    out.attachments.reserve(static_cast<std::size_t>(in.attachments_size()));
    for (const auto& attachment : in.attachments()) {
        out.attachments.push_back({static_cast<std::int32_t>(attachment.type()), attachment.index(),
                                   attachment.value_3(), attachment.value_4(), attachment.value_5()});
    }
    return out;
}

} // namespace

void decode_timeline_record(std::span<const std::uint8_t> frame, timeline_record_visitor_t& visitor)
{
    // ParseFromArray takes an int size, so a larger frame would be cut or turn negative in the
    // cast below.
    VANTOR_ASSERT_MSG(frame.size() <= std::size_t{std::numeric_limits<std::int32_t>::max()},
                      "frame.size() <= 2147483647");
    static constexpr std::uint8_t no_bytes = 0;
    pb::TimelineRecord record;
    // An empty span may hold a null pointer, so the address of a real byte is passed with size 0
    // instead.
    if (!record.ParseFromArray(frame.empty() ? &no_bytes : frame.data(), static_cast<int>(frame.size()))) {
        throw codec_exception_t(codec_error_t::invalid_gpu_timeline_layer_message, "failed to parse frame");
    }
    // Field order; a dispatch_data_graph has no visitor operation.
    if (record.has_header()) {
        visitor.visit(header_t{static_cast<std::int32_t>(record.header().version())});
    }
    if (record.has_device_metadata()) {
        const auto& in = record.device_metadata();
        visitor.visit(
            device_metadata_t{in.value_1(), in.value_2(), in.value_3(), in.value_4(), in.value_5(), in.name()});
    }
    if (record.has_frame()) {
        const auto& in = record.frame();
        visitor.visit(frame_t{in.frame_id(), in.value_2(), in.timestamp()});
    }
    if (record.has_submit()) {
        const auto& in = record.submit();
        visitor.visit(submit_t{in.timestamp(), in.value_2(), in.submit_id()});
    }
    if (record.has_begin_renderpass()) {
        visitor.visit(begin_renderpass_of(record.begin_renderpass()));
    }
    if (record.has_continue_renderpass()) {
        const auto& in = record.continue_renderpass();
        visitor.visit(continue_renderpass_t{in.tag_id(), in.value_2(), labels_of(in.debug_label())});
    }
    if (record.has_dispatch()) {
        visitor.visit(dispatch_t{dispatch_fields_of(record.dispatch())});
    }
    if (record.has_trace_rays()) {
        visitor.visit(trace_rays_t{dispatch_fields_of(record.trace_rays())});
    }
    if (record.has_image_transfer()) {
        visitor.visit(image_transfer_t{transfer_fields_of(record.image_transfer())});
    }
    if (record.has_buffer_transfer()) {
        visitor.visit(buffer_transfer_t{transfer_fields_of(record.buffer_transfer())});
    }
    if (record.has_acceleration_structure_build()) {
        visitor.visit(acceleration_structure_build_t{transfer_fields_of(record.acceleration_structure_build())});
    }
    if (record.has_acceleration_structure_transfer()) {
        visitor.visit(acceleration_structure_transfer_t{transfer_fields_of(record.acceleration_structure_transfer())});
    }
}

// An unknown version gives an empty view and no error. The view refers to a string literal, so it
// stays valid for the whole run.
std::string_view header_version_name(std::int32_t version) noexcept
{
    return version == pb::version_1 ? "version_1" : "";
}

} // namespace vantor::ds::tessly_timeline
