/*
 * Routes capture events to the stream families, with one consume overload per event type. The
 * usual path resolves the event's task to a tracked thread, tests the feature flag, raises the
 * last timestamp and then hands event and thread to the family. Because the lookup comes first,
 * the tracker learns of a thread even when its event is then dropped. Any family may be null, so
 * calls to one are guarded. Call finish after the last event, since it closes streams at the last
 * timestamp reached by then. Warnings are gathered separately, without repeats.
 */
#include "ozqformat/db/db_writer_event_consumer.hpp"

#include <limits>
#include <utility>

#include "core/logging/logging.hpp"

namespace vantor::ozqformat::db {

// The budget's warning callback captures this, and the warning index compares through a pointer to
// warnings_, so the object has to stay at one address for as long as it lives. The flags and the
// tracker are held by pointer and must outlive it as well.
db_writer_event_consumer_t::db_writer_event_consumer_t(const dbgen_feature_flags_t& flags, vm_uid_t vm,
                                                       capture_root_t& root,
                                                       pass_two::linux_task_state_tracker_t& tracker,
                                                       bool off_cpu_profiling, bool application_mode,
                                                       input_set_t<counter_key_t> sampled_thread_keys,
                                                       const pass_two_stream_family_factory_t& make_families,
                                                       std::uint64_t capture_bytes)
    : flags_(&flags), vm_(vm), tracker_(&tracker),
      stream_sets_(root, vm, tracker, off_cpu_profiling, application_mode, std::move(sampled_thread_keys),
                   analysis::db::write::counter_split_budget_t(
                       capture_bytes, [this](warning_t warning) { add_warning(std::move(warning)); })),
      warning_index_(warning_index_less_t{&warnings_})
{
    // Runs in the body, once the members are initialised, because the factory receives the
    // consumer itself. With an empty factory no families are made, and events then only affect the
    // tracker, the last timestamp, the stream sets and the warnings.
    if (make_families) {
        families_ = make_families(*this);
    }
    VANTOR_LOG(debug) << "DB: enable annotations: " << flags.enable_annotations;
    VANTOR_LOG(debug) << "DB: enable backtrace: " << flags.enable_backtrace;
    VANTOR_LOG(debug) << "DB: enable CAM: " << flags.enable_cam;
    VANTOR_LOG(debug) << "DB: enable counters: " << flags.enable_counters;
    VANTOR_LOG(debug) << "DB: enable SPE: " << flags.enable_spe;
}

// The families write through the stream sets: they go first.
db_writer_event_consumer_t::~db_writer_event_consumer_t() = default;

// Registers the thread when the tracker doesn't know it yet, but does not mark it as referenced;
// referenced_thread does both.
unique_thread_id_t db_writer_event_consumer_t::thread_of(std::int64_t timestamp, const task_id_t& task)
{
    return tracker_->find_or_create_thread(timestamp, task).utid;
}

// An event without a task yields no thread and leaves the tracker untouched.
std::optional<unique_thread_id_t> db_writer_event_consumer_t::optional_thread_of(std::int64_t timestamp,
                                                                                 const std::optional<task_id_t>& task)
{
    if (!task) {
        return std::nullopt;
    }
    return thread_of(timestamp, *task);
}

// Like optional_thread_of, but also marks the thread as referenced at this time. Use it for events
// that should count as a reference to their thread; swapping one helper for the other changes what
// the tracker records, even where the written output looks the same.
std::optional<unique_thread_id_t> db_writer_event_consumer_t::referenced_thread(std::int64_t timestamp,
                                                                                const std::optional<task_id_t>& task)
{
    if (!task) {
        return std::nullopt;
    }
    pass_two::tracked_thread_t& thread = tracker_->find_or_create_thread(timestamp, *task);
    tracker_->mark_referenced(timestamp, thread);
    return thread.utid;
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::activity_stop_event_t& event)
{
    // Marked before the tests below, so the reference stands even if counters are off or the key
    // has no activity stream. In those cases the last timestamp is not raised either.
    const auto thread = referenced_thread(timestamp, event.task);
    if (!flags_->enable_counters || !families_.counters ||
        !families_.counters->find_activity_stream(event.key_kind, event.key)) {
        return;
    }
    raise_last_timestamp(timestamp);
    families_.counters->write_activity_stop(timestamp, event, thread);
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::activity_switch_event_t& event)
{
    // A switch registers its thread without marking it as referenced, unlike a stop.
    const auto thread = optional_thread_of(timestamp, event.task);
    if (!flags_->enable_counters || !families_.counters) {
        return;
    }
    // The lookup yields the stream's core count, or nothing for an unknown key. It has to come
    // before the timestamp is raised, so that a switch on an unknown key cannot move the closing
    // time.
    const auto core_count = families_.counters->find_activity_stream(event.key_kind, event.key);
    if (!core_count) {
        return;
    }
    raise_last_timestamp(timestamp);
    // Device 0 is used when the event names none or when the stream has a single core. With a core
    // count of 1, device 3 becomes 0; with a core count of 4, it stays 3.
    const device_no_t device = (!event.device_no || *core_count == 1) ? 0 : *event.device_no;
    families_.counters->write_activity_switch(timestamp, event, device, thread);
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::annotation_bookmark_event_t& event)
{
    // A bookmark may come without a task, in which case it is written with no thread. The other
    // annotation events carry a task at all times.
    const auto thread = optional_thread_of(timestamp, event.task);
    if (!flags_->enable_annotations) {
        return;
    }
    raise_last_timestamp(timestamp);
    if (families_.annotations) {
        families_.annotations->write_bookmark(timestamp, event, thread);
    }
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::annotation_text_event_t& event)
{
    // Must stay above the flag test: the lookup registers the thread in the tracker even when
    // annotations are disabled. The same order holds in the annotation overloads that follow.
    const auto thread = thread_of(timestamp, event.task);
    if (!flags_->enable_annotations) {
        return;
    }
    raise_last_timestamp(timestamp);
    if (families_.annotations) {
        families_.annotations->write_text(timestamp, event, thread);
    }
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::annotation_text_name_channel_event_t& event)
{
    const auto thread = thread_of(timestamp, event.task);
    if (!flags_->enable_annotations) {
        return;
    }
    raise_last_timestamp(timestamp);
    if (families_.annotations) {
        families_.annotations->write_channel_name(timestamp, event, thread);
    }
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::annotation_text_name_group_event_t& event)
{
    const auto thread = thread_of(timestamp, event.task);
    if (!flags_->enable_annotations) {
        return;
    }
    raise_last_timestamp(timestamp);
    if (families_.annotations) {
        families_.annotations->write_group_name(timestamp, event, thread);
    }
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::annotation_text_async_begin_event_t& event)
{
    const auto thread = thread_of(timestamp, event.task);
    if (!flags_->enable_annotations) {
        return;
    }
    raise_last_timestamp(timestamp);
    if (families_.annotations) {
        families_.annotations->async_begin(timestamp, event, thread);
    }
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::annotation_text_async_end_event_t& event)
{
    const auto thread = thread_of(timestamp, event.task);
    if (!flags_->enable_annotations) {
        return;
    }
    raise_last_timestamp(timestamp);
    if (families_.annotations) {
        families_.annotations->async_end(timestamp, event, thread);
    }
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::annotation_text_flame_push_event_t& event)
{
    const auto thread = thread_of(timestamp, event.task);
    if (!flags_->enable_annotations) {
        return;
    }
    raise_last_timestamp(timestamp);
    if (families_.annotations) {
        families_.annotations->flame_push(timestamp, event, thread);
    }
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::annotation_text_flame_pop_event_t& event)
{
    const auto thread = thread_of(timestamp, event.task);
    // A pop raises the last timestamp before the switch is tested.
    raise_last_timestamp(timestamp);
    if (!flags_->enable_annotations) {
        return;
    }
    if (families_.annotations) {
        families_.annotations->flame_pop(timestamp, event, thread);
    }
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::annotation_visual_event_t& event)
{
    const auto thread = thread_of(timestamp, event.task);
    if (!flags_->enable_annotations) {
        return;
    }
    raise_last_timestamp(timestamp);
    if (families_.annotations) {
        families_.annotations->write_visual(timestamp, event, thread);
    }
}

// Common tail of the six CAM overloads. The callers resolve the thread while building the
// arguments, so it is already marked as referenced even when CAM is disabled and this returns at
// once. The event type decides at compile time how the last timestamp moves.
template <class event_t>
void db_writer_event_consumer_t::consume_cam(std::int64_t timestamp, event_t& event,
                                             std::optional<unique_thread_id_t> thread)
{
    if (!flags_->enable_cam) {
        return;
    }
    if constexpr (std::is_same_v<event_t, events::cam_job_event_t>) {
        // The job's end, when it is a valid time after its start; a duration
        // that would overflow leaves only the start.
        const std::uint64_t end = static_cast<std::uint64_t>(timestamp) + event.duration;
        raise_last_timestamp(timestamp);
        // The sum is unsigned, so overflow wraps instead of being undefined. At time 100, a
        // duration of 50 ends at 150 and raises the timestamp to it. A duration of 2^64 - 50 wraps
        // to 50, which lies before 100 and is ignored. The first test rejects sums too large for a
        // signed time.
        if (end <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) &&
            static_cast<std::int64_t>(end) >= timestamp) {
            raise_last_timestamp(static_cast<std::int64_t>(end));
        }
    } else if constexpr (!std::is_same_v<event_t, events::cam_track_definition_event_t> &&
                         !std::is_same_v<event_t, events::cam_view_definition_event_t>) {
        // Job start, job stop and dependency events count with their own time. Track and view
        // definitions match neither branch, so they are written without moving the closing time.
        raise_last_timestamp(timestamp);
    }
    if (families_.cam) {
        families_.cam->write_cam(timestamp, event, thread);
    }
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::cam_job_dependencies_event_t& event)
{
    consume_cam(timestamp, event, referenced_thread(timestamp, event.task));
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::cam_job_event_t& event)
{
    consume_cam(timestamp, event, referenced_thread(timestamp, event.task));
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::cam_job_start_event_t& event)
{
    consume_cam(timestamp, event, referenced_thread(timestamp, event.task));
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::cam_job_stop_event_t& event)
{
    consume_cam(timestamp, event, referenced_thread(timestamp, event.task));
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::cam_track_definition_event_t& event)
{
    consume_cam(timestamp, event, referenced_thread(timestamp, event.task));
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::cam_view_definition_event_t& event)
{
    consume_cam(timestamp, event, referenced_thread(timestamp, event.task));
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::counter_event_t& event)
{
    const auto thread = referenced_thread(timestamp, event.task);
    if (!flags_->enable_counters) {
        return;
    }
    raise_last_timestamp(timestamp);
    if (families_.counters) {
        families_.counters->write_counter(timestamp, event, thread);
    }
}

