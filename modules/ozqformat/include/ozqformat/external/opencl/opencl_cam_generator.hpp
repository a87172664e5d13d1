#pragma once

// The OpenCL side of a machine's Dulra channels: the object model that the
// driver's software-trace messages fill, and the rendering of finished
// commands as the jobs and tracks of the "OpenCL" CAM view. One generator
// exists per VM and pass, shared by all Dulra channels of the VM; both passes
// run the same code and differ only in their output.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/input_hash.hpp"
#include "core/warning.hpp"
#include "data-source/opencl/cam_uid_allocator.hpp"
#include "data-source/opencl/opencl_command.hpp"
#include "data-source/opencl/opencl_queue.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::external::opencl {

using ds::opencl::cam_job_uid_t;
using ds::opencl::cam_track_uid_t;

// Where a generator's results go. Pass one observes the jobs' start times and
// marks pieces that carry a warning or the view's first definition; pass two
// queues the jobs and writes the definitions and warnings.
class opencl_cam_output_t {
public:
    virtual ~opencl_cam_output_t() = default;
    virtual void note_job(const capture::timestamp_tuple_t& start, events::cam_job_event_t&& job) = 0;
    // The first definition of a generator (view_defined clear) also defines
    // the view and its host track, and sets the flag.
    virtual void define_track(bool& view_defined, cam_track_uid_t host_track, std::uint32_t parent_track,
                              cam_track_uid_t track, std::string_view name) = 0;
    virtual void add_warning(warning_t warning) = 0;
};

// A CAM parent or job of none.
inline constexpr std::uint32_t no_cam_uid = 0xFFFFFFFF;

// The category of the v-th value of a category counter: four colours in turn.
constexpr std::uint32_t opencl_category_value(std::uint64_t v) noexcept
{
    return static_cast<std::uint32_t>(v % 4 + 1) << 24;
}

// "OpenCL Context: 0x" and eight hexadecimal digits, sixteen from 2^32 on;
// "Unknown Context" for handle 0.
std::string opencl_context_track_name(std::uint64_t handle);

struct pending_api_call_t {
    std::string name;
    std::uint64_t time = 0;
};

class opencl_cam_generator_t {
public:
    // Takes the host track first, so the first track handed out afterwards is 2.
    opencl_cam_generator_t();
    opencl_cam_generator_t(const opencl_cam_generator_t&) = delete;
    opencl_cam_generator_t& operator=(const opencl_cam_generator_t&) = delete;

    // --- The driver's messages, in the model.
    void add_enum_name(std::uint64_t value, std::string name);
    void set_command_api_name(std::uint64_t command, std::uint64_t api_name);
    void set_closure_timestamps(opencl_cam_output_t& out, std::uint64_t closure, std::uint64_t start,
                                std::uint64_t end);
    void set_kernel_name(std::uint64_t kernel, std::string name);
    void set_queue_device_name(std::uint64_t queue, std::string device_name);
    void add_thread_api_call(std::uint64_t time, std::uint64_t thread_id, std::uint64_t api_name);
    void flush_thread_api_calls(opencl_cam_output_t& out, std::uint64_t thread_id, std::uint64_t queue);
    void new_closure(std::uint64_t closure);
    void new_command(std::uint64_t command);
    void new_queue(std::uint64_t queue);
    void erase_closure(std::uint64_t closure);
    void erase_event(std::uint64_t event);
    // A command deleted before all its jobs have precise times is rendered
    // with the approximate ones and parked until the precise ones arrive.
    void delete_command(opencl_cam_output_t& out, std::uint64_t time, std::uint64_t thread_id, std::uint64_t command);
    void set_closure_end(std::uint64_t time, std::uint64_t closure);
    void set_closure_start(std::uint64_t time, std::uint64_t closure);
    void bind_closure_command(std::uint64_t closure, std::uint64_t command);
    void bind_closure_kernel(std::uint64_t time, std::uint64_t closure, std::uint64_t kernel);
    void bind_command_queue(std::uint64_t time, std::uint64_t command, std::uint64_t queue);
    void bind_queue_context(std::uint64_t queue, std::uint64_t context);
    void add_event_producer(std::uint64_t command, std::uint64_t event);
    void add_event_dependency(std::uint64_t event, std::uint64_t command);

