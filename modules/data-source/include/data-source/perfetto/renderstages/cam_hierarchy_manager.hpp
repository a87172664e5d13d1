#pragma once

// The track tree of the "Dulra Timeline" view: a device track per GPU, a
// process track per process on it, a context track per graphics context of
// the process, and under each context the stream tracks its hardware queues
// are drawn on. Queues of one context share a small fixed set of streams
// chosen by the GPU family and the queue type; a queue of no known type gets
// a track of its own. Every track is defined once, the first time a queue
// needs it.

#include <array>
#include <cstdint>
#include <string_view>

#include "core/types/input_hash.hpp"
#include "data-source/perfetto/render_stage_names.hpp"
#include "data-source/perfetto/renderstages/renderstage_cam_track_event_consumer.hpp"

namespace vantor::ds::perfetto::renderstages {

inline constexpr std::uint32_t dulra_timeline_view_uid = 20220613;
inline constexpr std::string_view dulra_timeline_view_name = "Dulra Timeline";

// The streams every context reserves track uids for, in slot order.
enum class stream_slot_t : std::uint8_t {
    compute = 0,
    geometry = 1,
    non_fragment = 2,
    fragment = 3,
    transfer = 4,
    geometry_and_binning_phase = 5,
    main_phase = 6,
};
inline constexpr std::size_t stream_slot_count = 7;

std::string_view stream_slot_name(stream_slot_t slot) noexcept;

class cam_hierarchy_manager_t {
public:
    // gpu_family is the dulra_gpu_family_t of the stream's device; it is
    // checked only when a queue has to be placed.
    cam_hierarchy_manager_t(renderstage_cam_track_event_consumer_t& consumer, std::int32_t gpu_family) noexcept
        : consumer_(&consumer), gpu_family_(gpu_family)
    {}

    // The uid of the track the queue's jobs are drawn on, defining the view
    // and every missing track above it first. Throws assertion_failure_t
    // "Invalid dulra_gpu_family_t" or "Invalid queue_type_t" for a family or
    // queue type the stream table does not know.
    std::uint32_t get_queue_track(std::uint64_t device_key, std::uint32_t process_id, std::uint64_t context,
                                  std::uint64_t hw_queue_id, queue_type_t queue_type, std::string_view queue_name);

private:
    struct context_node_t {
        std::uint32_t track_uid = 0;
        // Slot tracks already defined; a slot shared by several queues is
        // defined once.
        std::array<bool, stream_slot_count> slot_defined{};
        input_map_t<std::uint64_t, std::uint32_t> queue_tracks;
    };
    struct process_node_t {
        std::uint32_t track_uid = 0;
        input_map_t<std::uint64_t, context_node_t> contexts;
    };
    struct device_node_t {
        std::uint32_t track_uid = 0;
        input_map_t<std::uint32_t, process_node_t> processes;
    };

    std::uint32_t next_track_uid() noexcept { return ++track_uid_counter_; }
    std::uint32_t place_queue(context_node_t& context, std::uint64_t hw_queue_id, queue_type_t queue_type,
                              std::string_view queue_name);

    renderstage_cam_track_event_consumer_t* consumer_;
    std::uint32_t track_uid_counter_ = 0;
    bool view_defined_ = false;
    input_map_t<std::uint64_t, device_node_t> devices_;
    std::int32_t gpu_family_;
};

} // namespace vantor::ds::perfetto::renderstages