// Idle events belong to a core, not a task, so no thread is looked up. The stream set's counters
// see the change of state before the family writes the event.
void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::idle_event_t& event)
{
    if (!flags_->enable_counters) {
        return;
    }
    raise_last_timestamp(timestamp);
    stream_sets_.counters.on_idle(timestamp, event.core, event.online);
    if (families_.counters) {
        families_.counters->write_idle(timestamp, event);
    }
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::spe_record_event_t& event)
{
    pass_two::tracked_thread_t& thread = tracker_->find_or_create_thread(timestamp, event.task);
    tracker_->mark_referenced(timestamp, thread);
    if (flags_->enable_spe) {
        raise_last_timestamp(timestamp);
    }
    // The family is called even with SPE disabled and gets the flag as an argument, because the
    // writer still has to note the executable paths that samples refer to. Only the timestamp and
    // the written record depend on the flag.
    if (families_.spe) {
        families_.spe->on_spe_record(timestamp, event, thread, flags_->enable_spe);
    }
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp, events::thread_backtrace_event_t& event)
{
    pass_two::tracked_thread_t& thread = tracker_->find_or_create_thread(timestamp, event.task);
    tracker_->mark_referenced(timestamp, thread);
    if (flags_->enable_backtrace) {
        raise_last_timestamp(timestamp);
    }
    // As with SPE, the family is called whatever the flag says and receives it as its last
    // argument, so the decision whether to write is left to the family.
    if (families_.backtraces) {
        families_.backtraces->on_thread_backtrace(timestamp, event, thread, flags_->enable_backtrace);
    }
}

