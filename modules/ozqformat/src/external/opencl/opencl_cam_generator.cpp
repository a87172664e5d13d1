/*
 * Builds the OpenCL part of a timeline from driver events that name closures, commands, queues,
 * kernels and contexts by handle. The model half links these objects as events arrive, in whatever
 * order the bindings come. Deleting a command draws it as jobs on its queue's tracks; if its times
 * are still approximate it is also parked, and is drawn again once exact times have reached all
 * its jobs. Jobs may be noted before their queue's tracks are defined, so finish_channels must run
 * last to define the tracks of the queues that were used.
 */
#include "ozqformat/external/opencl/opencl_cam_generator.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include "core/assertion_failure.hpp"
#include "data-source/opencl/cam_timeline_view_uid.hpp"

namespace vantor::ozqformat::external::opencl {
namespace {

using namespace ds::opencl;

constexpr std::string_view approximate_times_title = "OpenCL Timestamps";
constexpr std::string_view approximate_times_text =
    "OpenCL command start/stop times are approximate. For precise times, ensure the CL_QUEUE_PROFILING_ENABLE flag "
    "is set when you create a command queue with clCreateCommandQueue.";
constexpr std::string_view unknown_job_name = "Unknown";
constexpr std::string_view unknown_device_name = "Unknown Device";
// Handle 0 is the one opencl_context_track_name shows as "Unknown Context", so queues that never
// got a context are grouped under that title.
constexpr std::uint64_t context_of_unbound_queues = 0;

std::uint32_t raw(cam_track_uid_t uid) noexcept
{
    return static_cast<std::uint32_t>(uid);
}

std::uint32_t raw(cam_job_uid_t uid) noexcept
{
    return static_cast<std::uint32_t>(uid);
}

// True as well for a command without jobs, which is therefore processed at once and not parked.
bool all_precise(const opencl_command_t& command) noexcept
{
    return std::all_of(command.jobs.begin(), command.jobs.end(), [](const auto& job) { return job.precise; });
}

// Gives the next job in times_cursor order an exact range. A range that ends before it starts is
// dropped, and the job keeps its approximate times and stays imprecise.
void take_times(opencl_command_t& command, std::uint64_t start, std::uint64_t end)
{
    opencl_command_chain_job_t& job = command.next_job(command.times_cursor);
    if (end >= start) {
        job.start = start;
        job.end = end;
        job.precise = true;
    }
}

} // namespace

// Handles that fit in 32 bits are padded to 8 hex digits and larger ones to 16: 0x1234 gives
// "OpenCL Context: 0x00001234".
std::string opencl_context_track_name(std::uint64_t handle)
{
    if (handle == 0) {
        return "Unknown Context";
    }
    // Room for the "0x" prefix, 16 digits and the terminating null, the longest text the format
    // can write.
    char digits[2 + 16 + 1];
    const int width = handle >> 32 == 0 ? 8 : 16;
    std::snprintf(digits, sizeof digits, "0x%0*" PRIx64, width, handle);
    return std::string("OpenCL Context: ") + digits;
}

// The host track takes its uid from the uids member, so uids has to be declared before host_track
// in the class.
opencl_cam_generator_t::opencl_cam_generator_t() : host_track(uids.next_track_uid())
{}

// --- The model.

void opencl_cam_generator_t::add_enum_name(std::uint64_t value, std::string name)
{
    // The first name given for a value stays; later ones for the same value are ignored.
    enum_names.try_emplace(value, std::move(name));
}

// Names are handed to the command's jobs one after another through names_cursor, which is separate
// from the cursor for times. An unknown API value returns before the cursor is used, so it does
// not take up a job's turn.
void opencl_cam_generator_t::set_command_api_name(std::uint64_t command, std::uint64_t api_name)
{
    const auto name = enum_names.find(api_name);
    if (name == enum_names.end()) {
        return;
    }
    const std::shared_ptr<opencl_command_t> found = find_command(commands, command);
    if (!found) {
        return;
    }
    opencl_command_chain_job_t& job = found->next_job(found->names_cursor);
    if (!job.name) {
        job.name = name->second;
    }
}

// Exact times arrive per closure and are passed on to the closure's command. They may come after
// the command was deleted, since the closure still holds it; the parked entry is then looked up by
// handle and drawn again when its last job becomes precise.
void opencl_cam_generator_t::set_closure_timestamps(opencl_cam_output_t& out, std::uint64_t closure,
                                                    std::uint64_t start, std::uint64_t end)
{
    const std::shared_ptr<opencl_closure_t> found = find_closure(closures, closure);
    if (!found || !found->command) {
        return;
    }
    opencl_command_t& command = *found->command;
    take_times(command, start, end);
    const auto parked = parked_commands.find(command.handle);
    if (parked == parked_commands.end()) {
        return;
    }
    // A parked command under the same handle is nearly always this very
    // command, which has just taken the times; only another object takes
    // them again.
    if (parked->second.command.get() != &command) {
        take_times(*parked->second.command, start, end);
    }
    if (!all_precise(*parked->second.command)) {
        return;
    }
    // The entry is moved out and erased before drawing, because process_command can itself remove
    // parked entries and would otherwise meet this one again. Time and thread are those of the
    // deletion, not of this event.
    const parked_command_t entry = std::move(parked->second);
    parked_commands.erase(parked);
    process_command(out, entry.time, entry.thread_id, entry.command);
}

void opencl_cam_generator_t::set_kernel_name(std::uint64_t kernel, std::string name)
{
    const std::shared_ptr<opencl_kernel_t>& found = get_or_create_kernel(kernels, kernel);
    // The kernel is created even when the name is empty, but an empty name never replaces a known
    // one.
    if (!name.empty()) {
        found->name = std::move(name);
    }
}

// The device name and the context of a queue may come in either order. With the context known the
// device is bound now; otherwise the name is kept on the queue until bind_queue_context or
// finish_channels uses it.
void opencl_cam_generator_t::set_queue_device_name(std::uint64_t queue, std::string device_name)
{
    if (device_name.empty()) {
        return;
    }
    const std::shared_ptr<opencl_queue_t>& found = get_or_create_queue(queues, queue, uids);
    if (found->context) {
        get_or_create_device(*found, found->context, device_name);
    } else if (!found->device) {
        found->device_name = std::move(device_name);
    }
}

// The call is only stored per thread here, because its queue is not known yet;
// flush_thread_api_calls draws it later. Values without a registered name are dropped, and a
// registered but empty name becomes "Unknown".
void opencl_cam_generator_t::add_thread_api_call(std::uint64_t time, std::uint64_t thread_id, std::uint64_t api_name)
{
    const auto name = enum_names.find(api_name);
    if (name == enum_names.end()) {
        return;
    }
    thread_api_calls[thread_id].push_back({name->second.empty() ? std::string(unknown_job_name) : name->second, time});
}

// Draws the calls a thread has collected as zero-length jobs on the queue's sync track. The
// thread's list is taken out first, so a second flush does not draw them again.
void opencl_cam_generator_t::flush_thread_api_calls(opencl_cam_output_t& out, std::uint64_t thread_id,
                                                    std::uint64_t queue)
{
    const auto found = thread_api_calls.find(thread_id);
    if (found == thread_api_calls.end()) {
        return;
    }
    const std::vector<pending_api_call_t> calls = std::move(found->second);
    thread_api_calls.erase(found);
    if (calls.empty()) {
        return;
    }
    const cam_track_uid_t sync_track = get_or_create_queue(queues, queue, uids)->sync_track;
    // Without this, a queue that has only sync calls would get no tracks in finish_channels.
    queues_with_jobs.insert(queue);
    for (const pending_api_call_t& call : calls) {
        const std::uint32_t category = opencl_category_value(next_sync_category++);
        // Each call draws a fresh sync category, but the map keeps the first one stored for a
        // name. A command job of the same name later picks up that stored category through
        // category_for_name.
        category_by_name.try_emplace(call.name, category);
        const cam_job_uid_t job = uids.next_job_uid();
        note_opencl_view_event(out, call.time, sync_track, raw(job), 0, category, no_cam_uid, call.name, {});
    }
}

void opencl_cam_generator_t::new_closure(std::uint64_t closure)
{
    get_or_create_closure(closures, closure);
}

void opencl_cam_generator_t::new_command(std::uint64_t command)
{
    get_or_create_command(commands, command, uids);
}

void opencl_cam_generator_t::new_queue(std::uint64_t queue)
{
    get_or_create_queue(queues, queue, uids);
}

void opencl_cam_generator_t::erase_closure(std::uint64_t closure)
{
    closures.erase(closure);
}

void opencl_cam_generator_t::erase_event(std::uint64_t event)
{
    events.erase(event);
}

// Draws a command when its handle is released. With all times exact that is the final drawing;
// otherwise the approximate drawing appears now and the command is parked, so that
// set_closure_timestamps can complete it later.
void opencl_cam_generator_t::delete_command(opencl_cam_output_t& out, std::uint64_t time, std::uint64_t thread_id,
                                            std::uint64_t command)
{
    const std::shared_ptr<opencl_command_t> found = find_command(commands, command);
    if (!found) {
        return;
    }
    if (all_precise(*found)) {
        process_command(out, time, thread_id, found);
    } else {
        // Exact times that come after the deletion must start again from the first job.
        found->times_cursor = 0;
        const auto [entry, parked] = parked_commands.try_emplace(command, time, thread_id, found);
        // A handle reused while its first command still waits: the new
        // command is drawn now and never parked, so it is not lost.
        if (parked || entry->second.command != found) {
            process_command(out, time, thread_id, found);
        }
    }
    // Frees the handle for reuse. The object itself lives on while a parked entry, a closure or an
    // event still holds it.
    commands.erase(command);
}

// Sets the approximate end on the jobs that have no exact times. Zero counts as unset, so releases
// at 50, 30 and 40 leave an end of 30.
void opencl_cam_generator_t::set_closure_end(std::uint64_t time, std::uint64_t closure)
{
    const std::shared_ptr<opencl_closure_t> found = find_closure(closures, closure);
    if (!found || !found->command) {
        return;
    }
    // The earliest release wins.
    for (opencl_command_chain_job_t& job : found->command->jobs) {
        if (!job.precise && (job.end == 0 || job.end > time)) {
            job.end = time;
        }
    }
}

// Counterpart of set_closure_end for the approximate start: retains at 10, 20 and 15 leave a start
// of 20. Precise jobs are left alone.
void opencl_cam_generator_t::set_closure_start(std::uint64_t time, std::uint64_t closure)
{
    const std::shared_ptr<opencl_closure_t> found = find_closure(closures, closure);
    if (!found || !found->command) {
        return;
    }
    // The latest retain wins.
    for (opencl_command_chain_job_t& job : found->command->jobs) {
        if (!job.precise && (job.start == 0 || job.start < time)) {
            job.start = time;
        }
    }
    // A closure that starts marks its command as an execution, even after bind_command_queue has
    // set it to memory.
    found->command->type = opencl_command_type_t::execution;
}

// Closure, command and kernel may be bound in either order. Whichever of this method and
// bind_closure_kernel runs second finds the other link in place and adds the kernel job.
void opencl_cam_generator_t::bind_closure_command(std::uint64_t closure, std::uint64_t command)
{
    const std::shared_ptr<opencl_command_t> found = find_command(commands, command);
    if (!found) {
        return;
    }
    const std::shared_ptr<opencl_closure_t>& target = get_or_create_closure(closures, closure);
    target->command = found;
    if (target->kernel) {
        // The time is that of the earlier kernel binding, not of this call, and it later places
        // the host-side job.
        found->add_kernel_job(target->kernel_time, target->kernel);
        found->type = opencl_command_type_t::execution;
    }
}

void opencl_cam_generator_t::bind_closure_kernel(std::uint64_t time, std::uint64_t closure, std::uint64_t kernel)
{
    const std::shared_ptr<opencl_kernel_t>& found = get_or_create_kernel(kernels, kernel);
    const std::shared_ptr<opencl_closure_t>& target = get_or_create_closure(closures, closure);
    // Kept on the closure even when no command is known yet, so that bind_closure_command can add
    // the job afterwards.
    target->kernel = found;
    target->kernel_time = time;
    if (target->command) {
        target->command->add_kernel_job(time, found);
        target->command->type = opencl_command_type_t::execution;
    }
}

// The type is set to memory without looking at what it was; a kernel binding or closure start that
// comes later turns it into an execution. The enqueue time is also the lower bound below which
// process_command refuses a job's start.
void opencl_cam_generator_t::bind_command_queue(std::uint64_t time, std::uint64_t command, std::uint64_t queue)
{
    const std::shared_ptr<opencl_command_t> found = find_command(commands, command);
    if (!found) {
        return;
    }
    found->queue = get_or_create_queue(queues, queue, uids);
    found->type = opencl_command_type_t::memory;
    found->enqueue_time = time;
}

// Completes a device whose name came first, or else stores the context for a name that is still to
// come. A queue that already has a device and no waiting name is left as it is.
void opencl_cam_generator_t::bind_queue_context(std::uint64_t queue, std::uint64_t context)
{
    const std::shared_ptr<opencl_context_t>& found = create_context(contexts, context, uids);
    const std::shared_ptr<opencl_queue_t>& target = get_or_create_queue(queues, queue, uids);
    if (!target->device_name.empty()) {
        get_or_create_device(*target, found, target->device_name);
    } else if (!target->device) {
        // The device name may still come: it binds the queue to this context.
        target->context = found;
    }
}

// The event holds its producers by shared pointer, so a producer outlives its own deletion until
// the event is erased.
void opencl_cam_generator_t::add_event_producer(std::uint64_t command, std::uint64_t event)
{
    const std::shared_ptr<opencl_command_t> found = find_command(commands, command);
    if (!found) {
        return;
    }
    get_or_create_event(events, event)->producers.push_back(found);
}

// Links the command to all producers known at this moment; producers added to the event afterwards
// are not picked up.
void opencl_cam_generator_t::add_event_dependency(std::uint64_t event, std::uint64_t command)
{
    const std::shared_ptr<opencl_command_t> found = find_command(commands, command);
    if (!found) {
        return;
    }
    const std::shared_ptr<opencl_event_t> producer_event = find_event(events, event);
    if (!producer_event) {
        return;
    }
    for (const std::shared_ptr<opencl_command_t>& producer : producer_event->producers) {
        // Stored as a weak reference, so waiting commands neither keep each other alive nor form
        // ownership cycles.
        found->dependencies.push_back(producer);
    }
}

// --- Rendering.

void opencl_cam_generator_t::unrendered(cam_job_uid_t uid)
{
    unrendered_job_uids.push_back(raw(uid));
    unrendered_index_.insert(raw(uid));
}

// Picks the jobs that can be drawn, settles their end and name, and draws parked dependencies
// before the command itself. The time argument only closes jobs without a usable end, and the
// thread selects the host track. It calls itself for dependencies, so parked entries must be
// removed before each call.
void opencl_cam_generator_t::process_command(opencl_cam_output_t& out, std::uint64_t time, std::uint64_t thread_id,
                                             const std::shared_ptr<opencl_command_t>& command)
{
    VANTOR_ASSERT_MSG(command != nullptr, "command_object != nullptr");
    // A queue and a known type are both needed to choose a track; without them no job is selected,
    // and the queue access further down is never reached.
    const bool placeable = command->queue && (command->type == opencl_command_type_t::execution ||
                                              command->type == opencl_command_type_t::memory);
    std::vector<opencl_command_chain_job_t> selected;
    for (opencl_command_chain_job_t& job : command->jobs) {
        // Zero means that no start was ever seen for this job.
        if (job.start == 0) {
            unrendered(job.uid);
            continue;
        }
        // A job still open is closed at the given time, but never before its start: start 100 and
        // end 0 give 250 at time 250, and 100 at time 80. The change is made on the command's own
        // job, not on a copy.
        if (job.end < job.start) {
            job.end = std::max(job.start, time);
        }
        // A start earlier than the enqueue cannot belong to this enqueue, so the job is left out.
        if (job.start < command->enqueue_time || !placeable) {
            unrendered(job.uid);
            continue;
        }
        if (!job.name || job.name->empty()) {
            job.name = std::string(unknown_job_name);
        }
        // Given once per generator, at the first drawable execution job without exact times.
        // Memory commands do not trigger it.
        if (command->type == opencl_command_type_t::execution && !approximate_times_warned && !job.precise) {
            out.add_warning({std::string(approximate_times_title), std::string(approximate_times_text),
                             warning_category_t::opencl, warning_severity_t::low});
            approximate_times_warned = true;
        }
        selected.push_back(job);
    }
    if (selected.empty()) {
        // Marks the command's own uid, which is what dependants refer to, so that they drop the
        // link instead of pointing at a job that does not exist.
        unrendered(command->job_uid);
        return;
    }
    // emit_command_jobs takes the front element's start as the earliest, so the order must put the
    // lowest start first.
    std::sort(selected.begin(), selected.end());

    const cam_track_uid_t target = command_queue_property(command->queue, command->type);
    // A thread gets its host track the first time one of its commands is drawn, and keeps it for
    // all later ones.
    auto thread = thread_tracks.find(thread_id);
    if (thread == thread_tracks.end()) {
        thread = thread_tracks.emplace(thread_id, uids.next_track_uid()).first;
        define_track(out, raw(host_track), thread->second, "Thread " + std::to_string(thread_id));
    }

    const std::vector<std::weak_ptr<opencl_command_t>> waits_for = std::move(command->dependencies);
    // Emptied before the recursive calls, so a command reached again through its own dependencies
    // has nothing left to follow. The explicit clear is needed because a moved-from vector has no
    // guaranteed content.
    command->dependencies.clear();
    std::vector<std::uint32_t> dependencies;
    for (const std::weak_ptr<opencl_command_t>& weak : waits_for) {
        const std::shared_ptr<opencl_command_t> dependency = weak.lock();
        if (!dependency) {
            continue;
        }
        // A dependency that is still parked is drawn now, with its own deletion time and thread.
        // Its entry is gone after that, so exact times arriving later no longer redraw it.
        if (std::optional<parked_command_t> entry = take_pending_entry(dependency->handle)) {
            process_command(out, entry->time, entry->thread_id, entry->command);
        }
        // Tested after the recursive call, because that call may be what marks the dependency as
        // not drawn.
        if (!unrendered_index_.contains(raw(dependency->job_uid))) {
            dependencies.push_back(raw(dependency->job_uid));
        }
    }
    emit_command_jobs(out, *command, selected, std::move(dependencies), target, thread->second);
}

// Draws the selected jobs, each as a pair: a zero-length job on the host thread's track and a bar
// on the queue's track that names the first as its parent. Two or more jobs also get a bar that
// spans the whole chain. It needs at least one job, a command with a queue, and names that
// process_command has already filled in.
void opencl_cam_generator_t::emit_command_jobs(opencl_cam_output_t& out, const opencl_command_t& command,
                                               std::vector<opencl_command_chain_job_t>& selected,
                                               std::vector<std::uint32_t> dependencies, cam_track_uid_t target,
                                               cam_track_uid_t thread_track)
{
    const opencl_queue_t& queue = *command.queue;
    const std::uint64_t earliest_start = selected.front().start;
    // Jobs of 100 to 150 and 140 to 300 give a chain bar that starts at 100, lasts 200 and is
    // called "2jobs". The latest end is searched for because the job that starts last need not end
    // last.
    if (selected.size() >= 2) {
        std::uint64_t latest_end = 0;
        std::vector<std::uint32_t> chain;
        chain.reserve(selected.size());
        for (const opencl_command_chain_job_t& job : selected) {
            latest_end = std::max(latest_end, job.end);
            chain.push_back(raw(job.uid));
        }
        const std::uint32_t category = opencl_category_value(next_chain_category++);
        note_opencl_view_event(out, earliest_start, queue.job_chain_track, raw(command.job_uid),
                               latest_end - earliest_start, category, no_cam_uid,
                               std::to_string(selected.size()) + "jobs", std::move(chain));
        queues_with_jobs.insert(queue.handle);
        queues_with_job_chains.insert(queue.handle);
    }
    std::uint32_t previous = no_cam_uid;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        const opencl_command_chain_job_t& job = selected[i];
        // A lone job takes the command's uid, which a chain bar uses otherwise. Dependants can
        // thus always refer to the command's uid, whatever the number of jobs.
        const std::uint32_t uid = selected.size() == 1 ? raw(command.job_uid) : raw(job.uid);
        const std::uint32_t category = category_for_name(job.name, command.type);
        const cam_job_uid_t host_job = uids.next_job_uid();
        // The host job sits at the time its kernel was bound; jobs without a kernel time fall back
        // to the enqueue time.
        note_opencl_view_event(out, job.kernel_time.value_or(command.enqueue_time), thread_track, raw(host_job), 0,
                               category, no_cam_uid, *job.name, {});
        // Only the first job waits for the command's dependencies. Each later one waits for the
        // job before it, so the list can be moved out at index 0.
        note_opencl_view_event(out, earliest_start, target, uid, job.end - job.start, category, raw(host_job),
                               *job.name, i == 0 ? std::move(dependencies) : std::vector<std::uint32_t>{previous});
        queues_with_jobs.insert(queue.handle);
        previous = uid;
    }
}

