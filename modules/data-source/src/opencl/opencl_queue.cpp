/*
 * Creates OpenCL contexts, queues and devices on first use and links them together. A context owns
 * its devices by name and carries the uid allocator, from which each new device takes its track. A
 * queue is created without a device and is bound to a context and device by a later call.
 */
#include "data-source/opencl/opencl_queue.hpp"

#include <array>

#include "core/assertion_failure.hpp"

namespace vantor::ds::opencl {

// A handle already in the table returns the existing context and takes no uid.
const std::shared_ptr<opencl_context_t>& create_context(context_table_t& contexts, std::uint64_t handle,
                                                        cam_uid_allocator_t& uids)
{
    if (const auto found = contexts.find(handle); found != contexts.end()) {
        return found->second;
    }
    auto context = std::make_shared<opencl_context_t>(
        opencl_context_t{.handle = handle, .track_uid = uids.next_track_uid(), .uids = &uids});
    return contexts.emplace(handle, std::move(context)).first->second;
}

const std::shared_ptr<opencl_queue_t>& get_or_create_queue(queue_table_t& queues, std::uint64_t handle,
                                                           cam_uid_allocator_t& uids)
{
    if (const auto found = queues.find(handle); found != queues.end()) {
        return found->second;
    }
    // The five uids are drawn before the queue is built, in the order in which the tracks are
    // assigned below.
    std::array<cam_track_uid_t, 5> tracks{};
    for (auto& track : tracks) {
        track = uids.next_track_uid();
    }
    auto queue = std::make_shared<opencl_queue_t>();
    queue->handle = handle;
    queue->job_chain_track = tracks[0];
    queue->execution_track = tracks[1];
    queue->memory_track = tracks[2];
    queue->queue_track = tracks[3];
    queue->sync_track = tracks[4];
    return queues.emplace(handle, std::move(queue)).first->second;
}

// The first call binds the queue for good: once it has a device, later calls return that one and
// ignore the context and name passed. Queues that name the same device in one context share a
// single device object.
std::shared_ptr<opencl_device_t>& get_or_create_device(opencl_queue_t& queue, std::shared_ptr<opencl_context_t> context,
                                                       const std::string& device_name)
{
    VANTOR_ASSERT_MSG(context != nullptr, "ctx != nullptr");
    if (queue.device) {
        return queue.device;
    }
    queue.context = std::move(context);
    // Read through the queue, since the context parameter was moved from on the line before.
    opencl_context_t& owner = *queue.context;
    auto found = owner.devices.find(device_name);
    if (found == owner.devices.end()) {
        auto device = std::make_shared<opencl_device_t>();
        // The context is held by address only, so the device does not keep alive the context that
        // owns it.
        device->context = &owner;
        device->name = device_name;
        device->track_uid = owner.uids->next_track_uid();
        found = owner.devices.emplace(device_name, std::move(device)).first;
    }
    queue.device = found->second;
    queue.device_name = queue.device->name;
    queue.device->queue_indices.index_of(queue.handle);
    return queue.device;
}

} // namespace vantor::ds::opencl
