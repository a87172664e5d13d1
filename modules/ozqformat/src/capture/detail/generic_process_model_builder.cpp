/*
 * Turns the threads tracked in the replay into a model of processes and threads with their ids,
 * names and lifetimes. The threads are first grouped under their process threads, and the kernel
 * and idle threads of each VM are noted on the way. The kernel and idle pseudo-processes are then
 * added and the kernel's group is removed, so that the last step sees only the groups that remain.
 * Process ids are drawn from the caller's allocator as they are needed, so the order of these
 * steps decides the numbers.
 */
#include "ozqformat/capture/detail/generic_process_model_builder.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "core/assertion_failure.hpp"
#include "core/long_name_cut.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::ozqformat::capture::detail {

namespace {

using analysis::model::generic_process_model_t;
using pass_two::tracked_thread_t;

// One process: its process thread, and its threads (the process thread
// included) by utid.
struct group_t {
    const tracked_thread_t* process = nullptr;
    std::map<unique_thread_id_t, const tracked_thread_t*> members;
};

// The pseudo-process of a VM's kernel threads has no pid of its own.
constexpr std::uint32_t kernel_process_pid = 0xFFFF'FFFF;
constexpr std::string_view kernel_process_name = "kernel";
constexpr std::string_view idle_process_name = "idle";
constexpr std::string_view kernel_thread_name = "<kernel>";

std::int64_t start_of(const tracked_thread_t& thread) noexcept
{
    // A thread created at 50 with a fork at 40 starts at 40. Without a fork, fork_time is not
    // read.
    return thread.forked ? std::min(thread.creation_time, thread.fork_time) : thread.creation_time;
}

std::int64_t end_of(const tracked_thread_t& thread) noexcept
{
    // A thread may be seen after its exit: an exit at 90 and a last sighting at 95 give 95. A
    // thread that has not exited has an open end, whenever it was last seen.
    return thread.exited ? std::max(thread.exit_time, thread.last_seen_timestamp) : analysis::model::no_thread_end;
}

// An executable's file name as a process or thread name, cut as the
// tracker cuts names (and warns of it).
std::string_view executable_name_of(const analysis::db::executable_path_t& path) noexcept
{
    return path.file_name().substr(0, max_name_length);
}

// Views of what the tracker holds: the model keeps its own copy of each
// distinct name, so none is copied per thread on the way.
std::string_view name_of(const tracked_thread_t& thread)
{
    // The tracked name comes first. Only a process thread gets a substitute; any other nameless
    // thread stays nameless.
    if (!thread.name.empty()) {
        return thread.name;
    }
    if (!thread.is_process_thread()) {
        return {};
    }
    if (thread.is_kernel()) {
        return kernel_thread_name;
    }
    return thread.executable_path == nullptr ? std::string_view() : executable_name_of(*thread.executable_path);
}

std::string_view process_name_of(const tracked_thread_t& process)
{
    // A process is named after its leader's executable even when its thread has a name: with the
    // executable "foo" and the thread name "worker", the process is "foo" and the thread "worker".
    // Kernel processes, and threads with no process thread, take the thread's name.
    if (!process.is_kernel() && process.process_thread != nullptr) {
        const tracked_thread_t* leader = process.find_process_leader();
        if (leader != nullptr && leader->executable_path != nullptr) {
            return executable_name_of(*leader->executable_path);
        }
    }
    return name_of(process);
}

// Both pointers may refer to the same thread, and idle stays null when no idle thread was seen.
struct vm_specials_t {
    const tracked_thread_t* kernel = nullptr;
    const tracked_thread_t* idle = nullptr;
};

// Serves one build() only, as that call empties the groups of the kernel and moves the model out.
class builder_t {
public:
    explicit builder_t(unique_thread_id_allocator_t& allocator) noexcept : allocator_(&allocator) {}

    generic_process_model_t build(const pass_two::linux_task_state_tracker_t& tracker)
    {
        for (const auto& [utid, thread] : tracker.threads()) {
            group(thread);
        }
        // This has to come before the loop over the groups: it erases the kernel groups, which
        // would otherwise be added a second time as ordinary processes.
        for (const auto& [vm, specials] : vm_specials_) {
            add_kernel_and_idle(vm, specials);
        }
        for (const auto& [process_utid, group] : groups_) {
            add_process(group);
        }
        return std::move(model_);
    }

private:
    void group(const tracked_thread_t& thread)
    {
        const tracked_thread_t& process = thread.process_thread != nullptr ? *thread.process_thread : thread;
        group_t& group = groups_[process.utid];
        group.process = &process;
        // The process thread joins its group even if the tracker lists it later or not at all. A
        // repeated emplace() changes nothing, so each thread is held once.
        group.members.emplace(process.utid, &process);
        group.members.emplace(thread.utid, &thread);
        if (!process.is_kernel()) {
            return;
        }
        vm_specials_t& specials = vm_specials_[thread.vm_uid];
        // The process thread itself has the idle id, so it plays both parts.
        if (process.tid == pass_two::idle_or_invalid_thread_id) {
            specials.kernel = &process;
            specials.idle = &process;
        } else if (thread.tid == pass_two::idle_or_invalid_thread_id) {
            // The idle thread is an ordinary member of the kernel process, which settles that
            // process as the kernel.
            specials.kernel = &process;
            specials.idle = &thread;
        } else if (specials.idle == nullptr) {
            // Without an idle thread so far, this is only a candidate, and a later kernel process
            // may replace it. Once an idle thread is found, this branch no longer applies.
            specials.kernel = &process;
        }
    }

