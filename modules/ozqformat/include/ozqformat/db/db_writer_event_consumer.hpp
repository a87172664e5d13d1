#pragma once

// The last stage of pass two for one VM: each time-sorted event, after the
// task-state tracker has seen it, becomes records of the capture database's
// stream sets, gated by the five feature switches, or an entry of the
// warning list. The consumer owns the stream sets and the registries the
// record writers share; the writing itself sits in one family object per
// group of stream sets (pass_two_stream_families.hpp).
//
// Every operation that writes raises the last timestamp, the time at which
// the end of the replay closes what is still open. One thread, no locks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "core/warning.hpp"
#include "core/xml/counter_attributes.hpp"
#include "db/db_feature_flags.hpp"
#include "ozqformat/capture/detail/static_counter_series_mapper.hpp"
#include "ozqformat/db/annotation_trackers.hpp"
#include "ozqformat/db/pass_two_stream_families.hpp"
#include "ozqformat/db/pass_two_stream_sets.hpp"
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"
#include "ozqformat/state/perf_state_tracker.hpp"

namespace vantor::ozqformat::db {

using ::vantor::db::dbgen_feature_flags_t;

// A counter series: a key of one kind.
struct counter_series_key_t {
    std::int32_t key = 0;
    events::counter_key_kind_t key_kind{};

    friend bool operator==(const counter_series_key_t&, const counter_series_key_t&) = default;
};

inline std::pair<std::int32_t, events::counter_key_kind_t> input_hash_parts(const counter_series_key_t& series) noexcept
{
    return {series.key, series.key_kind};
}

// The counters a capture defines while it is decoded, and the keys of every
// series that found its definition, by kind, for counters.xml.
struct counter_key_registry_t {
    // Where the static counters (kind 2) and the metric events (kind 3)
    // find their definitions; set by the VM's state before any event, none
    // when the writer runs without a capture.
    const capture::detail::static_counter_series_mapper_t* static_counters = nullptr;
    const state::perf_state_tracker_t* perf_state = nullptr;

    // Keyed by what the capture names; counters.xml takes them sorted.
    input_map_t<counter_series_key_t, capture_counter_attributes_t> dynamic_counter_definitions;
    input_set_t<std::int32_t> atrace_keys;
    input_set_t<std::int32_t> static_keys;
    input_set_t<std::int32_t> metric_keys;
    input_set_t<std::int32_t> userspace_annotation_keys;
    input_set_t<std::int32_t> kernel_annotation_keys;
};

// The record writers of the families. A family left empty writes nothing:
// its events are routed, their tasks registered, and dropped.
struct pass_two_stream_families_t {
    std::unique_ptr<counter_stream_family_t> counters;
    std::unique_ptr<annotation_stream_family_t> annotations;
    std::unique_ptr<cam_stream_family_t> cam;
    std::unique_ptr<spe_stream_family_t> spe;
    std::unique_ptr<backtrace_stream_family_t> backtraces;
};

class db_writer_event_consumer_t;

// Builds the families over the consumer's stream sets and registries, once
// they exist.
using pass_two_stream_family_factory_t = std::function<pass_two_stream_families_t(db_writer_event_consumer_t&)>;

class db_writer_event_consumer_t {
public:
    // Builds the stream sets in their order, then the families, and logs
    // the five switches at debug level. application_mode: the VM's capture
    // is not system-wide; sampled_thread_keys: the perf attributes that
    // sample threads; capture_bytes: the size of the capture's data files,
    // which bounds the counter consumers' stretches.
    db_writer_event_consumer_t(const dbgen_feature_flags_t& flags, vm_uid_t vm, capture_root_t& root,
                               pass_two::linux_task_state_tracker_t& tracker, bool off_cpu_profiling,
                               bool application_mode, input_set_t<counter_key_t> sampled_thread_keys,
                               const pass_two_stream_family_factory_t& make_families,
                               std::uint64_t capture_bytes = analysis::db::write::counter_split_budget_t::unlimited_bytes);
    db_writer_event_consumer_t(const db_writer_event_consumer_t&) = delete;
    db_writer_event_consumer_t& operator=(const db_writer_event_consumer_t&) = delete;
    ~db_writer_event_consumer_t();