// The single place where job events are built, so all of them share the same view and the
// monotonic clock. The parent uid travels in the signed aux_value field, and callers without a
// parent pass no_cam_uid.
void opencl_cam_generator_t::note_opencl_view_event(opencl_cam_output_t& out, std::uint64_t start,
                                                    cam_track_uid_t track, std::uint32_t job, std::uint64_t duration,
                                                    std::uint32_t category, std::uint32_t parent, std::string name,
                                                    std::vector<std::uint32_t> dependencies)
{
    events::cam_job_event_t event;
    event.view = static_cast<std::uint32_t>(cam_timeline_view_uid_t::zolp_opencl_timeline);
    event.job = job;
    event.track = raw(track);
    event.duration = duration;
    event.colour = category;
    event.aux_value = static_cast<std::int32_t>(parent);
    event.name = std::move(name);
    event.dependencies = std::move(dependencies);
    out.note_job({capture::clock_source_t::monotonic, start}, std::move(event));
}

// Callers must rule out a null queue and an unknown type; process_command does so by selecting
// jobs only when the command is placeable.
cam_track_uid_t opencl_cam_generator_t::command_queue_property(const std::shared_ptr<opencl_queue_t>& queue,
                                                               opencl_command_type_t type) const
{
    VANTOR_ASSERT_MSG(queue != nullptr, "Queue is null");
    switch (type) {
    case opencl_command_type_t::execution:
        return queue->execution_track;
    case opencl_command_type_t::memory:
        return queue->memory_track;
    case opencl_command_type_t::unknown:
        VANTOR_ASSERT_MSG(false, "Command type is unknown");
    }
    VANTOR_ASSERT_MSG(false, "Unexpected command type");
    return cam_track_uid_t::invalid;
}