    void add_thread(unique_process_id_t process, const tracked_thread_t& thread, bool kernel, bool idle)
    {
        model_.add_thread(process, thread.utid, static_cast<std::uint32_t>(thread.tid), kernel, idle,
                          !thread.referenced, name_of(thread), start_of(thread), end_of(thread));
    }

    void add_kernel_and_idle(vm_uid_t vm, const vm_specials_t& specials)
    {
        if (const tracked_thread_t* kernel = specials.kernel) {
            const unique_process_id_t process = allocator_->next_process_id();
            model_.add_process(process, vm, kernel_process_pid, std::nullopt, std::string(kernel_process_name));
            const auto group = groups_.find(kernel->utid);
            // group() files each kernel candidate under its own utid, so the lookup is expected to
            // succeed.
            VANTOR_ASSERT_MSG(group != groups_.end(), "it != process_thread_to_threads.end()");
            // When one thread plays both parts, it is added under the idle process alone, and the
            // other members still go to the kernel process.
            const bool kernel_is_idle = specials.idle != nullptr && specials.idle->utid == kernel->utid;
            if (!kernel_is_idle) {
                add_thread(process, *kernel, true, false);
            }
            for (const auto& [utid, member] : group->second.members) {
                if (member == kernel || member == specials.idle) {
                    continue;
                }
                add_thread(process, *member, true, false);
            }
            // Erased so that add_process() does not meet these threads again.
            groups_.erase(group);
        }
        if (const tracked_thread_t* idle = specials.idle) {
            const unique_process_id_t process = allocator_->next_process_id();
            // The idle process and its one thread are given the number 0 and a fixed name,
            // whatever the tracker holds for them.
            model_.add_process(process, vm, 0, std::nullopt, std::string(idle_process_name));
            model_.add_thread(process, idle->utid, 0, false, true, false, std::string(idle_process_name),
                              start_of(*idle), end_of(*idle));
        }
    }

    // The id recorded for a thread's process, reserved now when absent.
    unique_process_id_t process_id_of(unique_thread_id_t thread)
    {
        // A child may be added before its parent. If the child is forked from thread 8 and the
        // parent's id is reserved as 5, the parent's own group gets 5 again when its turn comes.
        const auto [entry, inserted] = upid_of_.try_emplace(thread);
        if (inserted) {
            entry->second = allocator_->next_process_id();
        }
        return entry->second;
    }

    void add_process(const group_t& group)
    {
        const tracked_thread_t& process = *group.process;
        std::optional<unique_process_id_t> parent;
        if (process.forked_from != nullptr) {
            parent = process_id_of(process.forked_from->utid);
        }
        // A process thread may have been some other process's parent, which
        // reserved its id; a thread that no pid linked is a process alone.
        const unique_process_id_t id =
            process.process_thread != nullptr ? process_id_of(process.utid) : allocator_->next_process_id();
        model_.add_process(id, process.vm_uid, static_cast<std::uint32_t>(process.tid), parent,
                           process_name_of(process));
        for (const auto& [utid, member] : group.members) {
            add_thread(id, *member, member->is_kernel(), member->tid == pass_two::idle_or_invalid_thread_id);
            // Recorded for each member, so that a later group forked from any of these threads
            // finds this process. An id that is already there is kept.
            upid_of_.try_emplace(utid, id);
        }
    }

    unique_thread_id_allocator_t* allocator_;
    // Keyed by the utid of the process thread. The map is ordered, so processes are added by
    // ascending utid and the ids follow the same order.
    std::map<unique_thread_id_t, group_t> groups_;
    std::map<vm_uid_t, vm_specials_t> vm_specials_;
    // Maps a thread to its process id, also for processes not added yet. It is never iterated, so
    // its order has no effect on the model.
    input_map_t<unique_thread_id_t, unique_process_id_t> upid_of_;
    generic_process_model_t model_;
};

} // namespace

generic_process_model_t build_generic_process_model(const pass_two::linux_task_state_tracker_t& tracker,
                                                    unique_thread_id_allocator_t& allocator)
{
    return builder_t(allocator).build(tracker);
}

} // namespace vantor::ozqformat::capture::detail
