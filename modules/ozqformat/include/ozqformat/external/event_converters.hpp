#pragma once

// The tessly GPU layer's timeline messages as pass-two events. Enumerated
// types are checked against the values the layer defines; an unknown one is
// inconsistent instrumentation data (assertion_failure_t "invalid
// ImageTransferType" and so on), never silently stored.

#include <cstdint>

#include "data-source/tessly_timeline/timeline_record.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::external {

// The 64-bit attachment value: bits 0-31 the attachment code (colour 0,
// depth 1, stencil 2, the colour attachment at index i 3 + i), bits 32-39 1
// when field 3 is false, bits 40-47 1 when field 4 is false, bits 48-55
// field 5.
std::uint64_t convert_attachment(const ds::tessly_timeline::renderpass_attachment_t& attachment);

events::frame_event_t convert(const ds::tessly_timeline::frame_t& message);
events::submit_event_t convert(const ds::tessly_timeline::submit_t& message);
// The render pass as it begins; its continuations are added by the channel.
events::render_pass_event_t convert(const ds::tessly_timeline::begin_renderpass_t& message);
events::dispatch_event_t convert(const ds::tessly_timeline::dispatch_t& message);
events::trace_rays_event_t convert(const ds::tessly_timeline::trace_rays_t& message);
events::image_transfer_event_t convert(const ds::tessly_timeline::image_transfer_t& message);
events::buffer_transfer_event_t convert(const ds::tessly_timeline::buffer_transfer_t& message);
events::acceleration_structure_build_event_t
convert(const ds::tessly_timeline::acceleration_structure_build_t& message);
events::acceleration_structure_transfer_event_t
convert(const ds::tessly_timeline::acceleration_structure_transfer_t& message);

} // namespace vantor::ozqformat::external