// A warning does not move the last timestamp, and its time is not kept.
void db_writer_event_consumer_t::consume(std::int64_t, events::warning_event_t<void>& event)
{
    add_warning(std::move(event.warning));
}

void db_writer_event_consumer_t::consume(std::int64_t timestamp,
                                         events::warning_event_t<std::optional<task_id_t>>& event)
{
    // The task is registered; the warning is kept without it.
    optional_thread_of(timestamp, event.task);
    add_warning(std::move(event.warning));
}

void db_writer_event_consumer_t::on_thread_context_switch(std::int64_t timestamp, unique_thread_id_t thread,
                                                          std::uint32_t cpu, std::uint32_t state)
{
    // Either feature is enough to make a switch count towards the closing time.
    if (flags_->enable_backtrace || flags_->enable_counters) {
        raise_last_timestamp(timestamp);
    }
    if (flags_->enable_backtrace && families_.backtraces) {
        families_.backtraces->on_thread_switched_in(timestamp, thread);
    }
    if (flags_->enable_counters) {
        stream_sets_.counters.on_context_switch(timestamp, cpu, thread, state);
        // This call to the backtraces family depends on the counters flag, not on the backtrace
        // flag. With only counters enabled the family gets the context switch but not the
        // switched-in notice above.
        if (families_.backtraces) {
            families_.backtraces->write_context_switch(timestamp, cpu, thread, state);
        }
    }
}