    // One operation per event kind; events may be moved from.
    void consume(std::int64_t timestamp, events::activity_stop_event_t& event);
    void consume(std::int64_t timestamp, events::activity_switch_event_t& event);
    void consume(std::int64_t timestamp, events::annotation_bookmark_event_t& event);
    void consume(std::int64_t timestamp, events::annotation_text_event_t& event);
    void consume(std::int64_t timestamp, events::annotation_text_name_channel_event_t& event);
    void consume(std::int64_t timestamp, events::annotation_text_name_group_event_t& event);
    void consume(std::int64_t timestamp, events::annotation_text_async_begin_event_t& event);
    void consume(std::int64_t timestamp, events::annotation_text_async_end_event_t& event);
    void consume(std::int64_t timestamp, events::annotation_text_flame_push_event_t& event);
    void consume(std::int64_t timestamp, events::annotation_text_flame_pop_event_t& event);
    void consume(std::int64_t timestamp, events::annotation_visual_event_t& event);
    void consume(std::int64_t timestamp, events::cam_job_dependencies_event_t& event);
    void consume(std::int64_t timestamp, events::cam_job_event_t& event);
    void consume(std::int64_t timestamp, events::cam_job_start_event_t& event);
    void consume(std::int64_t timestamp, events::cam_job_stop_event_t& event);
    void consume(std::int64_t timestamp, events::cam_track_definition_event_t& event);
    void consume(std::int64_t timestamp, events::cam_view_definition_event_t& event);
    void consume(std::int64_t timestamp, events::counter_event_t& event);
    void consume(std::int64_t timestamp, events::idle_event_t& event);
    void consume(std::int64_t timestamp, events::spe_record_event_t& event);
    void consume(std::int64_t timestamp, events::thread_backtrace_event_t& event);
    void consume(std::int64_t timestamp, events::warning_event_t<void>& event);
    void consume(std::int64_t timestamp, events::warning_event_t<std::optional<task_id_t>>& event);
    template <class gpu_timeline_event_t>
    void consume_gpu_timeline(std::int64_t timestamp, gpu_timeline_event_t& event)
    {
        if (!flags_->enable_cam) {
            return;
        }
        raise_last_timestamp(timestamp);
        if (families_.cam) {
            families_.cam->write_gpu_timeline(timestamp, event);
        }
    }

    // A context switch, its incoming task already looked up.
    void on_thread_context_switch(std::int64_t timestamp, unique_thread_id_t thread, std::uint32_t cpu,
                                  std::uint32_t state);
    // The end of a referenced thread life, after the tracker marked its exit.
    void on_thread_end(std::int64_t timestamp, unique_thread_id_t thread);

    // Before any event, whatever the switches: a static counter that gets its
    // stream and consumer now.
    void preregister_static_counter(counter_key_t key);

    // End of the replay, all at the last timestamp: open annotations,
    // held samples, then the counter series.
    void finish();

    // Adds a warning unless an equal one (all four fields) is listed.
    void add_warning(warning_t warning);
    // In arrival order, without duplicates.
    const std::vector<warning_t>& warnings() const noexcept { return warnings_; }

    // The largest timestamp written so far; -1 before any record.
    std::int64_t last_timestamp() const noexcept { return last_timestamp_; }
    void raise_last_timestamp(std::int64_t timestamp) noexcept
    {
        if (timestamp > last_timestamp_) {
            last_timestamp_ = timestamp;
        }
    }

    const dbgen_feature_flags_t& feature_flags() const noexcept { return *flags_; }
    vm_uid_t vm_uid() const noexcept { return vm_; }
    pass_two::linux_task_state_tracker_t& tracker() noexcept { return *tracker_; }
    pass_two_stream_sets_t& stream_sets() noexcept { return stream_sets_; }
    counter_key_registry_t& counter_key_registry() noexcept { return counter_key_registry_; }
    annotation_group_name_table_t& group_name_table() noexcept { return group_name_table_; }

    // The CAM switch and the Perfetto trace stream, for the Perfetto channel's
    // definition records, which bypass the queue.
    bool cam_enabled() const noexcept { return flags_->enable_cam; }
    capture_stream_t& perfetto_trace_stream() noexcept { return stream_sets_.perfetto_trace.stream(); }

private:
    // The life of an optional task at the timestamp, marked referenced.
    std::optional<unique_thread_id_t> referenced_thread(std::int64_t timestamp, const std::optional<task_id_t>& task);
    unique_thread_id_t thread_of(std::int64_t timestamp, const task_id_t& task);
    std::optional<unique_thread_id_t> optional_thread_of(std::int64_t timestamp, const std::optional<task_id_t>& task);
    template <class event_t>
    void consume_cam(std::int64_t timestamp, event_t& event, std::optional<unique_thread_id_t> thread);

    // Orders warning indices by the warnings they point to, and finds a
    // warning by value without copying it.
    struct warning_index_less_t {
        using is_transparent = void;
        const std::vector<warning_t>* warnings;
        bool operator()(std::size_t a, std::size_t b) const { return (*warnings)[a] < (*warnings)[b]; }
        bool operator()(std::size_t a, const warning_t& b) const { return (*warnings)[a] < b; }
        bool operator()(const warning_t& a, std::size_t b) const { return a < (*warnings)[b]; }
    };

    const dbgen_feature_flags_t* flags_;
    vm_uid_t vm_;
    pass_two::linux_task_state_tracker_t* tracker_;
    pass_two_stream_sets_t stream_sets_;
    counter_key_registry_t counter_key_registry_;
    std::vector<warning_t> warnings_;
    std::set<std::size_t, warning_index_less_t> warning_index_;
    annotation_group_name_table_t group_name_table_;
    pass_two_stream_families_t families_;
    std::int64_t last_timestamp_ = -1;
};

} // namespace vantor::ozqformat::db
