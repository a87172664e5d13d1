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
#include <utility>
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

    cam_track_node_t() = default;
    cam_track_node_t(std::uint32_t uid_, std::uint32_t parent_uid_, std::vector<cam_track_node_t> children_,
                     std::string name_)
        : uid(uid_), parent_uid(parent_uid_), children(std::move(children_)), name(std::move(name_))
    {}
    cam_track_node_t(const cam_track_node_t&) = default;
    cam_track_node_t(cam_track_node_t&&) noexcept = default;
    cam_track_node_t& operator=(const cam_track_node_t&) = default;
    cam_track_node_t& operator=(cam_track_node_t&&) noexcept = default;
    // A capture's track chain may be as deep as it has tracks: the subtree
    // goes without recursion.
    ~cam_track_node_t();

    friend bool operator==(const cam_track_node_t&, const cam_track_node_t&) = default;
};

// Where each track of a view's tree is, so that a track record finds its
// parent without a search of the tree. It lives beside the tree it indexes;
// a copy starts empty and is rebuilt from its own tree when a record needs it.
class cam_track_index_t {
public:
    cam_track_index_t() = default;
    cam_track_index_t(const cam_track_index_t&) noexcept {}
    cam_track_index_t(cam_track_index_t&&) noexcept = default;
    cam_track_index_t& operator=(const cam_track_index_t&) noexcept
    {
        clear();
        return *this;
    }
    cam_track_index_t& operator=(cam_track_index_t&&) noexcept = default;

    // Appends the node to its parent's children, or to `tracks` when it has
    // none. The parent is the first node of its uid in depth-first pre-order,
    // as find_cam_track finds it. False, with nothing added, when no node has
    // the parent's uid.
    bool add(std::vector<cam_track_node_t>& tracks, cam_track_node_t node);

private:
    struct entry_t {
        cam_track_node_t* node = nullptr;
        std::uint32_t parent = 0;
        // An ancestor, for depth-first order comparisons in log time.
        std::uint32_t jump = 0;
        std::uint32_t depth = 0;
        // Among its parent's children.
        std::uint32_t position = 0;
        std::uint32_t first_child = none;
        std::uint32_t last_child = none;
        std::uint32_t next_sibling = none;
    };
    static constexpr std::uint32_t none = 0xFFFFFFFF;
    // Entry 0 stands for the top level.
    static constexpr std::uint32_t top_level = 0;

    void clear() noexcept
    {
        entries_.clear();
        first_of_uid_.clear();
    }
    void build(std::vector<cam_track_node_t>& tracks);
    std::uint32_t append(std::uint32_t parent, cam_track_node_t& node);
    std::vector<cam_track_node_t>& children_of(std::vector<cam_track_node_t>& tracks, std::uint32_t entry);
    std::uint32_t ancestor_at(std::uint32_t entry, std::uint32_t depth) const noexcept;
    bool precedes(std::uint32_t a, std::uint32_t b) const noexcept;

    std::vector<entry_t> entries_;
    input_map_t<std::uint32_t, std::uint32_t> first_of_uid_;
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
    // The track records' parents, while the stream is read.
    cam_track_index_t track_index;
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
