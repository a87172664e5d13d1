#pragma once

// The Linux threads and processes of one VM as pass two sees them. Linux
// reuses thread ids; the tracker tells the lives of a tid apart by exits,
// forks and pid changes and gives every life its own unique thread id
// (utid), by which the database keys its per-thread streams. Per process it
// keeps the executable, the executable mappings and a display name, from
// which the process model is built at the end of pass two.
//
// Every event that names a task passes through here first, in time order.
// The checks are internal invariants: a failure ends the generation.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "analysis/db/executable_path.hpp"
#include "analysis/db/write/metadata/executable_path_map.hpp"
#include "analysis/db/write/metadata/executable_path_pool.hpp"
#include "core/long_name_cut.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "core/types/shared_text.hpp"
#include "core/types/task_id.hpp"
#include "core/warning.hpp"
#include "data-source/linux/kallsyms_parser.hpp"
#include "ozqformat/capture/detail/unique_thread_id_allocator.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::pass_two {

using analysis::db::executable_path_id_t;
using analysis::db::executable_path_t;
using analysis::db::write::executable_path_map_t;
using analysis::db::write::executable_path_pool_t;

class linux_maps_parser_t;

// A Linux tid or pid; 0 is the idle task (or no task).
using thread_id_t = std::int32_t;
inline constexpr thread_id_t idle_or_invalid_thread_id = 0;

// An exited life still receives the events of its tid for this long, so
// that late events of a thread reach it.
inline constexpr std::int64_t exited_thread_grace_ns = 999'999'999;

// The executable paths marked referenced while the pass runs.
using referenced_executable_paths_t = std::unordered_set<executable_path_id_t>;

// A forked process shares its parent's mapping records until one of them
// maps more; the records such changes copy are limited to this many per task
// that events have named so far (each event looks up every task it names),
// so that what they cost grows with the capture and not with its forks times
// their parents' mappings.
inline constexpr std::uint64_t mapping_records_copied_per_lookup = 4;

// One thread life.
struct tracked_thread_t {
    // Meaningful on process threads.
    const executable_path_t* executable_path = nullptr;
    // Itself for a process thread; none while no pid linked it; else the
    // process thread. Kernel threads point at the idle thread.
    tracked_thread_t* process_thread = nullptr;
    // The parent's process thread at the fork.
    tracked_thread_t* forked_from = nullptr;
    executable_path_map_t mappings;
    std::int64_t fork_time = -1;
    bool forked = false;
    std::int64_t exit_time = -1;
    bool exited = false;
    // Threads named after one executable, and the forks of a named thread,
    // share one copy of the name.
    shared_text_t name;
    std::int64_t creation_time = -1;
    std::int64_t last_seen_timestamp = -1;
    unique_thread_id_t utid = unique_thread_id_t::idle;
    vm_uid_t vm_uid{};
    thread_id_t tid = idle_or_invalid_thread_id;
    // A mapping was added since the last rename.
    bool mappings_started = false;
    // Some event of this life produced database data.
    bool referenced = false;

    bool is_process_thread() const noexcept { return process_thread == this; }
    // Whether the process-thread links lead to the idle task.
    bool is_kernel() const noexcept;
    // The process thread reached through the links, or none.
    const tracked_thread_t* find_process_leader() const noexcept;
};

// "{ utid=..., vmuid=..., tid=..., name=..., exe=..., process=... }".
std::ostream& print_unique_thread(std::ostream& out, const tracked_thread_t& thread);

class linux_task_state_tracker_t {
public:
    // Creates the idle thread (utid 0, tid 0) and maps the kernel image and
    // the kernel modules into it: modules with the path the pool gives their
    // name (skipped when it gives none), the kernel image at its own address
    // as "<kernel>", its build id becoming the pool's kernel build id.
    linux_task_state_tracker_t(vm_uid_t vm_uid, capture::detail::unique_thread_id_allocator_t& allocator,
                               executable_path_pool_t& pool, referenced_executable_paths_t& referenced_paths,
                               const ds::lnx::kallsyms_module_mappings_t& kernel_mappings);
    linux_task_state_tracker_t(const linux_task_state_tracker_t&) = delete;
    linux_task_state_tracker_t& operator=(const linux_task_state_tracker_t&) = delete;

    // The current life of tid, or none. An exited life counts while events
    // arrive within the grace after its exit.
    tracked_thread_t* find_live_thread(std::int64_t timestamp, thread_id_t tid);

    // The life of the task at the timestamp, created when needed; a known
    // thread given another pid than its process's starts a new life.
    tracked_thread_t& find_or_create_thread(std::int64_t timestamp, const task_id_t& task);

    // Marks the thread and, along forked-from links, its ancestors (each with
    // its process thread) as having data.
    void mark_referenced(std::int64_t timestamp, tracked_thread_t& thread);

