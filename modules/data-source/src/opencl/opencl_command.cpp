/*
 * Keeps OpenCL commands, closures, kernels and events in tables keyed by handle, and fills in the
 * chain jobs of a command. Finding returns null for an unknown handle, while get-or-create adds
 * the object on first use and returns the shared one afterwards. A command draws job uids from the
 * allocator that was set when it was created, so that allocator has to outlive it.
 */
#include "data-source/opencl/opencl_command.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"

namespace vantor::ds::opencl {
namespace {

template <typename object_t>
std::shared_ptr<object_t> find_in(const handle_table_t<object_t>& table, std::uint64_t handle)
{
    const auto found = table.find(handle);
    return found == table.end() ? nullptr : found->second;
}

// An absent handle gets a null slot from the lookup and is filled in at once. The reference is to
// the table's own slot, so it lasts no longer than that entry.
template <typename object_t>
const std::shared_ptr<object_t>& get_or_create_in(handle_table_t<object_t>& table, std::uint64_t handle)
{
    auto& slot = table[handle];
    if (!slot) {
        slot = std::make_shared<object_t>();
        slot->handle = handle;
    }
    return slot;
}

} // namespace

// Jobs grow by one at a time, so no gaps arise: with two jobs, position 2 appends a third and
// position 3 fails the assertion.
opencl_command_chain_job_t& opencl_command_t::job_at(std::uint64_t position)
{
    VANTOR_ASSERT(position <= jobs.size());
    if (position == jobs.size()) {
        jobs.push_back({.uid = uids->next_job_uid()});
    }
    return jobs[position];
}

opencl_command_chain_job_t& opencl_command_t::next_job(std::uint64_t& cursor)
{
    opencl_command_chain_job_t& job = job_at(cursor);
    // The cursor stops at most one past the last job, which is the position job_at takes as a
    // request to append.
    cursor = std::min<std::uint64_t>(cursor + 1, jobs.size());
    return job;
}

// Fills the job at the kernel cursor, appending one only when the cursor has passed the existing
// jobs. A kernel without a name leaves the job's name as it was.
void opencl_command_t::add_kernel_job(std::uint64_t kernel_time, const std::shared_ptr<opencl_kernel_t>& kernel)
{
    VANTOR_ASSERT(kernel != nullptr);
    opencl_command_chain_job_t& job = next_job(kernels_cursor);
    job.kernel_time = kernel_time;
    if (!kernel->name.empty()) {
        job.name = kernel->name;
    }
}

parked_command_t::parked_command_t(std::uint64_t time, std::uint64_t thread_id,
                                   std::shared_ptr<opencl_command_t> command)
    : time(time), thread_id(thread_id), command(std::move(command))
{
    // Tests the member, because the parameter of the same name has already been moved from.
    VANTOR_ASSERT_MSG(this->command != nullptr, "this->command_object != nullptr");
}

std::shared_ptr<opencl_command_t> find_command(const command_table_t& commands, std::uint64_t handle)
{
    return find_in(commands, handle);
}

std::shared_ptr<opencl_closure_t> find_closure(const closure_table_t& closures, std::uint64_t handle)
{
    return find_in(closures, handle);
}

std::shared_ptr<opencl_event_t> find_event(const event_table_t& events, std::uint64_t handle)
{
    return find_in(events, handle);
}

// A new command needs a job uid and the allocator as well as its handle. A known handle returns
// early, so no uid is used up for it.
const std::shared_ptr<opencl_command_t>& get_or_create_command(command_table_t& commands, std::uint64_t handle,
                                                               cam_uid_allocator_t& uids)
{
    if (const auto found = commands.find(handle); found != commands.end()) {
        return found->second;
    }
    auto command = std::make_shared<opencl_command_t>();
    command->handle = handle;
    command->job_uid = uids.next_job_uid();
    command->uids = &uids;
    return commands.emplace(handle, std::move(command)).first->second;
}

const std::shared_ptr<opencl_closure_t>& get_or_create_closure(closure_table_t& closures, std::uint64_t handle)
{
    return get_or_create_in(closures, handle);
}

const std::shared_ptr<opencl_kernel_t>& get_or_create_kernel(kernel_table_t& kernels, std::uint64_t handle)
{
    return get_or_create_in(kernels, handle);
}

const std::shared_ptr<opencl_event_t>& get_or_create_event(event_table_t& events, std::uint64_t handle)
{
    return get_or_create_in(events, handle);
}

} // namespace vantor::ds::opencl
