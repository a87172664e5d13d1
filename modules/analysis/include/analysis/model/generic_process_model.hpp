#pragma once

// The processes and threads of one capture, keyed by the unique ids that the
// database generator allocated. Generators fill it while converting a capture;
// the applications.xml reader rebuilds it from a database. Filled by one
// thread, then only read (any number of readers at once).
//
// Names are kept once per distinct text: a capture may give every one of
// many threads and processes the same long name, and a copy per record would
// cost records times its length. A record's name is a view of the model's
// copy, valid as long as the model (a copy of the model has its own).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::model {

// A thread's end when it has none.
inline constexpr std::int64_t no_thread_end = std::numeric_limits<std::int64_t>::max();
// A thread's start when it has none; also a process's times before its first
// thread.
inline constexpr std::int64_t no_thread_start = -1;

struct thread_properties_t {
    // As the target numbered it (all bits set stands for -1).
    std::uint32_t tid = 0;
    // The model's copy of the text.
    std::string_view name;
    std::int64_t start = no_thread_start;
    std::int64_t end = no_thread_end;
    bool kernel = false;
    // The idle thread of a CPU.
    bool idle = false;
    // Created by the generator but never used; not written to applications.xml.
    bool unreferenced = false;

    friend bool operator==(const thread_properties_t&, const thread_properties_t&) = default;
};

struct process_properties_t {
    input_map_t<unique_thread_id_t, thread_properties_t> threads;
    vm_uid_t vm_uid{};
    // As the target numbered it; generators choose their pseudo-processes' pids.
    std::uint32_t pid = 0;
    std::optional<unique_process_id_t> parent_upid;
    // The model's copy of the text.
    std::string_view name;
    // The earliest start and latest end of the threads (signed comparison);
    // -1 until the first thread is added.
    std::int64_t start = no_thread_start;
    std::int64_t end = no_thread_start;

    friend bool operator==(const process_properties_t&, const process_properties_t&) = default;
};

class generic_process_model_t {
public:
    using process_map_t = input_map_t<unique_process_id_t, process_properties_t>;

    generic_process_model_t() = default;
    generic_process_model_t(const generic_process_model_t& other);
    generic_process_model_t& operator=(const generic_process_model_t& other);
    // Moves keep the names where they are.
    generic_process_model_t(generic_process_model_t&&) noexcept = default;
    generic_process_model_t& operator=(generic_process_model_t&&) noexcept = default;
    ~generic_process_model_t() = default;

    // Adds a process without threads. An id already used by a process fails
    // "inserted", one used by a thread fails
    // "utid_to_upid.count(unique_thread_id_t(upid)) == 0"; the pid and parent
    // indexes hold the id even then (the checks follow the index updates).
    process_properties_t& add_process(unique_process_id_t upid, vm_uid_t vm, std::uint32_t pid,
                                      std::optional<unique_process_id_t> parent, std::string_view name);

    // Adds a thread to an added process and folds its times into the
    // process's. Failures, in order: "it != processes.end()" (no such
    // process), "utid is not unique", "processes.count(unique_process_id_t(utid))
    // == 0" (the thread stays in the thread index), "i_inserted".
    thread_properties_t& add_thread(unique_process_id_t upid, unique_thread_id_t utid, std::uint32_t tid, bool kernel,
                                    bool idle, bool unreferenced, std::string_view name, std::int64_t start,
                                    std::int64_t end);

    // The owning process's id and the thread's record; (0, null) when the
    // thread is not in the model.
    [[nodiscard]] std::pair<unique_process_id_t, const thread_properties_t*>
    find_thread(unique_thread_id_t utid) const noexcept;
    [[nodiscard]] const process_properties_t* find_process(unique_process_id_t upid) const noexcept;
    // The pid of the thread's process; 0 (no process) when either is unknown.
    [[nodiscard]] std::uint32_t pid_of_thread(unique_thread_id_t utid) const noexcept;
    // In ascending id order; empty when there are none.
    [[nodiscard]] std::set<unique_process_id_t> processes_with_pid(std::uint32_t pid) const;
    // The direct children, also of a parent that was never added.
    [[nodiscard]] std::set<unique_process_id_t> children_of(unique_process_id_t upid) const;

    // No order is promised.
    [[nodiscard]] const process_map_t& processes() const noexcept { return processes_; }

    // Equal processes, threads and indexes; names compare by text.
    friend bool operator==(const generic_process_model_t& a, const generic_process_model_t& b);

private:
    // The model's copy of a name; the empty name needs none.
    std::string_view intern(std::string_view name);

    // Node-based, so that a name stays in place as the set grows or moves.
    input_set_t<std::string> names_;
    process_map_t processes_;
    input_map_t<unique_thread_id_t, unique_process_id_t> utid_to_upid_;
    input_map_t<unique_process_id_t, std::set<unique_process_id_t>> upid_to_children_;
    input_map_t<std::uint32_t, std::set<unique_process_id_t>> pid_to_upids_;
};

} // namespace vantor::analysis::model
