/*
 * Builds the timeline's track tree of device, process, context and queue, and returns the track
 * uid for a queue. Each level is defined at the consumer the first time it is seen, parent before
 * child, and is then found again in nested maps. Queues whose type has a stream slot on the GPU
 * family share that slot's track within their context; queues of type other get separate tracks.
 */
#include "data-source/perfetto/renderstages/cam_hierarchy_manager.hpp"

#include <optional>
#include <string>

#include "core/assertion_failure.hpp"
#include "data-source/perfetto/renderstages/format_handle.hpp"

namespace vantor::ds::perfetto::renderstages {
namespace {

// Passed as the parent of device tracks, which are the top level. It is negative and so cannot
// equal a small track uid.
constexpr std::int32_t root_parent = -1;
// Keeps the low 56 bits of a context for its label. The map key is the full value, so contexts
// that differ only in the top byte have separate tracks with the same label.
constexpr std::uint64_t context_handle_mask = (std::uint64_t{1} << 56) - 1;
constexpr std::int32_t last_gpu_family = 6;
constexpr std::size_t placed_queue_type_count = 7; // compute to transfer; other gets its own track

// Indexed by the slot's enum value, so the order here has to follow stream_slot_t.
constexpr std::array<std::string_view, stream_slot_count> slot_names{
    "Compute stream",    "Geometry stream", "Non-fragment stream",
    "Fragment stream",   "Transfer stream", "Geometry and binning phase stream",
    "Main phase stream",
};

using slot_column_t = std::array<stream_slot_t, placed_queue_type_count>;
using enum stream_slot_t;

// Rows are queue types compute, vertex, non-fragment, binning, fragment,
// main, transfer; each GPU generation splits the geometry work differently.
constexpr slot_column_t family_0_slots{compute,  geometry,   non_fragment, geometry_and_binning_phase,
                                       fragment, main_phase, transfer};
// Vertex, non-fragment and binning queues share the non-fragment stream, and main shares the
// fragment stream.
constexpr slot_column_t families_1_to_4_slots{compute,  non_fragment, non_fragment, non_fragment,
                                              fragment, fragment,     transfer};
// As in families 1 to 4, but the three geometry types go to the geometry stream.
constexpr slot_column_t family_5_slots{compute, geometry, geometry, geometry, fragment, fragment, transfer};
// The three geometry types share one stream, and fragment queues join main queues on the main
// phase stream.
constexpr slot_column_t family_6_slots{
    compute, geometry_and_binning_phase, geometry_and_binning_phase, geometry_and_binning_phase, main_phase, main_phase,
    transfer};

const slot_column_t& slots_of_family(std::int32_t family)
{
    VANTOR_ASSERT_MSG(family >= 0 && family <= last_gpu_family, "Invalid dulra_gpu_family_t");
    switch (family) {
    case 0:
        return family_0_slots;
    case 5:
        return family_5_slots;
    case 6:
        return family_6_slots;
    // The assertion above leaves only families 1 to 4 for this branch.
    default:
        return families_1_to_4_slots;
    }
}

// The slot of a queue, or none when it gets a track of its own.
std::optional<stream_slot_t> slot_of_queue(std::int32_t family, queue_type_t queue_type)
{
    const auto type = static_cast<std::int32_t>(queue_type);
    // A negative type from a damaged record is as unknown as one above 7.
    VANTOR_ASSERT_MSG(type >= 0 && type <= static_cast<std::int32_t>(queue_type_t::other), "Invalid queue_type_t");
    // Fetched before the test for other, so that an invalid family is caught for such queues too.
    const slot_column_t& slots = slots_of_family(family);
    if (queue_type == queue_type_t::other) {
        return std::nullopt;
    }
    return slots[static_cast<std::size_t>(type)];
}

} // namespace

// The slot has to be a real enumerator, since its value is used directly as the index.
std::string_view stream_slot_name(stream_slot_t slot) noexcept
{
    return slot_names[static_cast<std::size_t>(slot)];
}

// The queue type and name matter only at the first call for a hardware queue id in its context.
// Later calls return the uid recorded then, even if the type or name differs.
std::uint32_t cam_hierarchy_manager_t::get_queue_track(std::uint64_t device_key, std::uint32_t process_id,
                                                       std::uint64_t context, std::uint64_t hw_queue_id,
                                                       queue_type_t queue_type, std::string_view queue_name)
{
    // The view has to exist before the first track is defined in it.
    if (!view_defined_) {
        consumer_->define_view(dulra_timeline_view_uid, std::string(dulra_timeline_view_name));
        view_defined_ = true;
    }

    // One lookup both finds the node and inserts an empty one if it is missing; the flag tells
    // whether the track still has to be defined.
    auto [device_it, new_device] = devices_.try_emplace(device_key);
    device_node_t& device = device_it->second;
    if (new_device) {
        device.track_uid = next_track_uid();
        consumer_->define_track(dulra_timeline_view_uid, root_parent, device.track_uid,
                                "Device " + format_cam_handle(device_key));
    }

    auto [process_it, new_process] = device.processes.try_emplace(process_id);
    process_node_t& process = process_it->second;
    if (new_process) {
        process.track_uid = next_track_uid();
        consumer_->define_track(dulra_timeline_view_uid, static_cast<std::int32_t>(device.track_uid), process.track_uid,
                                "PID " + std::to_string(process_id));
    }

    auto [context_it, new_context] = process.contexts.try_emplace(context);
    context_node_t& context_node = context_it->second;
    if (new_context) {
        context_node.track_uid = next_track_uid();
        // Sets aside a block of uids right after the context's own, whether or not the slots are
        // ever used. Without this, place_queue would compute uids that are also given to other
        // tracks.
        track_uid_counter_ += stream_slot_count; // the context's stream slots
        consumer_->define_track(dulra_timeline_view_uid, static_cast<std::int32_t>(process.track_uid),
                                context_node.track_uid, "Context " + format_cam_handle(context & context_handle_mask));
    }

    if (const auto placed = context_node.queue_tracks.find(hw_queue_id); placed != context_node.queue_tracks.end()) {
        return placed->second;
    }
    return place_queue(context_node, hw_queue_id, queue_type, queue_name);
}

// Gives a new queue its track: the shared one of its slot, or a fresh one when slot_of_queue
// returns none. Either way the uid is recorded in the context, so the next call for this queue
// finds it.
std::uint32_t cam_hierarchy_manager_t::place_queue(context_node_t& context, std::uint64_t hw_queue_id,
                                                   queue_type_t queue_type, std::string_view queue_name)
{
    const auto parent = static_cast<std::int32_t>(context.track_uid);
    if (const auto slot = slot_of_queue(gpu_family_, queue_type)) {
        const auto index = static_cast<std::size_t>(*slot);
        // The uid follows from the slot alone: a context with uid 10 has slot 0 at 11 and slot 3
        // at 14.
        const std::uint32_t uid = context.track_uid + 1 + static_cast<std::uint32_t>(index);
        context.queue_tracks.emplace(hw_queue_id, uid);
        // A second queue on the slot shares the track: defining it again
        // would give the report two tracks of one uid.
        if (!context.slot_defined[index]) {
            context.slot_defined[index] = true;
            consumer_->define_track(dulra_timeline_view_uid, parent, uid, std::string(stream_slot_name(*slot)));
        }
        return uid;
    }
    // Comes from the general counter, outside the block set aside for the slots.
    const std::uint32_t uid = next_track_uid();
    context.queue_tracks.emplace(hw_queue_id, uid);
    std::string name = "Stream " + format_cam_handle(hw_queue_id);
    // The queue name is added in brackets after the handle, and left out together with the
    // brackets when empty.
    if (!queue_name.empty()) {
        name.append(" (").append(queue_name).append(")");
    }
    consumer_->define_track(dulra_timeline_view_uid, parent, uid, std::move(name));
    return uid;
}

} // namespace vantor::ds::perfetto::renderstages