void db_writer_event_consumer_t::on_thread_end(std::int64_t timestamp, unique_thread_id_t thread)
{
    // Annotations and CAM have no part in thread exits, so with only those enabled an exit leaves
    // the closing time alone.
    if (flags_->enable_counters || flags_->enable_backtrace || flags_->enable_spe) {
        raise_last_timestamp(timestamp);
    }
    // With both features on, the family hears of the exit here first and is asked to write it only
    // after the counters have handled it.
    if (flags_->enable_backtrace && families_.backtraces) {
        families_.backtraces->on_thread_exit(timestamp, thread);
    }
    if (flags_->enable_counters) {
        stream_sets_.counters.on_thread_exit(timestamp, thread);
        if (families_.backtraces) {
            families_.backtraces->write_thread_exit(timestamp, thread);
        }
    }
    if (flags_->enable_spe && families_.spe) {
        families_.spe->on_thread_exit(timestamp, thread);
    }
}

// Goes to the family whatever the counters flag says, and does nothing when there is no counters
// family.
void db_writer_event_consumer_t::preregister_static_counter(counter_key_t key)
{
    if (families_.counters) {
        families_.counters->preregister_static_counter(key);
    }
}

void db_writer_event_consumer_t::finish()
{
    // Read once, so that the three families below close at the same time. With the last raise at
    // 900, open streams in all three end at 900.
    const std::int64_t closing_time = last_timestamp_;
    if (families_.annotations) {
        families_.annotations->finish(closing_time);
    }
    if (families_.backtraces) {
        families_.backtraces->end_of_capture(closing_time);
    }
    if (families_.counters) {
        families_.counters->finish(closing_time);
    }
}

// Keeps the first of equal warnings, in order of arrival. The index stores positions in warnings_
// rather than copies, so it stays valid when the vector reallocates. Warnings A, B, A leave A at
// position 0 and B at position 1, the repeat being found and dropped.
void db_writer_event_consumer_t::add_warning(warning_t warning)
{
    if (warning_index_.contains(warning)) {
        return;
    }
    // Has to come before the insert, since the index orders its entries by reading the warnings at
    // their positions. For the same reason, entries of warnings_ must not be changed, removed or
    // reordered while they are indexed.
    warnings_.push_back(std::move(warning));
    warning_index_.insert(warnings_.size() - 1);
}

} // namespace vantor::ozqformat::db
