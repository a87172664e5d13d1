/*
 * Records what a timeline parser reports so that tests can compare it with an expected list. Each
 * `visit` overload copies its message into one variant type, which keeps messages of different
 * types in a single ordered vector. The printer turns a variant's index back into a name, so the
 * order of the variant's alternatives matters to it and to tests that compare the index with field
 * order.
 */
#pragma once

#include <ostream>
#include <variant>
#include <vector>

#include "data-source/tessly_timeline/timeline_record.hpp"

namespace vantor::ds::tessly_timeline {

using visited_t = std::variant<header_t, device_metadata_t, frame_t, submit_t, begin_renderpass_t,
                               continue_renderpass_t, dispatch_t, trace_rays_t, image_transfer_t, buffer_transfer_t,
                               acceleration_structure_build_t, acceleration_structure_transfer_t>;

// Keeps every member it is handed, in order.
class recording_visitor_t final : public timeline_record_visitor_t {
public:
    // Grows with each visit and is not cleared here, so several `parse` calls on one visitor add
    // up to one list.
    std::vector<visited_t> visits;

    void visit(const acceleration_structure_transfer_t& message) override { visits.emplace_back(message); }
    void visit(const acceleration_structure_build_t& message) override { visits.emplace_back(message); }
    void visit(const buffer_transfer_t& message) override { visits.emplace_back(message); }
    void visit(const image_transfer_t& message) override { visits.emplace_back(message); }
    void visit(const trace_rays_t& message) override { visits.emplace_back(message); }
    void visit(const dispatch_t& message) override { visits.emplace_back(message); }
    void visit(const continue_renderpass_t& message) override { visits.emplace_back(message); }
    void visit(const begin_renderpass_t& message) override { visits.emplace_back(message); }
    void visit(const submit_t& message) override { visits.emplace_back(message); }
    void visit(const frame_t& message) override { visits.emplace_back(message); }
    void visit(const device_metadata_t& message) override { visits.emplace_back(message); }
    void visit(const header_t& message) override { visits.emplace_back(message); }
};

// gtest's printer: the member's place in the record and its tag.
inline void PrintTo(const visited_t& visited, std::ostream* out)
{
    // Indexed by `visited.index()`, so names must stay in the order of the alternatives in
    // `visited_t`, one for each. `submit_t` is alternative 3 and prints as "Submit".
    constexpr const char* names[] = {"Header",
                                     "DeviceMetadata",
                                     "Frame",
                                     "Submit",
                                     "BeginRenderpass",
                                     "ContinueRenderpass",
                                     "Dispatch",
                                     "TraceRays",
                                     "ImageTransfer",
                                     "BufferTransfer",
                                     "AccelerationStructureBuild",
                                     "AccelerationStructureTransfer"};
    *out << names[visited.index()];
    std::visit(
        [out](const auto& message) {
            // Messages without a `tag_id` print their name alone; a dispatch with tag 10 prints as
            // "Dispatch tag 10".
            if constexpr (requires { message.tag_id; }) {
                *out << " tag " << message.tag_id;
            }
        },
        visited);
}

} // namespace vantor::ds::tessly_timeline
