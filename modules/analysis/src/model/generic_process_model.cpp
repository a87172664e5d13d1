/*
 * Holds the processes and threads of one model and answers lookups by process id, thread id, pid
 * and parent. Each process record owns its thread records, and three indexes beside them lead from
 * a thread to its owner, from a parent to its children and from a pid to its processes. A process
 * has to be added before its threads, because adding a thread looks up the owner and widens that
 * process's time span. Names in the records are views into a string pool that the model owns.
 */
#include "analysis/model/generic_process_model.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::model {

// The pool is not copied with the other members, so it starts empty and is refilled from the names
// that the records use.
generic_process_model_t::generic_process_model_t(const generic_process_model_t& other)
    : processes_(other.processes_), utid_to_upid_(other.utid_to_upid_), upid_to_children_(other.upid_to_children_),
      pid_to_upids_(other.pid_to_upids_)
{
    // The copied records still view the other model's names.
    for (auto& [upid, process] : processes_) {
        process.name = intern(process.name);
        for (auto& [utid, thread] : process.threads) {
            thread.name = intern(thread.name);
        }
    }
}

generic_process_model_t& generic_process_model_t::operator=(const generic_process_model_t& other)
{
    // The temporary's pool moves along with its records, so pooled strings must keep their
    // addresses when the container is moved.
    if (this != &other) {
        *this = generic_process_model_t(other);
    }
    return *this;
}

bool operator==(const generic_process_model_t& a, const generic_process_model_t& b)
{
    // The pool is left out because it is only storage behind the names.
    return a.processes_ == b.processes_ && a.utid_to_upid_ == b.utid_to_upid_ &&
           a.upid_to_children_ == b.upid_to_children_ && a.pid_to_upids_ == b.pid_to_upids_;
}

std::string_view generic_process_model_t::intern(std::string_view name)
{
    if (name.empty()) {
        return {};
    }
    // Equal names share one stored string, and the caller's buffer may go away after the call.
    auto found = names_.find(name);
    if (found == names_.end()) {
        found = names_.emplace(name).first;
    }
    return *found;
}

process_properties_t& generic_process_model_t::add_process(unique_process_id_t upid, vm_uid_t vm, std::uint32_t pid,
                                                           std::optional<unique_process_id_t> parent,
                                                           std::string_view name)
{
    process_properties_t properties;
    properties.vm_uid = vm;
    properties.pid = pid;
    properties.parent_upid = parent;
    properties.name = intern(name);
    const auto [it, inserted] = processes_.try_emplace(upid, std::move(properties));
    pid_to_upids_[pid].insert(upid);
    // The parent need not have been added yet, since the index stores only its id.
    if (parent) {
        upid_to_children_[*parent].insert(upid);
    }
    VANTOR_ASSERT(inserted);
    // Process and thread ids share one number space: process 7 rules out thread 7. add_thread
    // checks the reverse.
    VANTOR_ASSERT_MSG(!utid_to_upid_.contains(static_cast<unique_thread_id_t>(upid)),
                      "utid_to_upid.count(unique_thread_id_t(upid)) == 0");
    return it->second;
}

thread_properties_t& generic_process_model_t::add_thread(unique_process_id_t upid, unique_thread_id_t utid,
                                                         std::uint32_t tid, bool kernel, bool idle, bool unreferenced,
                                                         std::string_view name, std::int64_t start, std::int64_t end)
{
    const auto it = processes_.find(upid);
    VANTOR_ASSERT_MSG(it != processes_.end(), "it != processes.end()");
    // A utid must be unique across the whole model, not just within its process.
    VANTOR_ASSERT_MSG(!utid_to_upid_.contains(utid), "utid is not unique");
    utid_to_upid_.emplace(utid, upid);
    VANTOR_ASSERT_MSG(!processes_.contains(static_cast<unique_process_id_t>(utid)),
                      "processes.count(unique_process_id_t(utid)) == 0");

    process_properties_t& process = it->second;
    // The first thread sets the span and later ones widen it: 100 to 200 followed by 50 to 150
    // gives 50 to 200. This test must precede the insertion below, which makes the map non-empty.
    if (process.threads.empty()) {
        process.start = start;
        process.end = end;
    } else {
        process.start = std::min(process.start, start);
        process.end = std::max(process.end, end);
    }
    const auto [thread, i_inserted] = process.threads.try_emplace(
        utid, thread_properties_t{tid, intern(name), start, end, kernel, idle, unreferenced});
    VANTOR_ASSERT(i_inserted);
    return thread->second;
}

// Callers should test the pointer to detect an unknown thread, as the id returned with null is
// merely value-initialised.
std::pair<unique_process_id_t, const thread_properties_t*>
generic_process_model_t::find_thread(unique_thread_id_t utid) const noexcept
{
    const auto owner = utid_to_upid_.find(utid);
    if (owner == utid_to_upid_.end()) {
        return {unique_process_id_t{}, nullptr};
    }
    const auto process = processes_.find(owner->second);
    if (process == processes_.end()) {
        return {unique_process_id_t{}, nullptr};
    }
    const auto thread = process->second.threads.find(utid);
    if (thread == process->second.threads.end()) {
        return {unique_process_id_t{}, nullptr};
    }
    return {owner->second, &thread->second};
}

const process_properties_t* generic_process_model_t::find_process(unique_process_id_t upid) const noexcept
{
    const auto it = processes_.find(upid);
    return it == processes_.end() ? nullptr : &it->second;
}

std::uint32_t generic_process_model_t::pid_of_thread(unique_thread_id_t utid) const noexcept
{
    const auto owner = utid_to_upid_.find(utid);
    if (owner == utid_to_upid_.end()) {
        // A process recorded with pid 0 gives the same result as an unknown thread.
        return 0;
    }
    const process_properties_t* process = find_process(owner->second);
    return process == nullptr ? 0 : process->pid;
}

// Several processes can share a pid, so the result is a set, returned as a copy that later
// additions don't change.
std::set<unique_process_id_t> generic_process_model_t::processes_with_pid(std::uint32_t pid) const
{
    const auto it = pid_to_upids_.find(pid);
    return it == pid_to_upids_.end() ? std::set<unique_process_id_t>{} : it->second;
}

// Children are found even when the parent itself was never added.
std::set<unique_process_id_t> generic_process_model_t::children_of(unique_process_id_t upid) const
{
    const auto it = upid_to_children_.find(upid);
    return it == upid_to_children_.end() ? std::set<unique_process_id_t>{} : it->second;
}

} // namespace vantor::analysis::model
