#pragma once

// One decoded backtrace sample of a capture -> the content of its report
// record: the call path, leaf first, as global symbols, and the values the
// sample adds to the columns of its report group.
//
// One mapper per report generation, shared by its post-processing tasks; each
// task maps through a task state of its own, whose caches answer repeated
// groups, columns and symbols without a lock. Columns are dense per group
// from 0 in first-use order. Lock order: the mapper's mutex, then a group's,
// never the reverse; the tracker's and the resolver's are taken alone.
//
// The call path repairs the leaf of a frame-pointer backtrace with the
// sampled program counter and link register: a function that has not yet
// saved its return address, or has already restored it, is missing from the
// frame records, so its caller is taken from the link register when the
// unwind rules say the return address is still (or again) there.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "analysis/profile/address_visitor.hpp"
#include "analysis/profile/backtrace_sample.hpp"
#include "analysis/profile/frame_registers.hpp"
#include "analysis/profile/global_symbol_tracker.hpp"
#include "analysis/profile/group_columns.hpp"
#include "analysis/profile/profile_ids.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::db::read {
class db_metadata_model_t;
class kernel_symbols_metadata_t;
struct counters_metadata_t;
struct vm_metadata_t;
} // namespace vantor::analysis::db::read

namespace vantor::analysis::images {
class image_map_t;
} // namespace vantor::analysis::images

namespace vantor::analysis::profile {

struct sample_counter_t {
    std::uint32_t key = 0;
    std::int64_t value = 0;

    friend bool operator==(const sample_counter_t&, const sample_counter_t&) = default;
};

// The fields of a capture sample that mapping reads.
struct capture_sample_t {
    profiling_report_group_t group{};
    std::int64_t timestamp = 0;
    sample_classification_t classification{};
    std::int32_t context_switch_reason = 0;
    perf_register_values_t registers;
    // Leaf first.
    std::vector<frame_t> frames;
    std::vector<sample_counter_t> counters;
    // Off-CPU interval length; the largest value lasts to the end of the
    // capture.
    std::int64_t duration = 0;
};

struct mapped_sample_t {
    std::vector<backtrace_frame_t> call_path;
    std::vector<backtrace_counter_t> column_values;
};

class backtrace_sample_mapper_t {
public:
    using vm_records_t = input_map_t<vm_uid_t, db::read::vm_metadata_t>;

    // The columns of one group as all tasks share them.
    struct shared_per_group_column_info_t {
        std::mutex mutex;
        group_columns_t columns;
    };
    using group_table_t = input_map_t<profiling_report_group_t, std::shared_ptr<shared_per_group_column_info_t>>;

    // A task's copy of one group's columns; it may lag behind the shared
    // one, but a key it holds has the shared uid.
    struct per_group_column_cache_t {
        std::shared_ptr<shared_per_group_column_info_t> shared;
        group_columns_t columns;
    };

    class task_state_t {
    public:
        task_state_t(backtrace_sample_mapper_t& mapper, images::image_map_t& image_map,
                     global_symbol_tracker_t& tracker) noexcept
            : mapper_(&mapper), image_map_(&image_map), tracker_(&tracker)
        {}

        vm_uid_t vm_uid{};
        unique_thread_id_t unique_thread_id{};

    private:
        friend class backtrace_sample_mapper_t;

        backtrace_sample_mapper_t* mapper_;
        images::image_map_t* image_map_;
        global_symbol_tracker_t* tracker_;
        input_map_t<profiling_report_group_t, per_group_column_cache_t> groups_;
        // A thread's samples mostly stay in one group: its cache is kept at
        // hand (the map's elements do not move).
        profiling_report_group_t last_group_{};
        per_group_column_cache_t* last_cache_ = nullptr;
        bool group1_noted_ = false;
    };

    // Sets up the metrics group's columns from the counters metrics: per
    // metric and VM, the sampling event, its events, then the sample count
    // (key 0).
    backtrace_sample_mapper_t(const db::read::counters_metadata_t& counters,
                              const db::read::kernel_symbols_metadata_t& kernel_symbols, const vm_records_t& vms,
                              jitted_symbol_resolver_t& jitted_symbols);
    backtrace_sample_mapper_t(const db::read::db_metadata_model_t& metadata, jitted_symbol_resolver_t& jitted_symbols);
    backtrace_sample_mapper_t(const backtrace_sample_mapper_t&) = delete;
    backtrace_sample_mapper_t& operator=(const backtrace_sample_mapper_t&) = delete;

    // Failures: "Unexpected sample_classification_t", "vm_it != vm_map.end()"
    // (an off-CPU sample of an unknown VM), "unexpected
    // frame_location_t::type_t"; the visitor's and the tracker's pass through.
    mapped_sample_t map_sample(task_state_t& task, const capture_sample_t& sample);
    // The same into the caller's sample, whose lists keep their capacity.
    void map_sample(task_state_t& task, const capture_sample_t& sample, mapped_sample_t& mapped);

    // For the generator, once every task has ended.
    [[nodiscard]] const group_table_t& groups() const noexcept { return groups_; }
    [[nodiscard]] bool metrics_group_sampled() const noexcept
    {
        return metrics_group_sampled_.load(std::memory_order_acquire);
    }
    [[nodiscard]] bool metric_definitions_present() const noexcept { return metric_definitions_present_; }

private:
    per_group_column_cache_t& group_cache(task_state_t& task, profiling_report_group_t group);
    void add_column_values(task_state_t& task, per_group_column_cache_t& cache, const capture_sample_t& sample,
                           std::vector<backtrace_counter_t>& out);
    void add_call_path(task_state_t& task, const capture_sample_t& sample, std::vector<backtrace_frame_t>& out);

    const db::read::kernel_symbols_metadata_t& kernel_symbols_;
    const vm_records_t& vms_;
    jitted_symbol_resolver_t& jitted_symbols_;
    std::mutex mutex_;
    input_set_t<std::uint32_t> sampling_events_;
    group_table_t groups_;
    std::atomic<bool> metrics_group_sampled_{false};
    bool metric_definitions_present_ = false;
};

} // namespace vantor::analysis::profile
