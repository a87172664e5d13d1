#pragma once

// A bare-metal target has no processes: the agent names code by task id.
// The database wants unique threads inside processes, so each task becomes a
// thread: of one "Bare-Metal Process" when the header maps no images (or
// only images of the default task), else of a process of its own that owns
// the images its task mapped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <deque>
#include <vector>

#include "analysis/db/write/metadata/executable_path_map.hpp"
#include "analysis/db/write/metadata/executable_path_pool.hpp"
#include "analysis/model/generic_process_model.hpp"
#include "core/long_name_cut.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "core/warning_tracker.hpp"
#include "hoskel/codec/v1/header_data.hpp"

namespace vantor::hoskel::capture::v1 {

class unique_thread_map_t {
public:
    struct thread_t {
        // Only records that stand for a process carry mappings.
        ::vantor::analysis::db::write::executable_path_map_t executable_paths;
        std::uint64_t utid = 0;
        // Equal to utid for the record of a process.
        std::uint64_t parent_utid = 0;
        std::string_view name;
        // Database time; -1 for none.
        std::int64_t start_time = -1;
        std::int64_t end_time = -1;
        // Seen in at least one record.
        bool used = false;

        bool is_process() const noexcept { return parent_utid == utid; }
    };

    struct resolved_address_t {
        std::uint64_t address = 0;
        const ::vantor::analysis::db::executable_path_t* path = nullptr;
    };

    // `header` (its strings) and `executable_path_pool` must outlive the map.
    // `fallback_images` are used only when the header lists no images. Task
    // names and image paths longer than `max_text_length` keep that many
    // bytes, with one warning.
    unique_thread_map_t(const codec::v1::header_data_t& header,
                        ::vantor::analysis::db::write::executable_path_pool_t& executable_path_pool,
                        std::span<const codec::v1::image_description_t> fallback_images, warning_tracker_t& warnings);

    static constexpr std::size_t max_text_length = max_name_length;

    unique_thread_map_t(const unique_thread_map_t&) = delete;
    unique_thread_map_t& operator=(const unique_thread_map_t&) = delete;

    // The task's thread; a task first met here becomes an "Unknown task"
    // starting at `time` (database time).
    thread_t& get_or_add_thread(std::int64_t time, std::uint32_t task_id);
    // The thread of a record's task, marked used and lasting until `time`.
    unique_thread_id_t note_activity(std::int64_t time, std::uint32_t task_id);
    const thread_t* find_thread(std::uint64_t utid) const noexcept;
    // A sampled address inside the image mapped at it in the thread's
    // process; unchanged, with no path, outside every mapping.
    resolved_address_t resolve_address(std::uint64_t utid, std::uint64_t address) const noexcept;

    // Every process and thread, plus the idle process (pid and tid the
    // largest id no task uses) and its thread, utid 0. Threads never seen in
    // a record are hidden.
    ::vantor::analysis::model::generic_process_model_t export_process_model(vm_uid_t vm_uid) const;

    bool single_process() const noexcept { return single_process_; }
    // Every task met so far, by task id, with its utid.
    const input_map_t<std::uint32_t, std::uint64_t>& utids_by_task() const noexcept { return task_to_utid_; }
    std::uint64_t next_utid() const noexcept { return next_utid_; }

private:
    struct task_entry_t {
        std::uint64_t timestamp = 0;
        std::uint32_t task_id = 0;
        std::string_view name;
    };

    void add_task_threads(std::span<const task_entry_t> tasks, bool own_process);
    thread_t& add_thread(std::uint32_t task_id, std::uint64_t parent_utid, std::string_view name, std::int64_t time);
    thread_t& thread(std::uint64_t utid) noexcept { return threads_[utid - 1]; }
    const thread_t& thread(std::uint64_t utid) const noexcept { return threads_[utid - 1]; }
    std::int64_t database_time(std::uint64_t tick) const noexcept;

    const codec::v1::header_data_t& header_;
    // Keyed by the task ids the capture names.
    input_map_t<std::uint32_t, std::uint64_t> task_to_utid_;
    // Thread utid sits at utid - 1: ids are handed out without gaps from 1,
    // and a deque keeps the records in place as it grows.
    std::deque<thread_t> threads_;
    std::uint64_t next_utid_ = 1;
    bool single_process_ = false;
    // The last task looked up: records come in runs of one task.
    std::uint32_t last_task_ = 0;
    std::uint64_t last_utid_ = 0;
};

} // namespace vantor::hoskel::capture::v1
