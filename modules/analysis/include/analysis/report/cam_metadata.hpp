#pragma once

// The definitions of one CAM report stream as the report loads them: its
// view, label texts, track tree and the descriptions and properties of GPU
// timeline jobs. read_cam_metadata applies one definition record (token and
// payload, in index.db order) to the stream's view. Payload layouts:
//
//   0 view             view uid u32, vm uid i64, name text, process utid i64
//   1 label            label id u32, text text
//   2 track            track uid u32, parent track uid u32 (all ones: top
//                      level), name text
//   3 job_description  key i64, first value i64, second value i64, kind
//                      byte 0-6, the kind's fields, debug label text list
//   4 job_properties   key i64, then three optional i64 and one optional
//                      u32 (presence byte, value when not 0)
//
// A whole payload is decoded before the view is looked at, so a damaged
// payload fails with its decoding error. Bytes after the last field are
// ignored.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "analysis/db/codec/field_readers.hpp"
#include "analysis/report/cam_metadata_token.hpp"
#include "core/types/input_hash.hpp"
#include "core/warning_tracker.hpp"

namespace vantor::analysis::report {

struct cam_track_node_t {
    std::uint32_t uid = 0;
    std::uint32_t parent_uid = 0xFFFFFFFF;
    std::vector<cam_track_node_t> children;
    std::string name;

    friend bool operator==(const cam_track_node_t&, const cam_track_node_t&) = default;
};

using ::vantor::db::codec::render_pass_attachment_t;

struct cam_render_pass_details_t {
    std::array<std::uint32_t, 4> values{};
    std::vector<render_pass_attachment_t> attachments;
    friend bool operator==(const cam_render_pass_details_t&, const cam_render_pass_details_t&) = default;
};

// Dispatch and trace-rays jobs: three values.
struct cam_three_values_details_t {
    std::array<std::int64_t, 3> values{};
    friend bool operator==(const cam_three_values_details_t&, const cam_three_values_details_t&) = default;
};

// Transfers and acceleration-structure jobs: a 64-bit and a 32-bit value.
struct cam_transfer_details_t {
    std::int64_t value = 0;
    std::uint32_t value_32 = 0;
    friend bool operator==(const cam_transfer_details_t&, const cam_transfer_details_t&) = default;
};

// By kind: render pass, dispatch, trace rays, image transfer, buffer
// transfer, acceleration structure build, acceleration structure transfer.
using gpu_job_details_t =
    std::variant<cam_render_pass_details_t, cam_three_values_details_t, cam_three_values_details_t,
                 cam_transfer_details_t, cam_transfer_details_t, cam_transfer_details_t, cam_transfer_details_t>;

struct cam_job_description_t {
    std::int64_t first_value = 0;
    std::int64_t second_value = 0;
    gpu_job_details_t details;
    std::vector<std::string> debug_label;
    friend bool operator==(const cam_job_description_t&, const cam_job_description_t&) = default;
};

struct cam_job_properties_t {
    std::optional<std::int64_t> first;
    std::optional<std::int64_t> second;
    std::optional<std::int64_t> third;
    std::optional<std::uint32_t> fourth;
    friend bool operator==(const cam_job_properties_t&, const cam_job_properties_t&) = default;
};

struct cam_view_metadata_t {
    std::vector<cam_track_node_t> tracks;
    input_map_t<std::uint32_t, std::string> labels;
    input_map_t<std::int64_t, cam_job_description_t> job_descriptions;
    input_map_t<std::int64_t, cam_job_properties_t> job_properties;
    std::string name;
    std::int64_t process_utid = -1;
    std::uint32_t view_uid = 0;
    std::int64_t vm_uid = 0;
};

// The stream being read: its view once token 0 came, and where warnings go.
struct cam_metadata_state_t {
    std::optional<cam_view_metadata_t>& view;
    warning_tracker_t& warnings;
};

// Applies one definition record. Failures: a token outside 0-4 "Unexpected
// metadata token" (before the payload is read), a second view "result ==
// std::nullopt", another token before the view "result != std::nullopt", a
// repeated description or properties key "inserted", a kind above 6
// "Invalid index for tag list", and the field readers' decoding errors. A
// track whose parent is not in the tree is dropped with the warning "Could
// not find parent track #<uid>".
void read_cam_metadata(const cam_metadata_state_t& state, std::int64_t token, std::span<const std::uint8_t> payload);

// The first node with the uid, depth first, parents before children.
const cam_track_node_t* find_cam_track(std::uint32_t uid, std::span<const cam_track_node_t> nodes);
cam_track_node_t* find_cam_track(std::uint32_t uid, std::span<cam_track_node_t> nodes);

} // namespace vantor::analysis::report
