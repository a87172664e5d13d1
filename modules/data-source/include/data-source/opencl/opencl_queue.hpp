#pragma once

// The OpenCL contexts, devices and command queues an application's Dulra
// instrumentation names, each by its 64-bit handle, with the CAM track
// identifiers they are drawn on.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/types/input_hash.hpp"
#include "data-source/opencl/cam_uid_allocator.hpp"

namespace vantor::ds::opencl {

// Numbers keys 0, 1, 2, ... in order of first sight; never forgets one.
class dense_index_map_t {
public:
    std::uint64_t index_of(std::uint64_t key) { return indices_.try_emplace(key, indices_.size()).first->second; }
    std::uint64_t size() const noexcept { return indices_.size(); }
    // The key's number, without giving it one.
    std::optional<std::uint64_t> find(std::uint64_t key) const
    {
        const auto found = indices_.find(key);
        return found == indices_.end() ? std::nullopt : std::optional<std::uint64_t>(found->second);
    }

private:
    input_map_t<std::uint64_t, std::uint64_t> indices_;
};

struct opencl_device_t;

struct opencl_context_t {
    std::uint64_t handle = 0;
    cam_track_uid_t track_uid = cam_track_uid_t::invalid;
    // The generator's allocator, which outlives every context.
    cam_uid_allocator_t* uids = nullptr;
    std::map<std::string, std::shared_ptr<opencl_device_t>> devices;
};

struct opencl_device_t {
    opencl_context_t* context = nullptr; // the owning context
    std::string name;
    // The number of each queue on this device, as its track label shows it.
    dense_index_map_t queue_indices;
    cam_track_uid_t track_uid = cam_track_uid_t::invalid;
};

struct opencl_queue_t {
    std::uint64_t handle = 0;
    std::shared_ptr<opencl_context_t> context; // empty until bound
    std::shared_ptr<opencl_device_t> device;   // empty until bound
    // Announced before binding; the device's name once bound.
    std::string device_name;
    // Taken in this order, consecutive; the queue track is the parent of the
    // other four.
    cam_track_uid_t job_chain_track = cam_track_uid_t::invalid;
    cam_track_uid_t execution_track = cam_track_uid_t::invalid;
    cam_track_uid_t memory_track = cam_track_uid_t::invalid;
    cam_track_uid_t queue_track = cam_track_uid_t::invalid;
    cam_track_uid_t sync_track = cam_track_uid_t::invalid;
};

template <typename object_t>
using handle_table_t = input_map_t<std::uint64_t, std::shared_ptr<object_t>>;
using context_table_t = handle_table_t<opencl_context_t>;
using queue_table_t = handle_table_t<opencl_queue_t>;

// The context of handle, made with the next track uid when the table has
// none.
const std::shared_ptr<opencl_context_t>& create_context(context_table_t& contexts, std::uint64_t handle,
                                                        cam_uid_allocator_t& uids);

// The queue of handle, made with five consecutive track uids when the table
// has none (all five are taken before the queue exists, so exhaustion
// leaves no queue behind).
const std::shared_ptr<opencl_queue_t>& get_or_create_queue(queue_table_t& queues, std::uint64_t handle,
                                                           cam_uid_allocator_t& uids);

// Binds an unbound queue to the context and to the device of that name in
// it, made when the context has none, and numbers the queue on the device.
// A bound queue stays as it is. An empty context fails "ctx != nullptr".
std::shared_ptr<opencl_device_t>& get_or_create_device(opencl_queue_t& queue, std::shared_ptr<opencl_context_t> context,
                                                       const std::string& device_name);

} // namespace vantor::ds::opencl