// The name is looked up before the type, so equal names share one category even across execution,
// memory and sync. The type only decides which counter a new name draws from.
std::uint32_t opencl_cam_generator_t::category_for_name(const std::optional<std::string>& name,
                                                        opencl_command_type_t type)
{
    VANTOR_ASSERT_MSG(name.has_value(), "Name is null");
    if (const auto found = category_by_name.find(*name); found != category_by_name.end()) {
        return found->second;
    }
    std::uint64_t* counter = nullptr;
    switch (type) {
    case opencl_command_type_t::execution:
        counter = &next_execution_category;
        break;
    case opencl_command_type_t::memory:
        counter = &next_memory_category;
        break;
    case opencl_command_type_t::unknown:
        VANTOR_ASSERT_MSG(false, "Command type is unknown");
    }
    VANTOR_ASSERT_MSG(counter != nullptr, "Unexpected command type");
    const std::uint32_t category = opencl_category_value((*counter)++);
    category_by_name.emplace(*name, category);
    return category;
}

// Takes the entry out of the map before returning it, so the caller can draw it without it being
// found a second time.
std::optional<parked_command_t> opencl_cam_generator_t::take_pending_entry(std::uint64_t command)
{
    const auto found = parked_commands.find(command);
    if (found == parked_commands.end()) {
        return std::nullopt;
    }
    std::optional<parked_command_t> entry(std::move(found->second));
    parked_commands.erase(found);
    return entry;
}

