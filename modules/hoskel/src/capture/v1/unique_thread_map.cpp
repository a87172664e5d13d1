/*
 * Gives each task of a capture a unique thread id, groups the threads into processes and resolves
 * code addresses to offsets in mapped executables. The constructor adds the default task, then the
 * tasks known from the header, then the image mappings of their processes; tasks first met in the
 * records are added later through note_activity. Without images in the header the tasks are
 * threads of one process, while with them each listed task is a process of its own. When the
 * records are done, export_process_model turns the table into a process model and adds an idle
 * process.
 */
#include "hoskel/capture/v1/unique_thread_map.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "core/assertion_failure.hpp"
#include "core/long_name_cut.hpp"
#include "core/types/input_hash.hpp"
#include "hoskel/codec/v1/database_time.hpp"
#include "hoskel/codec/v1/records.hpp"

namespace vantor::hoskel::capture::v1 {
namespace {

constexpr std::string_view bare_metal_process_name = "Bare-Metal Process";
constexpr std::string_view unknown_task_name = "Unknown task";
constexpr std::string_view idle_name = "idle";
constexpr auto default_task = static_cast<std::uint32_t>(codec::v1::hoskel_task_id_t::dflt);

[[noreturn]] void fail_missing_key()
{
    throw std::out_of_range("invalid unordered_map<K, T> key");
}

} // namespace

unique_thread_map_t::unique_thread_map_t(const codec::v1::header_data_t& header,
                                         ::vantor::analysis::db::write::executable_path_pool_t& executable_path_pool,
                                         std::span<const codec::v1::image_description_t> fallback_images,
                                         warning_tracker_t& warnings)
    : header_(header)
{
    // Every slot of a table may name one string: a text is kept as a view of
    // the header's bytes, cut to max_name_length, so that it is copied once per
    // slot at that length at most.
    long_name_cut_t cut;
    // The default task is utid 1, named by the task table when it lists
    // task 0 (its timestamp is not used).
    std::string_view default_name = bare_metal_process_name;
    const auto named_default = std::find_if(header.tasks.begin(), header.tasks.end(),
                                            [](const auto& task) { return task.task_id == default_task; });
    if (named_default != header.tasks.end()) {
        default_name = cut(named_default->name);
    }
    // next_utid_ must still be 1 here, to agree with the thread pushed below.
    const auto [dit, dinserted] = task_to_utid_.emplace(default_task, next_utid_);
    VANTOR_ASSERT(dit->first == default_task);
    VANTOR_ASSERT(dinserted);
    // A thread that is its own parent is a process, and the default task always is one.
    threads_.push_back({.utid = 1, .parent_utid = 1, .name = default_name});
    next_utid_ = 2;

    std::vector<task_entry_t> tasks;
    tasks.reserve(header.tasks.size());
    for (const auto& task : header.tasks) {
        tasks.push_back({task.timestamp, task.task_id, cut(task.name)});
    }
    if (header.images.empty()) {
        // One process, always shown, whose threads are the tasks.
        thread(1).used = true;
        add_task_threads(tasks, false);
    } else {
        // Tasks that only images name become processes too, starting at
        // their earliest image.
        input_map_t<std::uint32_t, std::size_t> listed;
        for (std::size_t i = 0; i < tasks.size(); ++i) {
            listed.emplace(tasks[i].task_id, i);
        }
        for (const auto& image : header.images) {
            if (image.task_id == default_task) {
                continue;
            }
            // The index tells where an entry came from: below header.tasks.size() it is from the
            // task table and keeps its timestamp, otherwise it is from an image and may move
            // earlier. With two listed tasks, images of an unlisted task at 500 and then 300 leave
            // one new entry, at index 2 with timestamp 300.
            const auto [entry, inserted] = listed.emplace(image.task_id, tasks.size());
            if (inserted) {
                tasks.push_back({image.timestamp, image.task_id, {}});
            } else if (entry->second >= header.tasks.size()) {
                tasks[entry->second].timestamp = std::min(tasks[entry->second].timestamp, image.timestamp);
            }
        }
        add_task_threads(tasks, true);
    }
    // The second case is a header whose images all belong to the default task, with no other task
    // listed and no capacity for more. Tasks that still turn up later then become threads of the
    // default process.
    single_process_ = header.images.empty() || (threads_.size() == 1 && header.task_capacity == 0);

    const std::span<const codec::v1::image_description_t> images =
        header.images.empty() ? fallback_images : std::span<const codec::v1::image_description_t>(header.images);
    // Each distinct path is interned, and copied, once.
    input_map_t<std::string_view, const ::vantor::analysis::db::executable_path_t*> interned;
    for (const auto& image : images) {
        // With a single process each image goes to the default task, whatever task it names. This
        // always holds for the fallback images, which are used only when the header has none.
        const std::uint32_t owner = single_process_ ? default_task : image.task_id;
        const auto found = task_to_utid_.find(owner);
        // A header image's task was added above if the table did not list it, so the search
        // succeeds for those.
        if (found == task_to_utid_.end()) {
            fail_missing_key();
        }
        thread_t& process = thread(found->second);
        // Mappings belong on processes only, because resolve_address goes from a thread to its
        // parent before it searches them.
        VANTOR_ASSERT_MSG(process.parent_utid == process.utid, "thread.parent_utid == thread.utid");
        const auto [known, added] = interned.try_emplace(cut(image.path), nullptr);
        if (added) {
            known->second = executable_path_pool.intern_mapping_name(std::string(known->first), build_id_t(), false);
        }
        // A null from the pool is remembered too, so images with that path add no mapping and the
        // pool is not asked again.
        if (known->second != nullptr) {
            process.executable_paths.add_mapping(image.image_address, image.map_address, image.map_length,
                                                 known->second);
        }
    }
    if (cut.cut_any()) {
        warnings.add_warning(long_name_warning());
    }
}

void unique_thread_map_t::add_task_threads(std::span<const task_entry_t> tasks, bool own_process)
{
    for (const task_entry_t& task : tasks) {
        if (task.task_id == default_task) {
            continue;
        }
        const std::uint64_t utid = next_utid_;
        const auto [entry, inserted] = task_to_utid_.emplace(task.task_id, utid);
        // Apart from the default task, an id may appear only once in the list.
        VANTOR_ASSERT(inserted);
        // The utid read above is the one that add_thread hands out next, so passing it as the
        // parent makes the task its own process. Otherwise the parent is 1, the default task.
        add_thread(task.task_id, own_process ? utid : 1, task.name, database_time(task.timestamp));
    }
}

unique_thread_map_t::thread_t& unique_thread_map_t::add_thread(std::uint32_t, std::uint64_t parent_utid,
                                                               std::string_view name, std::int64_t time)
{
    const std::uint64_t utid = next_utid_++;
    // A thread's utid is its position in threads_ plus one: the third thread has utid 3.
    // find_thread checks its range on this basis, so threads must not be removed or reordered.
    VANTOR_ASSERT_MSG(utid == threads_.size() + 1, "uinserted");
    return threads_.emplace_back(
        thread_t{.utid = utid, .parent_utid = parent_utid, .name = name, .start_time = time, .end_time = time});
}

std::int64_t unique_thread_map_t::database_time(std::uint64_t tick) const noexcept
{
    return static_cast<std::int64_t>(codec::v1::database_time(header_, tick));
}

unique_thread_map_t::thread_t& unique_thread_map_t::get_or_add_thread(std::int64_t time, std::uint32_t task_id)
{
    // Consecutive records often share a task, and this spares them the map search. Utids start at
    // 1, so 0 means that nothing is remembered yet, and a task's utid never changes, so the
    // remembered pair cannot go stale.
    if (last_utid_ != 0 && task_id == last_task_) {
        return thread(last_utid_);
    }
    std::uint64_t utid = 0;
    if (const auto found = task_to_utid_.find(task_id); found != task_to_utid_.end()) {
        utid = found->second;
    } else {
        utid = next_utid_;
        task_to_utid_.emplace(task_id, utid);
        // In a capture with several processes, a task first met here becomes a process without
        // mappings, so its addresses stay unresolved.
        const std::uint64_t parent = single_process_ ? task_to_utid_.at(default_task) : utid;
        add_thread(task_id, parent, unknown_task_name, time);
    }
    last_task_ = task_id;
    last_utid_ = utid;
    return thread(utid);
}

unique_thread_id_t unique_thread_map_t::note_activity(std::int64_t time, std::uint32_t task_id)
{
    thread_t& found = get_or_add_thread(time, task_id);
    found.used = true;
    // The maximum keeps the end from moving back when a record is earlier than one already noted.
    found.end_time = std::max(found.end_time, time);
    return unique_thread_id_t{found.utid};
}

const unique_thread_map_t::thread_t* unique_thread_map_t::find_thread(std::uint64_t utid) const noexcept
{
    return utid >= 1 && utid <= threads_.size() ? &thread(utid) : nullptr;
}

unique_thread_map_t::resolved_address_t unique_thread_map_t::resolve_address(std::uint64_t utid,
                                                                             std::uint64_t address) const noexcept
{
    const thread_t* found = find_thread(utid);
    // One step up is enough, since a parent is always a process: either the thread itself or the
    // default task.
    if (found != nullptr && !found->is_process()) {
        found = find_thread(found->parent_utid);
    }
    if (found == nullptr) {
        return {address, nullptr};
    }
    const auto* mapping = found->executable_paths.find_mapping(address);
    if (mapping == nullptr) {
        return {address, nullptr};
    }
    // Rebases the address from memory to the file: with a mapping at 0x8000 and file offset 0x200,
    // address 0x8010 becomes 0x210. Without a mapping the address is returned unchanged with a
    // null entry.
    return {address - mapping->start + mapping->file_offset, mapping->entry};
}

::vantor::analysis::model::generic_process_model_t unique_thread_map_t::export_process_model(vm_uid_t vm_uid) const
{
    ::vantor::analysis::model::generic_process_model_t model;
    // By utid, which the map hands out from 1 without gaps.
    std::unordered_map<std::uint64_t, std::uint32_t> task_of_utid;
    task_of_utid.reserve(task_to_utid_.size());
    for (const auto& [task_id, utid] : task_to_utid_) {
        // No two tasks share a utid, so the inversion loses nothing.
        const auto [entry, inserted] = task_of_utid.emplace(utid, task_id);
        VANTOR_ASSERT(inserted);
    }
    const auto task_of = [&](std::uint64_t utid) {
        const auto found = task_of_utid.find(utid);
        if (found == task_of_utid.end()) {
            fail_missing_key();
        }
        return found->second;
    };

    // Processes are numbered after every thread, in utid order of their
    // first thread, so that the numbering is the same on every run.
    // By the utid of a process, handed out here too.
    std::unordered_map<std::uint64_t, unique_process_id_t> process_ids;
    std::int64_t last_end = -1;
    // next_utid_ itself is left for the idle process: with threads 1 to 3 it is 4, so idle gets 4
    // and the first process 5. Threads added after the export would take numbers already used for
    // processes, so it has to come after the last note_activity.
    std::uint64_t next_process = next_utid_ + 1;
    for (const thread_t& record : threads_) {
        last_end = std::max(last_end, record.end_time);
        // A parent never has a higher utid than its threads, so a process is added when its own
        // thread is reached, before any other thread needs it.
        auto [process, added] = process_ids.try_emplace(record.parent_utid);
        if (added) {
            process->second = unique_process_id_t{next_process++};
            const thread_t* owner = find_thread(record.parent_utid);
            if (owner == nullptr) {
                fail_missing_key();
            }
            model.add_process(process->second, vm_uid, task_of(owner->utid), std::nullopt, owner->name);
        }
        model.add_thread(process->second, unique_thread_id_t{record.utid}, task_of(record.utid), false, false,
                         !record.used, record.name, record.start_time, record.end_time);
    }

    // The idle thread needs a task id that no task of the capture uses, so the search goes down
    // from the largest value: if 0xFFFFFFFF is taken, 0xFFFFFFFE is tried next.
    std::uint32_t idle_task = std::numeric_limits<std::uint32_t>::max();
    while (task_to_utid_.contains(idle_task)) {
        --idle_task;
    }
    const unique_process_id_t idle_process{next_utid_};
    model.add_process(idle_process, vm_uid, idle_task, std::nullopt, idle_name);
    // Idle spans from -1 to the latest end of any thread, which is why last_end is gathered in the
    // loop above.
    model.add_thread(idle_process, unique_thread_id_t::idle, idle_task, false, true, false, idle_name, -1, last_end);
    return model;
}

} // namespace vantor::hoskel::capture::v1