    void set_process_thread(tracked_thread_t& thread, tracked_thread_t& process);
    // A mapping of a process that shares its records with another, once the
    // records copied would pass the allowance, is left out with one warning.
    void add_mapping(tracked_thread_t& process, std::uint64_t page_offset, std::uint64_t start, std::uint64_t length,
                     const executable_path_t* path);
    void assign_executable_path(tracked_thread_t& process, const executable_path_t* path);
    void rename_thread(tracked_thread_t& thread, std::string name, bool exec);

    // The utid of the thread's process; idle and system-wide unchanged.
    unique_thread_id_t get_process_utid(unique_thread_id_t utid) const;

    // Event handlers, in time order.
    // The exiting life: exit time and flag set; the caller writes its end
    // when it is referenced.
    tracked_thread_t& on_thread_exit(std::int64_t timestamp, const task_id_t& task);
    // With copying, a child process takes its parent's executable and
    // mappings; the proc comm records fork without.
    tracked_thread_t& on_thread_fork(std::int64_t timestamp, const std::optional<task_id_t>& parent,
                                     const task_id_t& child, bool copying);
    void on_thread_properties(std::int64_t timestamp, events::thread_properties_event_t& event,
                              const linux_maps_parser_t& maps_parser);
    void on_thread_linux_maps(std::int64_t timestamp, const events::thread_linux_maps_event_t& event,
                              const linux_maps_parser_t& maps_parser);
    void on_thread_mmap(std::int64_t timestamp, events::thread_mmap_event_t& event);
    void on_thread_rename(std::int64_t timestamp, events::thread_rename_event_t& event);

    // The executable mappings of a maps text, added to the thread's process.
    void add_linux_maps(tracked_thread_t& thread, std::string_view maps, const linux_maps_parser_t& maps_parser);

    tracked_thread_t& idle_thread() noexcept { return *idle_; }
    const tracked_thread_t& idle_thread() const noexcept { return *idle_; }
    // Every life, by utid; records are never removed.
    const std::map<unique_thread_id_t, tracked_thread_t>& threads() const noexcept { return utid_to_thread_; }
    vm_uid_t vm_uid() const noexcept { return vm_uid_; }
    // The mapping records copied so far because a shared set was changed.
    std::uint64_t copied_mapping_records() const noexcept { return copied_mapping_records_; }
    // Where the tracker's warnings go; none are kept without a receiver.
    void set_warning_receiver(std::function<void(warning_t)> receiver) { warnings_ = std::move(receiver); }
    executable_path_pool_t& pool() noexcept { return *pool_; }
    referenced_executable_paths_t& referenced_paths() noexcept { return *referenced_paths_; }

private:
    // find_or_create_thread uncounted, for the process looked up along with
    // a task.
    tracked_thread_t& find_or_create_life(std::int64_t timestamp, const task_id_t& task);
    tracked_thread_t& create_thread(std::int64_t timestamp, const task_id_t& task);
    static void touch(tracked_thread_t& thread, std::int64_t timestamp);
    // The executable's base name as a thread name: cut to max_name_length,
    // with one warning of the run, and made once per executable.
    const shared_text_t& base_name_of(const executable_path_t& path);
    // A name a record gives a thread, cut as base names are; a name longer
    // than a real task name is held once however many threads take it.
    shared_text_t name_of(std::string name);
    // A process shows its executable's file name as its name (the process
    // model cuts it there); a cut one counts towards the warning here.
    void note_executable_name(const executable_path_t* path);
    void note_cut(std::string_view name);

    // Current life of each tid.
    input_map_t<thread_id_t, tracked_thread_t*> tid_to_thread_;
    // Node-based: references stay valid for the whole pass.
    std::map<unique_thread_id_t, tracked_thread_t> utid_to_thread_;
    capture::detail::unique_thread_id_allocator_t* allocator_;
    vm_uid_t vm_uid_;
    executable_path_pool_t* pool_;
    referenced_executable_paths_t* referenced_paths_;
    tracked_thread_t* idle_ = nullptr;
    std::function<void(warning_t)> warnings_;
    // Tasks named by events: calls of find_or_create_thread.
    std::uint64_t lookups_ = 0;
    std::uint64_t copied_mapping_records_ = 0;
    bool mapping_copies_warned_ = false;
    // Keyed by the pool's own addresses, which the input does not choose.
    std::unordered_map<const executable_path_t*, shared_text_t> base_names_;
    // The names longer than a task name that records gave, each held once;
    // the keys view the values' own text.
    input_map_t<std::string_view, shared_text_t> long_names_;
    long_name_cut_t cut_;
};

} // namespace vantor::ozqformat::pass_two