void opencl_cam_generator_t::define_track(opencl_cam_output_t& out, std::uint32_t parent, cam_track_uid_t track,
                                          std::string_view name)
{
    out.define_track(view_defined, host_track, parent, track, name);
}

// Defines parents before children: context, device, queue, then the queue's own tracks. The sets
// in defined persist across queues, so two queues on one device define the context and the device
// only once.
void opencl_cam_generator_t::define_queue_tracks(opencl_cam_output_t& out, const opencl_queue_t& queue,
                                                 const std::shared_ptr<opencl_device_t>& device,
                                                 defined_tracks_t& defined)
{
    if (!device) {
        return;
    }
    const opencl_context_t& context = *device->context;
    if (defined.contexts.insert(context.handle).second) {
        define_track(out, no_cam_uid, context.track_uid, opencl_context_track_name(context.handle));
    }
    if (defined.devices.insert(device->track_uid).second) {
        define_track(out, raw(context.track_uid), device->track_uid, device->name);
    }
    if (!defined.queues.insert(queue.handle).second) {
        return;
    }
    const std::optional<std::uint64_t> number = device->queue_indices.find(queue.handle);
    // A queue without a number on its device gets no tracks, since its title is made from that
    // number.
    if (!number) {
        return;
    }
    define_track(out, raw(device->track_uid), queue.queue_track, "Queue " + std::to_string(*number));
    // Only queues for which a chain bar was drawn get this track; the other three are defined
    // regardless of use.
    if (queues_with_job_chains.contains(queue.handle)) {
        define_track(out, raw(queue.queue_track), queue.job_chain_track, "Job Chain");
    }
    define_track(out, raw(queue.queue_track), queue.execution_track, "Execution");
    define_track(out, raw(queue.queue_track), queue.sync_track, "Sync");
    define_track(out, raw(queue.queue_track), queue.memory_track, "Memory");
}

// Closes the output by defining tracks for each queue that had a job. A queue still without a
// device gets one from whatever is known, with the context of handle 0 and the name "Unknown
// Device" filling the gaps.
void opencl_cam_generator_t::finish_channels(opencl_cam_output_t& out)
{
    // Every parked command was drawn with its approximate times when it was
    // deleted; drawing it again here would show each of its jobs twice.
    parked_commands.clear();
    defined_tracks_t defined;
    for (const std::uint64_t handle : queues_with_jobs) {
        const std::shared_ptr<opencl_queue_t>& queue = get_or_create_queue(queues, handle, uids);
        if (!queue->device) {
            std::shared_ptr<opencl_context_t> context =
                queue->context ? queue->context : create_context(contexts, context_of_unbound_queues, uids);
            const std::string device_name =
                queue->device_name.empty() ? std::string(unknown_device_name) : queue->device_name;
            get_or_create_device(*queue, std::move(context), device_name);
        }
        define_queue_tracks(out, *queue, queue->device, defined);
    }
}

} // namespace vantor::ozqformat::external::opencl
