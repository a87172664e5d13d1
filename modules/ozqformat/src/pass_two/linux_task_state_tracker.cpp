/*
 * Follows the threads and processes of one vm_uid over time. Each life of a tid is an entry of
 * utid_to_thread_, and tid_to_thread_ points to the latest life, so a reused tid gets a new entry
 * while the old one can still be found by utid. The event handlers look their thread up first,
 * creating it when needed, and then change its name, executable path or mappings; mappings are
 * kept on the process thread only. Entries point at each other, so their addresses must stay
 * fixed. A thread's events must arrive in time order.
 */
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"

#include <algorithm>
#include <ostream>
#include <sstream>
#include <utility>

#include "core/assertion_failure.hpp"
#include "core/logging/logging.hpp"
#include "ozqformat/pass_two/linux_maps.hpp"

namespace vantor::ozqformat::pass_two {

namespace {

// Process names are cut to 15 characters by the kernel; a name of this
// length or less may be the whole name.
constexpr std::size_t max_uncut_name_length = 14;
// A real task name has at most 15 bytes (and its NUL); a name as short is
// held in place, one longer is shared.
constexpr std::size_t task_name_length = 15;
// The tail of "<pre-initialized>", the name Android gives a process before
// the application's own.
constexpr std::string_view pre_initialized_suffix = "re-initialized>";
constexpr std::string_view kernel_name = "<kernel>";
constexpr std::string_view mapping_copies_title = "Incomplete Process Mappings";
constexpr std::string_view mapping_copies_text =
    "Too many image mappings copied for forked processes; later mappings of forked processes are left out";

// A path that is a bare name (no directory) and not one of the fixed ids.
bool is_bare_pooled_name(const executable_path_t& path) noexcept
{
    return path.name_offset == 0 && path.id > executable_path_id_t::kernel && path.id != executable_path_id_t::invalid;
}

bool is_cut_pre_initialized_name(std::string_view name) noexcept
{
    // The suffix is itself 15 characters long, so both the cut name and the full
    // "<pre-initialized>" match.
    return name.size() > max_uncut_name_length && name.ends_with(pre_initialized_suffix);
}

// How a task's name shows in messages.
std::string_view display_name(const tracked_thread_t& thread)
{
    // Only a process thread can borrow a name from its executable; an unnamed secondary thread
    // shows as empty.
    if (!thread.name.empty() || !thread.is_process_thread()) {
        return thread.name;
    }
    if (thread.tid == idle_or_invalid_thread_id) {
        return kernel_name;
    }
    return thread.executable_path == nullptr ? std::string_view() : thread.executable_path->file_name();
}

} // namespace

const tracked_thread_t* tracked_thread_t::find_process_leader() const noexcept
{
    const tracked_thread_t* thread = this;
    // Links are at most two deep (a thread, its process, the process itself);
    // the bound only guards against a cycle.
    for (int depth = 0; thread != nullptr && depth < 8; ++depth) {
        if (thread->is_process_thread()) {
            return thread;
        }
        thread = thread->process_thread;
    }
    // Reached when the chain ends at a thread whose process is not known yet.
    return nullptr;
}

bool tracked_thread_t::is_kernel() const noexcept
{
    const tracked_thread_t* thread = this;
    for (int depth = 0; thread != nullptr && depth < 8; ++depth) {
        // Tested before the process check because the idle entry is its own process. A thread
        // counts as kernel when this chain reaches the idle tid; one with no known process does
        // not.
        if (thread->tid == idle_or_invalid_thread_id) {
            return true;
        }
        if (thread->is_process_thread()) {
            return false;
        }
        thread = thread->process_thread;
    }
    return false;
}

std::ostream& print_unique_thread(std::ostream& out, const tracked_thread_t& thread)
{
    out << "{ utid=";
    if (thread.utid == unique_thread_id_t::idle) {
        out << "idle";
    } else if (thread.utid == unique_thread_id_t::system_wide) {
        out << "system_wide";
    } else {
        out << thread.utid;
    }
    out << ", vmuid=" << thread.vm_uid << ", tid=" << thread.tid << ", name=" << display_name(thread) << ", exe=";
    const tracked_thread_t* process = thread.process_thread;
    // The idle entry has no executable path of its own, so the fixed kernel path is printed for it
    // and its threads.
    if (process != nullptr && process->tid == idle_or_invalid_thread_id) {
        analysis::db::print_executable_path(out, &analysis::db::kernel_executable_path());
    } else {
        analysis::db::print_executable_path(out, process == nullptr ? nullptr : process->executable_path);
    }
    if (process == nullptr) {
        out << ", process=<nullptr>";
    } else if (process == &thread) {
        // A process is its own process thread; printing "this" ends the recursion that the branch
        // below starts.
        out << ", process=this";
    } else {
        out << ", process=";
        print_unique_thread(out, *process);
    }
    return out << " }";
}

linux_task_state_tracker_t::linux_task_state_tracker_t(vm_uid_t vm_uid,
                                                       capture::detail::unique_thread_id_allocator_t& allocator,
                                                       executable_path_pool_t& pool,
                                                       referenced_executable_paths_t& referenced_paths,
                                                       const ds::lnx::kallsyms_module_mappings_t& kernel_mappings)
    : allocator_(&allocator), vm_uid_(vm_uid), pool_(&pool), referenced_paths_(&referenced_paths)
{
    // The allocator is not asked: its ids start at 1.
    auto [entry, inserted] = utid_to_thread_.try_emplace(unique_thread_id_t::idle);
    // The idle entry exists from the start, so kernel threads have a process to link to and idle_
    // is valid for the kernel mappings below.
    VANTOR_ASSERT_MSG(inserted, "entry was not created!");
    idle_ = &entry->second;
    idle_->utid = unique_thread_id_t::idle;
    idle_->vm_uid = vm_uid;
    // Being its own process lets the idle entry own mappings, which add_mapping demands.
    idle_->process_thread = idle_;
    tid_to_thread_.emplace(idle_or_invalid_thread_id, idle_);

    for (const auto& mapping : kernel_mappings) {
        if (!mapping.name.empty()) {
            // Named mappings are kernel modules and begin at page offset 0 of their own file.
            const executable_path_t* path = pool.intern_mapping_name(mapping.name, mapping.build_id, false);
            if (path != nullptr) {
                add_mapping(*idle_, 0, mapping.start_address, mapping.size, path);
            }
            continue;
        }
        if (!mapping.build_id.empty()) {
            pool.set_kernel_build_id(mapping.build_id);
        }
        // The unnamed mapping is the kernel image. Its page offset equals its start address, so an
        // offset within the image is the address itself.
        add_mapping(*idle_, mapping.start_address, mapping.start_address, mapping.size,
                    &analysis::db::kernel_executable_path());
    }
}

// Gives the current life of a tid, or null when there is none or it ended too long ago. An exited
// thread stays reachable for exited_thread_grace_ns, so that late records still land on it and do
// not start a new life.
tracked_thread_t* linux_task_state_tracker_t::find_live_thread(std::int64_t timestamp, thread_id_t tid)
{
    const auto found = tid_to_thread_.find(tid);
    if (found == tid_to_thread_.end()) {
        return nullptr;
    }
    tracked_thread_t* thread = found->second;
    if (thread->exited) {
        // A thread that ended before time zero gets no grace at times from zero on.
        if (thread->exit_time < 0 && timestamp >= 0) {
            return nullptr;
        }
        // Unsigned: the difference of two signed times does not overflow.
        if (timestamp > thread->exit_time &&
            static_cast<std::uint64_t>(timestamp) - static_cast<std::uint64_t>(thread->exit_time) >
                static_cast<std::uint64_t>(exited_thread_grace_ns)) {
            return nullptr;
        }
    }
    return thread;
}

void linux_task_state_tracker_t::touch(tracked_thread_t& thread, std::int64_t timestamp)
{
    // Time must not run backwards within one life; an equal timestamp is fine.
    VANTOR_ASSERT_MSG(timestamp >= thread.last_seen_timestamp, "timestamp >= last_seen_timestamp");
    thread.last_seen_timestamp = timestamp;
}

tracked_thread_t& linux_task_state_tracker_t::find_or_create_thread(std::int64_t timestamp, const task_id_t& task)
{
    // Counts once for each outside request. The nested lookups use find_or_create_life directly,
    // so they do not enlarge the copying budget that add_mapping derives from this count.
    ++lookups_;
    return find_or_create_life(timestamp, task);
}

// Resolves a task to its current life and updates the process link when the record names a pid.
// The result has been touched at this timestamp.
tracked_thread_t& linux_task_state_tracker_t::find_or_create_life(std::int64_t timestamp, const task_id_t& task)
{
    const auto tid = static_cast<thread_id_t>(task.tid);
    const bool has_pid = task.pid.has_value();
    const auto pid = static_cast<thread_id_t>(task.pid.value_or(0));

    tracked_thread_t* thread = find_live_thread(timestamp, tid);
    // A different pid under a live tid means the tid was reused and no exit was recorded. Kernel
    // threads and a pid of idle are left out, since for those a changed pid is handled as a change
    // of link below.
    if (thread != nullptr && has_pid && pid != idle_or_invalid_thread_id && !thread->is_kernel() &&
        thread->process_thread != nullptr && thread->process_thread->tid != pid) {
        std::ostringstream text;
        print_unique_thread(text << "Thread ", *thread)
            << " has changed pid from " << thread->process_thread->tid << " to " << pid;
        VANTOR_LOG(warning) << text.str();
        // The old life is closed at the time it was last seen, not now. Clearing the pointer then
        // makes the code below create a fresh entry, which takes over the tid.
        thread->exited = true;
        thread->exit_time = thread->last_seen_timestamp;
        thread = nullptr;
    } else if (thread != nullptr && tid != idle_or_invalid_thread_id && has_pid) {
        // Goes one level deep at most for a live process: the nested task has equal pid and tid,
        // so it resolves to itself.
        tracked_thread_t& process =
            tid == pid ? *thread : find_or_create_life(timestamp, {task.pid, static_cast<std::uint32_t>(pid)});
        // A kernel process may replace the link only when there is none yet, or when the thread is
        // a process without an executable. A record with pid 0 therefore cannot turn a process
        // with a known executable into a kernel thread.
        if (thread->process_thread == nullptr || !process.is_kernel() ||
            (thread->is_process_thread() && thread->executable_path == nullptr)) {
            set_process_thread(*thread, process);
        }
    }
    if (thread == nullptr) {
        thread = &create_thread(timestamp, task);
    }
    touch(*thread, timestamp);
    return *thread;
}

// Starts a new life for a tid and makes the tid resolve to it. A previous life keeps its entry and
// its utid.
tracked_thread_t& linux_task_state_tracker_t::create_thread(std::int64_t timestamp, const task_id_t& task)
{
    const auto tid = static_cast<thread_id_t>(task.tid);
    const unique_thread_id_t utid =
        tid == idle_or_invalid_thread_id ? unique_thread_id_t::idle : allocator_->next_thread_id();
    if (tid == idle_or_invalid_thread_id) {
        VANTOR_ASSERT_MSG(utid == unique_thread_id_t::idle, "utid == unique_thread_id_t::idle");
    } else {
        const auto value = static_cast<std::uint64_t>(utid);
        VANTOR_ASSERT_MSG(value >= capture::detail::unique_thread_id_allocator_t::first_id &&
                              utid != unique_thread_id_t::system_wide,
                          "(utid >= unique_thread_id_t::first_valid) && (utid <= unique_thread_id_t::last_valid)");
    }
    // The reference taken from this entry is still used after the process lookup below, which may
    // insert another entry, so the map must not move its elements.
    auto [entry, inserted] = utid_to_thread_.try_emplace(utid);
    VANTOR_ASSERT_MSG(inserted, "entry was not created!");
    tracked_thread_t& thread = entry->second;
    thread.utid = utid;
    thread.tid = tid;
    thread.vm_uid = vm_uid_;
    thread.creation_time = timestamp;
    thread.last_seen_timestamp = timestamp;
    tid_to_thread_[tid] = &thread;

    if (task.pid || tid == idle_or_invalid_thread_id) {
        // A thread whose tid equals its pid is its own process. Without a pid the link stays null
        // until a later record supplies one.
        if (task.pid && static_cast<thread_id_t>(*task.pid) == tid) {
            thread.process_thread = &thread;
        } else {
            // The process is created too if it has not been seen, with the same timestamp.
            set_process_thread(thread, find_or_create_life(timestamp, {task.pid, task.pid.value_or(0)}));
        }
    }
    return thread;
}

void linux_task_state_tracker_t::mark_referenced(std::int64_t timestamp, tracked_thread_t& thread)
{
    // Marks the thread, its process and the chain of processes it was forked from. The walk stops
    // at the first one already marked, and the mark is set before the recursion, so links that
    // lead back do not loop forever.
    for (tracked_thread_t* current = &thread; current != nullptr && !current->referenced;
         current = current->forked_from) {
        current->referenced = true;
        touch(*current, timestamp);
        if (current->process_thread != nullptr && current->process_thread != current) {
            mark_referenced(timestamp, *current->process_thread);
        }
    }
}

void linux_task_state_tracker_t::set_process_thread(tracked_thread_t& thread, tracked_thread_t& process)
{
    VANTOR_ASSERT_MSG(thread.tid != idle_or_invalid_thread_id || &process == &thread,
                      "(tid != thread_id_t::idle_or_invalid) || (&process_thread == this)");
    // A link must end at a process thread. If the given process is itself a kernel thread, its own
    // process, the idle entry, is used instead; this keeps chains short. Another secondary thread
    // is refused.
    if (process.is_process_thread() || &process == &thread) {
        thread.process_thread = &process;
    } else if (process.is_kernel()) {
        thread.process_thread = process.process_thread;
    } else {
        VANTOR_FAIL("process_thread.is_process_thread() || (&process_thread == this) || process_thread.is_kernel()");
    }
}

void linux_task_state_tracker_t::add_mapping(tracked_thread_t& process, std::uint64_t page_offset, std::uint64_t start,
                                             std::uint64_t length, const executable_path_t* path)
{
    // Secondary threads share the mappings of their process, so callers pass the process and not
    // the thread.
    VANTOR_ASSERT_MSG(process.is_process_thread(), "is_process_thread()");
    if (length == 0) {
        return;
    }
    // After an exec the first mapping whose file name starts with the
    // process name is the executable.
    if (!process.mappings_started && !process.name.empty() && path != nullptr &&
        path->file_name().starts_with(process.name)) {
        // Mappings from before the exec, or inherited through a fork, no longer apply once the new
        // executable is recognised. For a process named "cat", a mapping of "/bin/cat" triggers
        // this.
        process.mappings = executable_path_map_t();
        assign_executable_path(process, path);
    }
    // Has to follow assign_executable_path, which may reset the flag when it completes a cut name.
    process.mappings_started = true;
    // After a fork, parent and child share their mapping records until one of them adds to its
    // own, which then costs a full copy.
    if (process.mappings.shares_records()) {
        const std::uint64_t copies = process.mappings.mappings().size();
        // Each lookup earns mapping_records_copied_per_lookup record copies, so the total copying
        // grows no faster than the input. The subtraction cannot go below zero: copies are added
        // only when they fit in what is left, and lookups_ only grows.
        if (copies > lookups_ * mapping_records_copied_per_lookup - copied_mapping_records_) {
            // The warning is given once, but each mapping beyond the budget is dropped; the
            // records shared so far stay in use.
            if (!mapping_copies_warned_) {
                mapping_copies_warned_ = true;
                if (warnings_) {
                    warnings_(warning_t{std::string(mapping_copies_title), std::string(mapping_copies_text),
                                        warning_category_t::threads, warning_severity_t::medium});
                }
            }
            return;
        }
        copied_mapping_records_ += copies;
    }
    process.mappings.add_mapping(page_offset, start, length, path);
}

void linux_task_state_tracker_t::assign_executable_path(tracked_thread_t& process, const executable_path_t* path)
{
    // Kernel threads have no executable of their own; only a null path is accepted for them.
    if (path != nullptr && process.is_kernel()) {
        std::ostringstream text;
        print_unique_thread(text << "Kernel thread ", process) << " received executable path ";
        analysis::db::print_executable_path(text, path);
        VANTOR_FAIL(text.str());
    }
    VANTOR_ASSERT_MSG(process.is_process_thread(), "cannot assign executable path to non-process thread");
    process.executable_path = path;
    note_executable_name(path);
    if (path == nullptr || process.name.empty()) {
        return;
    }
    // A name of at most 14 characters was not cut and is kept, unless the path is a bare name,
    // which may hold a longer form of it.
    if (process.name.size() <= max_uncut_name_length && !is_bare_pooled_name(*path)) {
        return;
    }
    // A cut name that is the tail of the executable's file name becomes the
    // whole file name.
    const std::string_view file_name = path->file_name();
    // The 15-character name "ample.longname1" is the tail of "com.example.longname1", so the
    // process takes the full name.
    if (file_name.ends_with(process.name) || is_cut_pre_initialized_name(process.name)) {
        process.name = base_name_of(*path);
        // The name has changed, so the next mapping may again be checked as the executable.
        process.mappings_started = false;
    }
}

// Chooses between the given name and the file name of the process's executable. This mirrors
// assign_executable_path, so a cut name is completed whether the name or the path becomes known
// first.
void linux_task_state_tracker_t::rename_thread(tracked_thread_t& thread, std::string name, bool exec)
{
    const executable_path_t* path = nullptr;
    // The path comes from the process, so names of secondary threads are completed from it as
    // well. With no known process, path stays null and the name is taken as given.
    if (const tracked_thread_t* leader = thread.find_process_leader(); leader != nullptr) {
        path = leader->tid == idle_or_invalid_thread_id ? &analysis::db::kernel_executable_path()
                                                        : leader->executable_path;
    }
    if (path != nullptr && (name.size() > max_uncut_name_length || is_bare_pooled_name(*path)) &&
        path->file_name().ends_with(name)) {
        thread.name = base_name_of(*path);
    } else {
        // This looks at the old name, so it must run before thread.name is overwritten.
        if (is_cut_pre_initialized_name(thread.name)) {
            // The new name is the application's package name.
            thread.executable_path = pool_->intern_mapping_name(name, build_id_t(), false);
            note_executable_name(thread.executable_path);
        }
        thread.name = name_of(std::move(name));
    }
    // Done after the name was chosen, because that choice still uses the path from before the
    // exec. The new path is found later, when add_mapping sees a mapping that fits the new name.
    if (exec) {
        VANTOR_ASSERT_MSG(thread.is_process_thread(), "is_process_thread()");
        thread.mappings = executable_path_map_t();
        thread.executable_path = nullptr;
    }
    // Any rename opens the search for the executable again, not just an exec.
    thread.mappings_started = false;
}

const shared_text_t& linux_task_state_tracker_t::base_name_of(const executable_path_t& path)
{
    // Cached by the address of the path, so processes running the same executable share one text
    // and the name is cut only once.
    const auto [entry, added] = base_names_.try_emplace(&path);
    if (added) {
        note_cut(path.file_name());
        entry->second = shared_text_t(std::string(path.file_name().substr(0, max_name_length)));
    }
    return entry->second;
}

shared_text_t linux_task_state_tracker_t::name_of(std::string name)
{
    // Short names skip the table, since they are held in place and sharing them would save
    // nothing.
    if (name.size() <= task_name_length) {
        return shared_text_t(std::move(name));
    }
    note_cut(name);
    // Cut before the lookup, so names that differ only past max_name_length share one text.
    name.resize(std::min(name.size(), max_name_length));
    const auto found = long_names_.find(std::string_view(name));
    if (found != long_names_.end()) {
        return found->second;
    }
    shared_text_t text(std::move(name));
    // The key is a view of the shared characters, and the text stored beside it keeps them alive.
    // A view into a text held in place would not stay valid when the text is moved.
    long_names_.emplace(text.view(), text);
    return text;
}

void linux_task_state_tracker_t::note_executable_name(const executable_path_t* path)
{
    if (path != nullptr) {
        note_cut(path->file_name());
    }
}

void linux_task_state_tracker_t::note_cut(std::string_view name)
{
    // Comparing the state before and after finds the first name that was cut, so the warning is
    // given once however many follow.
    const bool cut_before = cut_.cut_any();
    (void)cut_(name);
    if (!cut_before && cut_.cut_any() && warnings_) {
        warnings_(long_name_warning());
    }
}

unique_thread_id_t linux_task_state_tracker_t::get_process_utid(unique_thread_id_t utid) const
{
    // These two ids stand for themselves. The system-wide id has no entry and would fail the
    // lookup below.
    if (utid == unique_thread_id_t::idle || utid == unique_thread_id_t::system_wide) {
        return utid;
    }
    const auto found = utid_to_thread_.find(utid);
    VANTOR_ASSERT_MSG(found != utid_to_thread_.end(), "it != utid_to_thread.end()");
    const tracked_thread_t& thread = found->second;
    // A thread whose process is unknown is reported as its own process.
    return thread.process_thread == nullptr ? utid : thread.process_thread->utid;
}

tracked_thread_t& linux_task_state_tracker_t::on_thread_exit(std::int64_t timestamp, const task_id_t& task)
{
    // An exit for a thread not seen before still creates it, so its life is recorded. The entry is
    // not removed; find_live_thread uses exit_time to decide how long it can still be found.
    tracked_thread_t& thread = find_or_create_thread(timestamp, task);
    touch(thread, timestamp);
    thread.exit_time = timestamp;
    thread.exited = true;
    return thread;
}

// Records a new thread or process. With copying set, the child also inherits what a fork
// duplicates: the name and, for a process, the executable path and mappings. Without it only the
// origin is noted.
tracked_thread_t& linux_task_state_tracker_t::on_thread_fork(std::int64_t timestamp,
                                                             const std::optional<task_id_t>& parent,
                                                             const task_id_t& child, bool copying)
{
    VANTOR_ASSERT_MSG(child.pid.has_value(), "!!task_id.pid");
    tracked_thread_t* parent_thread = parent ? &find_or_create_thread(timestamp, *parent) : nullptr;
    // A kernel thread's children are kernel threads, whatever pid the
    // record names.
    const std::uint32_t pid = parent_thread != nullptr && parent_thread->is_kernel() ? 0 : *child.pid;
    tracked_thread_t& thread = find_or_create_thread(timestamp, {pid, child.tid});
    thread.fork_time = timestamp;
    thread.forked = true;
    if (parent_thread == nullptr) {
        return thread;
    }
    touch(*parent_thread, timestamp);
    // A parent with no known process stands for its own.
    tracked_thread_t& parent_process =
        parent_thread->process_thread != nullptr ? *parent_thread->process_thread : *parent_thread;
    if (!copying) {
        // Only processes keep a link to their origin; a new thread within a process already
        // reaches it through process_thread.
        if (thread.is_process_thread()) {
            thread.forked_from = &parent_process;
        }
        return thread;
    }
    // A name that is already known wins. Otherwise the parent's name is used, or, for an unnamed
    // parent process, the kernel name or the file name of its executable.
    if (thread.name.empty()) {
        if (!parent_thread->name.empty()) {
            thread.name = parent_thread->name;
        } else if (parent_thread->is_process_thread()) {
            if (parent_thread->tid == idle_or_invalid_thread_id) {
                thread.name = shared_text_t(std::string(kernel_name));
            } else if (parent_thread->executable_path != nullptr) {
                thread.name = base_name_of(*parent_thread->executable_path);
            }
        }
    }
    // A secondary thread uses its process's path and mappings, so there is nothing to copy.
    if (!thread.is_process_thread()) {
        return thread;
    }
    // Follows the naming above, because a cut name inherited from the parent can be completed only
    // once it is in place.
    assign_executable_path(thread, parent_process.executable_path);
    // A record may name the parent process itself as the child; its mappings are then left alone.
    // Otherwise the records are shared, and add_mapping pays for the copy if the child changes
    // them.
    if (&thread != &parent_process) {
        thread.mappings = parent_process.mappings;
    }
    thread.forked_from = &parent_process;
    return thread;
}

// Applies a record that describes a thread as a whole. The order matters: the thread is linked to
// its process, then named, then given its executable, which may complete the name, and last its
// mappings. The event's executable and name are moved from and must not be used afterwards.
void linux_task_state_tracker_t::on_thread_properties(std::int64_t timestamp, events::thread_properties_event_t& event,
                                                      const linux_maps_parser_t& maps_parser)
{
    const executable_path_t* path = pool_->intern_mapping_name(std::move(event.executable), build_id_t(), true);
    // No copying, because the record brings its own name, path and maps and need not inherit the
    // parent's.
    tracked_thread_t& thread = on_thread_fork(timestamp, event.parent, event.task, false);
    rename_thread(thread, std::move(event.name), false);

    if (path != nullptr) {
        const auto own_pid = static_cast<thread_id_t>(event.task.pid.value_or(event.task.tid));
        thread_id_t process_tid = thread.process_thread != nullptr ? thread.process_thread->tid : own_pid;
        // For a kernel thread the process is the idle entry, which must not receive a path, so the
        // record's own pid is tried instead.
        if (process_tid == idle_or_invalid_thread_id) {
            process_tid = own_pid;
        }
        if (process_tid != idle_or_invalid_thread_id) {
            tracked_thread_t* resolved = nullptr;
            switch (path->id) {
            case executable_path_id_t::none:
            case executable_path_id_t::kernel: {
                tracked_thread_t* live = find_live_thread(timestamp, process_tid);
                // No user executable is named here. A thread already known as kernel, or one whose
                // process has an executable, keeps its place; otherwise it is looked up with pid
                // 0, which files it under the kernel.
                if (live != nullptr && (live->is_kernel() || (live->process_thread != nullptr &&
                                                              live->process_thread->executable_path != nullptr))) {
                    touch(*live, timestamp);
                    resolved = live;
                } else {
                    resolved =
                        &find_or_create_thread(timestamp, {std::uint32_t{0}, static_cast<std::uint32_t>(process_tid)});
                }
                break;
            }
            case executable_path_id_t::idle:
                VANTOR_FAIL("pid_tid == thread_id_t::idle_or_invalid");
            case executable_path_id_t::invalid:
                VANTOR_FAIL("invalid is not a valid executable_path id");
            default: {
                const auto process_id = static_cast<std::uint32_t>(process_tid);
                // Equal pid and tid select the process thread, the only kind that may hold an
                // executable path.
                resolved = &find_or_create_thread(timestamp, {process_id, process_id});
                assign_executable_path(*resolved, path);
                break;
            }
            }
            const bool same_tid = process_tid == static_cast<thread_id_t>(event.task.tid);
            // The path must have reached the thread itself, when it is the process, or the process
            // it is linked to. For kernel threads it is enough that both are kernel.
            VANTOR_ASSERT_MSG(
                (same_tid && resolved == &thread) || (!same_tid && thread.process_thread == resolved) ||
                    (thread.is_kernel() && resolved->is_kernel()),
                "((pid_numeric_t(pid_as_tid) == pid_numeric_t(task_id.tid)) && (&result == &new_process_thread)) || "
                "((pid_numeric_t(pid_as_tid) != pid_numeric_t(task_id.tid)) && (result.get_process_thread() == "
                "&new_process_thread)) || (result.is_kernel() && new_process_thread.is_kernel())");
        }
    }
    if (!event.maps.empty()) {
        add_linux_maps(thread, event.maps, maps_parser);
    }
}

void linux_task_state_tracker_t::add_linux_maps(tracked_thread_t& thread, std::string_view maps,
                                                const linux_maps_parser_t& maps_parser)
{
    // Each pass takes one line off the local view. The length is end minus start, so
    // 00400000-0040b000 gives 0xb000 bytes.
    while (const auto line = maps_parser.parse_linux_maps(maps)) {
        const executable_path_t* path = pool_->intern_mapping_name(std::string(line->path), build_id_t(), false);
        // A name the pool gives no path for is skipped, and the lines after it are still read.
        if (path == nullptr) {
            continue;
        }
        VANTOR_ASSERT_MSG(thread.process_thread != nullptr, "mmap without pid");
        add_mapping(*thread.process_thread, line->offset, line->start, line->end - line->start, path);
    }
}

void linux_task_state_tracker_t::on_thread_linux_maps(std::int64_t timestamp,
                                                      const events::thread_linux_maps_event_t& event,
                                                      const linux_maps_parser_t& maps_parser)
{
    // The listing may come for any thread of the process; the mappings end up on the process
    // either way.
    add_linux_maps(find_or_create_thread(timestamp, event.task), event.maps, maps_parser);
}

void linux_task_state_tracker_t::on_thread_mmap(std::int64_t timestamp, events::thread_mmap_event_t& event)
{
    // The lookup comes first, so the thread is created and touched even when the file name yields
    // no path and no mapping is added.
    tracked_thread_t& thread = find_or_create_thread(timestamp, event.task);
    const executable_path_t* path = pool_->intern_mapping_name(std::move(event.file_name), event.build_id, false);
    if (path == nullptr) {
        return;
    }
    VANTOR_ASSERT_MSG(thread.process_thread != nullptr, "mmap without pid");
    add_mapping(*thread.process_thread, event.page_offset, event.start, event.length, path);
}

void linux_task_state_tracker_t::on_thread_rename(std::int64_t timestamp, events::thread_rename_event_t& event)
{
    tracked_thread_t& thread = find_or_create_thread(timestamp, event.task);
    // Has to precede the rename, which asserts on an exec that the thread is its own process.
    if (event.exec && thread.is_kernel()) {
        // An exec turns a kernel thread into a user process.
        set_process_thread(thread, thread);
    }
    rename_thread(thread, std::move(event.name), event.exec);
}

} // namespace vantor::ozqformat::pass_two
