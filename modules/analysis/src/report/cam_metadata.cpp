#include "analysis/report/cam_metadata.hpp"

#include <utility>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::report {
namespace {

namespace codec = ::vantor::db::codec;
using codec::read_byte;
using codec::read_optional_packed;
using codec::read_packed;
using codec::read_string;

constexpr std::uint32_t no_parent = 0xFFFFFFFF;

template <std::size_t index>
gpu_job_details_t read_transfer(byte_span_t& rest)
{
    cam_transfer_details_t details;
    details.value = read_packed<std::int64_t>(rest);
    details.value_32 = read_packed<std::uint32_t>(rest);
    return gpu_job_details_t(std::in_place_index<index>, details);
}

template <std::size_t index>
gpu_job_details_t read_three_values(byte_span_t& rest)
{
    cam_three_values_details_t details;
    for (auto& value : details.values) {
        value = read_packed<std::int64_t>(rest);
    }
    return gpu_job_details_t(std::in_place_index<index>, details);
}

gpu_job_details_t read_job_details(byte_span_t& rest)
{
    switch (read_byte(rest)) {
    case 0: {
        cam_render_pass_details_t details;
        for (auto& value : details.values) {
            value = read_packed<std::uint32_t>(rest);
        }
        details.attachments = codec::read_render_pass_attachments(rest);
        return gpu_job_details_t(std::in_place_index<0>, std::move(details));
    }
    case 1:
        return read_three_values<1>(rest);
    case 2:
        return read_three_values<2>(rest);
    case 3:
        return read_transfer<3>(rest);
    case 4:
        return read_transfer<4>(rest);
    case 5:
        return read_transfer<5>(rest);
    case 6:
        return read_transfer<6>(rest);
    default:
        VANTOR_FAIL("Invalid index for tag list");
    }
}

cam_view_metadata_t& view_of(const cam_metadata_state_t& state)
{
    VANTOR_ASSERT_MSG(state.view != std::nullopt, "result != std::nullopt");
    return *state.view;
}

void read_view(const cam_metadata_state_t& state, byte_span_t rest)
{
    cam_view_metadata_t view;
    view.view_uid = read_packed<std::uint32_t>(rest);
    view.vm_uid = read_packed<std::int64_t>(rest);
    view.name = read_string(rest);
    view.process_utid = read_packed<std::int64_t>(rest);
    VANTOR_ASSERT_MSG(state.view == std::nullopt, "result == std::nullopt");
    state.view = std::move(view);
}

void read_label(const cam_metadata_state_t& state, byte_span_t rest)
{
    const auto id = read_packed<std::uint32_t>(rest);
    auto text = read_string(rest);
    // The first text of an id wins.
    view_of(state).labels.try_emplace(id, std::move(text));
}

void read_track(const cam_metadata_state_t& state, byte_span_t rest)
{
    cam_track_node_t node;
    node.uid = read_packed<std::uint32_t>(rest);
    node.parent_uid = read_packed<std::uint32_t>(rest);
    node.name = read_string(rest);
    auto& view = view_of(state);
    if (node.parent_uid == no_parent) {
        view.tracks.push_back(std::move(node));
        return;
    }
    if (auto* parent = find_cam_track(node.parent_uid, std::span<cam_track_node_t>(view.tracks))) {
        parent->children.push_back(std::move(node));
        return;
    }
    state.warnings.add_warning("CAM metadata", "Could not find parent track #" + std::to_string(node.parent_uid),
                               warning_severity_t::low, warning_category_t::cam);
}

void read_job_description(const cam_metadata_state_t& state, byte_span_t rest)
{
    const auto key = read_packed<std::int64_t>(rest);
    cam_job_description_t description;
    description.first_value = read_packed<std::int64_t>(rest);
    description.second_value = read_packed<std::int64_t>(rest);
    description.details = read_job_details(rest);
    description.debug_label = codec::read_string_list(rest);
    const auto [it, inserted] = view_of(state).job_descriptions.try_emplace(key, std::move(description));
    VANTOR_ASSERT(inserted);
}

void read_job_properties(const cam_metadata_state_t& state, byte_span_t rest)
{
    const auto key = read_packed<std::int64_t>(rest);
    cam_job_properties_t properties;
    properties.first = read_optional_packed<std::int64_t>(rest);
    properties.second = read_optional_packed<std::int64_t>(rest);
    properties.third = read_optional_packed<std::int64_t>(rest);
    properties.fourth = read_optional_packed<std::uint32_t>(rest);
    const auto [it, inserted] = view_of(state).job_properties.try_emplace(key, properties);
    VANTOR_ASSERT(inserted);
}

// Depth first without recursion: a deep track chain from a capture cannot
// exhaust the stack.
template <class node_t>
node_t* find_in(std::uint32_t uid, std::span<node_t> nodes)
{
    std::vector<std::span<node_t>> stack{nodes};
    while (!stack.empty()) {
        auto& level = stack.back();
        if (level.empty()) {
            stack.pop_back();
            continue;
        }
        node_t& node = level.front();
        level = level.subspan(1);
        if (node.uid == uid) {
            return &node;
        }
        if (!node.children.empty()) {
            stack.push_back(std::span<node_t>(node.children));
        }
    }
    return nullptr;
}

} // namespace

void read_cam_metadata(const cam_metadata_state_t& state, std::int64_t token, std::span<const std::uint8_t> payload)
{
    switch (token) {
    case static_cast<std::int64_t>(cam_metadata_token_t::view):
        return read_view(state, payload);
    case static_cast<std::int64_t>(cam_metadata_token_t::label):
        return read_label(state, payload);
    case static_cast<std::int64_t>(cam_metadata_token_t::track):
        return read_track(state, payload);
    case static_cast<std::int64_t>(cam_metadata_token_t::job_description):
        return read_job_description(state, payload);
    case static_cast<std::int64_t>(cam_metadata_token_t::job_properties):
        return read_job_properties(state, payload);
    default:
        VANTOR_FAIL("Unexpected metadata token");
    }
}

const cam_track_node_t* find_cam_track(std::uint32_t uid, std::span<const cam_track_node_t> nodes)
{
    return find_in(uid, nodes);
}

cam_track_node_t* find_cam_track(std::uint32_t uid, std::span<cam_track_node_t> nodes)
{
    return find_in(uid, nodes);
}

} // namespace vantor::analysis::report
