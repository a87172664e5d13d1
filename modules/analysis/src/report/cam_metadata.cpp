/*
 * Decodes CAM metadata records, one per call, into the view held by the state, and keeps that
 * view's tracks as nested vectors of nodes. The view record has to come first, and a parent track
 * before its children. Beside the tree runs a flat index of entries, linked by number, which finds
 * a parent by uid without walking the tree and tells which of two nodes comes first in pre-order.
 * Its entries hold node addresses, so tracks have to be added through add, which repairs those
 * addresses when a vector grows.
 */
#include "analysis/report/cam_metadata.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::report {
namespace {

namespace codec = ::vantor::db::codec;
using codec::read_byte;
using codec::read_optional_packed;
using codec::read_packed;
using codec::read_string;

// A parent_uid with this value puts the track at the top level without a lookup.
constexpr std::uint32_t no_parent = 0xFFFFFFFF;

// The alternative is chosen by index because four of them are built from this one details type, so
// the type alone would be ambiguous.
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

// The leading byte is the index of the variant alternative. The reads consume rest as they go, so
// their order is the record layout and cannot be rearranged.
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
    // A second view record for the same stream fails here instead of replacing the first and the
    // data gathered in it.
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
    // Copied out because the node is moved into add even when add refuses it, and the warning
    // still needs the uid. A refused track is not kept for later, so tracks that name it as parent
    // are refused in turn, unless another track has its uid.
    const std::uint32_t parent_uid = node.parent_uid;
    if (view.track_index.add(view.tracks, std::move(node))) {
        return;
    }
    state.warnings.add_warning("CAM metadata", "Could not find parent track #" + std::to_string(parent_uid),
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
        // Advanced before the push_back below, which may reallocate the stack and leave level
        // dangling.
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

cam_track_node_t::~cam_track_node_t()
{
    if (children.empty()) {
        return;
    }
    // Every node below is taken out of its parent before it goes, so each
    // destructor this runs meets a node without children.
    std::vector<cam_track_node_t> pending = std::move(children);
    while (!pending.empty()) {
        cam_track_node_t node = std::move(pending.back());
        pending.pop_back();
        for (auto& child : node.children) {
            pending.push_back(std::move(child));
        }
        // The moved-out shells still count as children; dropping them lets the node's destructor
        // return at once instead of starting a pending list of its own.
        node.children.clear();
    }
}

std::vector<cam_track_node_t>& cam_track_index_t::children_of(std::vector<cam_track_node_t>& tracks,
                                                              std::uint32_t entry)
{
    return entry == top_level ? tracks : entries_[entry].node->children;
}

std::uint32_t cam_track_index_t::append(std::uint32_t parent, cam_track_node_t& node)
{
    const auto entry = static_cast<std::uint32_t>(entries_.size());
    entry_t& above = entries_[parent];
    // The jump pointers of a skew-binary ancestor list: any ancestor is
    // reached in a logarithmic number of steps.
    const entry_t& jump = entries_[above.jump];
    // When the parent's jump and the jump after it span equal distances, the new entry leaps over
    // both; otherwise it points at its parent. Along a single chain numbered by depth, entries 1
    // to 7 get the jumps 0, 1, 0, 3, 4, 3, 0.
    const bool even = above.depth - jump.depth == jump.depth - entries_[jump.jump].depth;
    entry_t added;
    added.node = &node;
    added.parent = parent;
    added.jump = even && parent != top_level ? jump.jump : parent;
    added.depth = above.depth + 1;
    if (above.last_child == none) {
        above.first_child = entry;
    } else {
        added.position = entries_[above.last_child].position + 1;
        entries_[above.last_child].next_sibling = entry;
    }
    // Both above and jump refer into entries_, so their use has to end before push_back, which may
    // move the array.
    above.last_child = entry;
    entries_.push_back(added);
    first_of_uid_.try_emplace(node.uid, entry);
    return entry;
}

void cam_track_index_t::build(std::vector<cam_track_node_t>& tracks)
{
    clear();
    // The entry numbered top_level stands for the track list itself, which is why children_of maps
    // it to tracks.
    entries_.push_back(entry_t{});
    // Pre-order, so that the first entry of a uid is the first node of it.
    std::vector<std::pair<std::uint32_t, std::span<cam_track_node_t>>> stack{{top_level, std::span(tracks)}};
    while (!stack.empty()) {
        auto& [parent, rest] = stack.back();
        if (rest.empty()) {
            stack.pop_back();
            continue;
        }
        cam_track_node_t& node = rest.front();
        rest = rest.subspan(1);
        const std::uint32_t entry = append(parent, node);
        if (!node.children.empty()) {
            stack.emplace_back(entry, std::span(node.children));
        }
    }
}

std::uint32_t cam_track_index_t::ancestor_at(std::uint32_t entry, std::uint32_t depth) const noexcept
{
    // Takes the jump unless it would go above the wanted depth. In a single chain, going from
    // depth 7 to depth 2 visits 6, 3 and 2. An entry already at or above that depth is returned as
    // it is.
    while (entries_[entry].depth > depth) {
        const entry_t& at = entries_[entry];
        entry = entries_[at.jump].depth >= depth ? at.jump : at.parent;
    }
    return entry;
}

// Whether a comes before b in depth-first pre-order: an ancestor comes
// before its descendants, and below their last common ancestor the earlier
// child's subtree comes first.
bool cam_track_index_t::precedes(std::uint32_t a, std::uint32_t b) const noexcept
{
    // Both are first raised to the shallower depth. If they meet there, one lies on the other's
    // path to the top, and a comes first when it is the one that was not raised.
    const std::uint32_t depth = std::min(entries_[a].depth, entries_[b].depth);
    std::uint32_t x = ancestor_at(a, depth);
    std::uint32_t y = ancestor_at(b, depth);
    if (x == y) {
        return x == a;
    }
    while (entries_[x].parent != entries_[y].parent) {
        // Entries of equal depth have jumps of equal depth, so x and y stay level. Different jumps
        // mean that the common ancestor is no lower than the jumps' parents, so both can leap;
        // equal jumps may overshoot it, so the step goes to the parents.
        if (entries_[x].jump != entries_[y].jump) {
            x = entries_[x].jump;
            y = entries_[y].jump;
        } else {
            x = entries_[x].parent;
            y = entries_[y].parent;
        }
    }
    return entries_[x].position < entries_[y].position;
}

bool cam_track_index_t::add(std::vector<cam_track_node_t>& tracks, cam_track_node_t node)
{
    // Built on first use; after that the index holds at least the top-level entry. Only the new
    // node itself gets an entry below, so it has to arrive without children.
    if (entries_.empty()) {
        build(tracks);
    }
    std::uint32_t parent = top_level;
    if (node.parent_uid != no_parent) {
        const auto found = first_of_uid_.find(node.parent_uid);
        if (found == first_of_uid_.end()) {
            return false;
        }
        parent = found->second;
    }
    const std::uint32_t uid = node.uid;
    std::vector<cam_track_node_t>& siblings = children_of(tracks, parent);
    const bool moves = siblings.size() == siblings.capacity();
    siblings.push_back(std::move(node));
    if (moves) {
        // The siblings moved: their entries follow them. Their own children
        // stay where they were, and the growth doubles, so this costs a
        // constant per track.
        std::size_t index = 0;
        // The new node has no entry yet, so this chain covers exactly the older siblings, in the
        // order of the vector.
        for (std::uint32_t sibling = entries_[parent].first_child; sibling != none;
             sibling = entries_[sibling].next_sibling) {
            entries_[sibling].node = &siblings[index++];
        }
    }
    const auto existing = first_of_uid_.find(uid);
    const bool uid_known = existing != first_of_uid_.end();
    const std::uint32_t prior = uid_known ? existing->second : none;
    const std::uint32_t entry = append(parent, siblings.back());
    // Lookup by uid has to give the first node in pre-order. If uid 7 sits under the second
    // top-level track and another 7 is added under the first, precedes climbs to the two top-level
    // entries, finds position 0 before 1, and the new entry takes over.
    if (uid_known && precedes(entry, prior)) {
        first_of_uid_[uid] = entry;
    }
    return true;
}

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

// Walks the tree instead of using the index, so the cost grows with the number of tracks. Gives
// the first match in pre-order, or null.
const cam_track_node_t* find_cam_track(std::uint32_t uid, std::span<const cam_track_node_t> nodes)
{
    return find_in(uid, nodes);
}

// Adding or removing children through this pointer would bypass the index and can leave its node
// addresses stale. The pointer itself is lost once the vector holding the node reallocates.
cam_track_node_t* find_cam_track(std::uint32_t uid, std::span<cam_track_node_t> nodes)
{
    return find_in(uid, nodes);
}

} // namespace vantor::analysis::report