    // --- Rendering.
    // Draws a finished command: a host job per selected chain job on its
    // thread's track, a GPU job on its queue's track, and a chain summary
    // when the chain has several jobs. An empty command fails
    // "command_object != nullptr".
    void process_command(opencl_cam_output_t& out, std::uint64_t time, std::uint64_t thread_id,
                         const std::shared_ptr<ds::opencl::opencl_command_t>& command);
    void note_opencl_view_event(opencl_cam_output_t& out, std::uint64_t start, cam_track_uid_t track, std::uint32_t job,
                                std::uint64_t duration, std::uint32_t category, std::uint32_t parent, std::string name,
                                std::vector<std::uint32_t> dependencies);
    cam_track_uid_t command_queue_property(const std::shared_ptr<ds::opencl::opencl_queue_t>& queue,
                                           ds::opencl::opencl_command_type_t type) const;
    std::uint32_t category_for_name(const std::optional<std::string>& name, ds::opencl::opencl_command_type_t type);
    std::optional<ds::opencl::parked_command_t> take_pending_entry(std::uint64_t command);
    void define_track(opencl_cam_output_t& out, std::uint32_t parent, cam_track_uid_t track, std::string_view name);

    // The sets one walk of define_queue_tracks shares between its queues.
    struct defined_tracks_t {
        std::set<std::uint64_t> contexts;
        // Devices by track: two contexts may each have a device of one name.
        std::set<cam_track_uid_t> devices;
        std::set<std::uint64_t> queues;
    };
    void define_queue_tracks(opencl_cam_output_t& out, const ds::opencl::opencl_queue_t& queue,
                             const std::shared_ptr<ds::opencl::opencl_device_t>& device, defined_tracks_t& defined);

    // The end of the VM's Dulra channels in a pass: commands still parked were
    // rendered when they were deleted and are dropped; every queue that got
    // jobs is bound (to its own context or the context of handle 0, on its
    // announced device or "Unknown Device") and gets its tracks.
    void finish_channels(opencl_cam_output_t& out);

    // The model, in the order the generator owns it.
    ds::opencl::cam_uid_allocator_t uids{1, 1};
    ds::opencl::closure_table_t closures;
    ds::opencl::kernel_table_t kernels;
    ds::opencl::command_table_t commands;
    ds::opencl::event_table_t events;
    ds::opencl::queue_table_t queues;
    ds::opencl::context_table_t contexts;
    std::map<std::string, std::uint32_t> category_by_name;
    std::map<std::uint64_t, ds::opencl::parked_command_t> parked_commands;
    std::map<std::uint64_t, cam_track_uid_t> thread_tracks;
    std::map<std::uint64_t, std::vector<pending_api_call_t>> thread_api_calls;
    std::map<std::uint64_t, std::string> enum_names;
    std::set<std::uint64_t> queues_with_jobs;
    std::set<std::uint64_t> queues_with_job_chains;
    std::vector<std::uint32_t> unrendered_job_uids;
    cam_track_uid_t host_track;
    std::uint64_t next_chain_category = 0;
    std::uint64_t next_execution_category = 1;
    std::uint64_t next_memory_category = 2;
    std::uint64_t next_sync_category = 3;
    bool approximate_times_warned = false;
    // Set by the zolp consumer as each software-trace stream starts: which of
    // the paired relation messages the visitor honours.
    bool newer_protocol = false;
    bool view_defined = false;

private:
    void emit_command_jobs(opencl_cam_output_t& out, const ds::opencl::opencl_command_t& command,
                           std::vector<ds::opencl::opencl_command_chain_job_t>& selected,
                           std::vector<std::uint32_t> dependencies, cam_track_uid_t target,
                           cam_track_uid_t thread_track);
    void unrendered(cam_job_uid_t uid);

    // Beside unrendered_job_uids, for the dependency checks.
    input_set_t<std::uint32_t> unrendered_index_;
};

} // namespace vantor::ozqformat::external::opencl
