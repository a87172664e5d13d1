/*
 * Decodes each CPU's SPE data and turns it into timed record events, bookmarks and warnings.
 * append_spe_context() queues the tasks a CPU runs, and flush() then processes the CPUs that have
 * work up to a given time. Processing merges three things in time order: decoded records, AUX
 * records from the event index and queued tasks. Afterwards list() files the CPU under the time it
 * next has work, so a flush can pass over the others. Flush times must not go back, and a task
 * must not be older than the last flush.
 */
#include "ozqformat/pass_two/spe_data_processor.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "core/assertion_failure.hpp"
#include "core/warning.hpp"
#include "ozqformat/pass_two/vm_pass_two_state.hpp"

namespace vantor::ozqformat::pass_two {

namespace {

constexpr std::uint32_t bookmark_red = 0xFFFF0000;
// Bit 55 tells the two halves of an AArch64 address space apart, even when the top byte holds a
// tag.
constexpr std::uint64_t pc_kernel_bit = std::uint64_t{1} << 55;
// Any one of these flags counts as lost data; a collision is reported on its own.
constexpr std::uint64_t perf_aux_flags_lost = perf_aux_flag_truncated | perf_aux_flag_overwrite | perf_aux_flag_partial;

// check_context() knows the idle task by this shape: no pid and tid 0.
const task_id_t idle_task{std::nullopt, 0};

constexpr const char* flush_order_condition =
    "(device_state.last_timestamp == delta_timestamp_t::before_start) || (final_timestamp >= "
    "device_state.last_timestamp)";

constexpr const char* collision_text = "SPE collision event.\n\nSampling rate may be too high for CPU #";
constexpr const char* missing_text =
    "SPE Aux data missing.\n\nSampling rate may be too high, data buffer too small, or "
    "capture output too slow for CPU #";
constexpr const char* restored_text =
    "SPE Aux data restored.\n\nPreviously throttled buffer resumed receiving data from CPU #";
constexpr const char* context_warning_title = "Invalid SPE data";
constexpr const char* context_warning_text =
    "The CONTEXTIDR value does not match the current active thread. The capture contains incorrect timestamp "
    "information or missing data. SPE samples may not be accurate.";

// The processor's events go into the VM's queue.
class queue_output_t final : public spe_event_output_t {
public:
    // The queue is not owned and must outlive this output.
    explicit queue_output_t(pass_two_event_queue_t& queue) noexcept : queue_(&queue) {}

    void record(std::int64_t timestamp, events::spe_record_event_t&& event) override
    {
        queue_->enqueue(timestamp, std::move(event));
    }
    void bookmark(std::int64_t timestamp, events::annotation_bookmark_event_t&& event) override
    {
        queue_->enqueue(timestamp, std::move(event));
    }
    void warning(std::int64_t timestamp, events::warning_event_t<std::optional<task_id_t>>&& event) override
    {
        queue_->enqueue(timestamp, std::move(event));
    }

private:
    pass_two_event_queue_t* queue_;
};

// The processor and the output it writes into, as one object for the
// enqueuer to own.
class vm_spe_data_processor_t final : public spe_data_flusher_t {
public:
    vm_spe_data_processor_t(pass_two_event_queue_t& queue, spe_data_inputs_t&& inputs)
        : mapper_(inputs.spe_timestamp_mapper), output_(queue),
          processor_(std::move(inputs.aux_data_loader), std::move(inputs.aux_ranges), std::move(inputs.aux_markers),
                     mapper_, output_)
    {}

    void flush(std::int64_t replay_time) override { processor_.flush(replay_time); }
    spe_data_processor_t& processor() noexcept { return processor_; }

private:
    // The processor keeps pointers to the mapper and the output, so both must stay declared before
    // it: members are built in this order and destroyed in reverse.
    capture::spe_timestamp_mapper_t mapper_;
    queue_output_t output_;
    spe_data_processor_t processor_;
};

} // namespace

// The loader is owned, but the mapper and the output are kept by pointer and must outlive the
// processor.
spe_data_processor_t::spe_data_processor_t(capture::detail::aux_data_loader_t loader, aux_ranges_t aux_ranges,
                                           event_indexes_t event_indexes, const capture::spe_timestamp_mapper_t& mapper,
                                           spe_event_output_t& output)
    : loader_(std::move(loader)), mapper_(&mapper), output_(&output)
{
    // A CPU gets its state from either map, so one with ranges but no index entries, or the
    // reverse, is still processed.
    for (auto& [cpu, ranges] : aux_ranges) {
        devices_[cpu].aux_ranges = std::move(ranges);
    }
    for (auto& [cpu, entries] : event_indexes) {
        devices_[cpu].event_index = std::move(entries);
    }
    // Every CPU has work at the first flush, which finds when it next has.
    for (auto& [cpu, device] : devices_) {
        // The lowest possible time is due at any flush.
        device.listed_work_time = std::numeric_limits<std::int64_t>::min();
        work_.emplace(*device.listed_work_time, cpu);
    }
}

void spe_data_processor_t::append_spe_context(std::uint32_t cpu, std::int64_t time, std::optional<task_id_t> task)
{
    // A CPU with neither AUX ranges nor index entries has nothing to decode, so its tasks are
    // ignored.
    const auto found = devices_.find(cpu);
    if (found == devices_.end()) {
        return;
    }
    spe_device_state_t& device = found->second;
    // Every flush moved every CPU on, those it had no work for included.
    const std::int64_t last_timestamp = std::max(device.last_timestamp, flushed_until_);
    VANTOR_ASSERT_MSG(last_timestamp == spe_no_time || time >= last_timestamp,
                      "(it->second.last_timestamp == delta_timestamp_t::before_start) || (timestamp >= "
                      "it->second.last_timestamp)");
    // A late entry is only noted here, and process() sorts before it reads. Times 10, 30, 20 clear
    // the flag at the 20.
    if (device.active_tasks_sorted && !device.active_tasks.empty() && time < device.active_tasks.back().timestamp) {
        device.active_tasks_sorted = false;
    }
    device.active_tasks.push_back({time, task.value_or(idle_task)});
}

void spe_data_processor_t::flush(std::int64_t until)
{
    // Every CPU was moved on to the last flush's time.
    VANTOR_ASSERT_MSG(devices_.empty() || flushed_until_ == spe_no_time || until >= flushed_until_,
                      flush_order_condition);
    // The CPUs with work by now, in CPU order: the order their events
    // always went out in.
    due_.clear();
    // The due CPUs are copied out first, because list() changes work_ while they are processed.
    // The set is ordered by time, so the walk ends at the first entry after until.
    for (auto it = work_.begin(); it != work_.end() && it->first <= until; ++it) {
        due_.push_back(it->second);
    }
    std::sort(due_.begin(), due_.end());
    for (const std::uint32_t cpu : due_) {
        spe_device_state_t& device = devices_.find(cpu)->second;
        ++device_visits_;
        process(cpu, device, until);
        list(cpu, device);
    }
    // Equal times go out in CPU order here too.
    while (!restores_.empty() && restores_.begin()->first <= until) {
        const std::uint32_t cpu = restores_.begin()->second;
        spe_device_state_t& device = devices_.find(cpu)->second;
        ++device_visits_;
        post_bookmark(device.restore_time, restored_text + std::to_string(cpu));
        device.aux_loss = false;
        device.restore_time = spe_restore_time_none;
        // With aux_loss cleared, this takes the CPU off restores_, which is what moves the loop
        // on.
        list(cpu, device);
    }
    if (until == spe_restore_time_none) {
        // No record followed these losses: nothing was restored, and a
        // bookmark at the end of time would stretch the capture to it.
        for (auto& [cpu, device] : devices_) {
            device.aux_loss = false;
            list(cpu, device);
        }
    }
    // Set last, because process() reads the previous flush's time from it to catch up a CPU that
    // was passed over.
    flushed_until_ = until;
}

// Brings the CPU's entries in work_ and restores_ up to date, with at most one in each. It has to
// follow every change to the state it reads, or a later flush would visit the CPU at the wrong
// time.
void spe_data_processor_t::list(std::uint32_t cpu, spe_device_state_t& device)
{
    const auto relist = [cpu](listing_t& listing, std::optional<std::int64_t>& listed,
                              std::optional<std::int64_t> time) {
        if (listed == time) {
            return;
        }
        // The old entry is found by its time, so the listed time must always match what is in the
        // set.
        if (listed) {
            listing.erase({*listed, cpu});
        }
        if (time) {
            listing.emplace(*time, cpu);
        }
        listed = time;
    };
    // Its next record, or the next AUX record, whichever comes first; until
    // then a flush would only move the CPU's time on.
    std::optional<std::int64_t> work = device.waiting_record_time;
    if (device.event_index_cursor < device.event_index.size()) {
        const std::int64_t next = device.event_index[device.event_index_cursor].time;
        // With a record waiting at 500 and the next AUX record at 300, the CPU is listed at 300.
        // With neither, it is not listed at all.
        work = work ? std::min(*work, next) : next;
    }
    relist(work_, device.listed_work_time, work);
    // A restore is due only while a loss is open and a later record has given it a time.
    relist(restores_, device.listed_restore_time,
           device.aux_loss && device.restore_time != spe_restore_time_none ? std::optional(device.restore_time)
                                                                           : std::nullopt);
}

void spe_data_processor_t::process(std::uint32_t cpu, spe_device_state_t& device, std::int64_t final_timestamp)
{
    // The flushes since the CPU's last had no work for it and moved it on.
    device.last_timestamp = std::max(device.last_timestamp, flushed_until_);
    device.waiting_record_time.reset();
    VANTOR_ASSERT_MSG(device.last_timestamp == spe_no_time || final_timestamp >= device.last_timestamp,
                      flush_order_condition);
    if (!device.active_tasks_sorted) {
        // Tasks before the cursor have been applied already. They are removed ahead of the sort,
        // which could otherwise mix them with the waiting ones and leave the cursor on the wrong
        // entry.
        device.active_tasks.erase(device.active_tasks.begin(),
                                  device.active_tasks.begin() + static_cast<std::ptrdiff_t>(device.active_task_cursor));
        device.active_task_cursor = 0;
        // Stable, so that of two tasks with the same time the one appended last ends up as
        // current.
        std::stable_sort(
            device.active_tasks.begin(), device.active_tasks.end(),
            [](const spe_active_task_t& a, const spe_active_task_t& b) { return a.timestamp < b.timestamp; });
        device.active_tasks_sorted = true;
    }

    const std::vector<spe_aux_event_index_entry_t>& index = device.event_index;
    bool stopped = false;
    while (!stopped && device.current_range < device.aux_ranges.size()) {
        const state::aux_range_entry_t range = device.aux_ranges[device.current_range];
        // A range that was stopped halfway keeps its spans and resume point, so it is loaded once
        // however many flushes it takes.
        if (device.loaded_range_end <= device.current_range) {
            device.spans = loader_.load(cpu, range.aux_offset, range.aux_size);
            device.loaded_range_end = device.current_range + 1;
            device.resume_point = {};
        }
        if (!device.spans.empty()) {
            ds::spe::spe_range_decoder_t decoder(device.spans, device.resume_point);
            while (ds::spe::spe_record_t* record = decoder.next()) {
                // Without a timestamp the record has no place in time. It is skipped for good by
                // moving the resume point past it.
                if (!record->has_timestamp()) {
                    device.resume_point = decoder.resume_point();
                    continue;
                }
                // The decoder counts from the start of the range, the index in offsets of the AUX
                // stream: a range at 4096 and a record that ends at 64 give 4160. Entries below
                // 4160 are passed over, and the first at or above it bounds the record. This needs
                // the index in order of offset.
                const std::uint64_t end_position = range.aux_offset + decoder.end_position();
                std::size_t bounding = device.event_index_cursor;
                while (bounding < index.size() && index[bounding].aux_offset < end_position) {
                    ++bounding;
                }
                const spe_aux_event_index_entry_t* bounding_entry =
                    bounding < index.size() ? &index[bounding] : nullptr;
                VANTOR_ASSERT_MSG(bounding_entry == nullptr || device.last_timestamp <= bounding_entry->time,
                                  "(event_index_entry == nullptr) || (device_state.last_timestamp <= "
                                  "event_index_entry->timestamp)");

                std::int64_t t = static_cast<std::int64_t>(mapper_->map(record->timestamp));
                // The mapped time is held between the CPU's last time and the bounding AUX record.
                // With 100 and 200 as limits, 90 becomes 100 and 250 becomes 200. The assertion
                // above keeps the limits in order.
                t = std::max(t, device.last_timestamp);
                if (bounding_entry != nullptr) {
                    t = std::min(t, bounding_entry->time);
                }
                if (t > final_timestamp) {
                    // Until a flush reaches t, only the CPU's AUX
                    // records due by then give it more work.
                    device.waiting_record_time = t;
                    stopped = true;
                    break;
                }

                std::int64_t missing_posted_at = spe_no_time;
                // AUX records the SPE record has passed go out before it, at times no later than
                // t. Each call moves the cursor on, which ends the loop.
                while (device.event_index_cursor < bounding) {
                    const spe_aux_event_index_entry_t& entry = index[device.event_index_cursor];
                    const std::int64_t b = std::max(device.last_timestamp, std::min(entry.time, t));
                    if (handle_aux_record(cpu, device, entry, b)) {
                        missing_posted_at = b;
                    }
                }
                // The current task must be the one at t before the delta and the context check use
                // it.
                apply_active_tasks(device, t);
                device.last_timestamp = t;

                std::int64_t delta = 0;
                bool has_delta = false;
                if (t >= 0) {
                    // The first sample of a tid since it was switched in has no delta. Samples at
                    // 100 and 130 give the second a delta of 30. The time is kept even if the
                    // record then fails the checks below and yields no event.
                    const auto [last, inserted] = device.last_sample_times.try_emplace(device.current_task.tid, t);
                    if (!inserted) {
                        delta = t - last->second;
                        has_delta = true;
                        last->second = t;
                    }
                }

                // A record without a pc is not checked at all, so it can neither raise the context
                // warning nor re-arm it.
                if (record->has_pc() && check_context(device, *record, t)) {
                    events::spe_record_event_t event;
                    event.cpu = cpu;
                    event.task = device.current_task;
                    event.pc = record->pc;
                    event.counters = std::move(record->counters);
                    event.events = record->events;
                    event.data_source = record->data_source;
                    event.operation_class = record->operation_class;
                    event.operation_subclass = record->operation_subclass;
                    event.operation_field_bits = record->operation_field_bits;
                    event.delta = delta;
                    event.has_delta = has_delta;
                    output_->record(t, std::move(event));
                }
                // A record at the very time of a loss does not show that data came back. After a
                // loss at 100, a record at 120 sets the restore time to 120, and the minimum keeps
                // it there when later records follow.
                if (missing_posted_at < t) {
                    device.restore_time = std::min(device.restore_time, t);
                }
                device.resume_point = decoder.resume_point();
            }
        }
        // The range is finished, or had no data. The next one must start from its own beginning,
        // not from this one's resume point.
        if (!stopped) {
            ++device.current_range;
            device.resume_point = {};
            device.spans.clear();
        }
    }

    // AUX records due by now that no decoded record has passed, such as losses with no data after
    // them. They are handled even while a later record waits.
    while (device.event_index_cursor < index.size() && index[device.event_index_cursor].time <= final_timestamp) {
        const spe_aux_event_index_entry_t& entry = index[device.event_index_cursor];
        handle_aux_record(cpu, device, entry, std::max(entry.time, device.last_timestamp));
    }
    device.last_timestamp = final_timestamp;
}

// Handles one AUX record at time b, which callers keep at or after the CPU's last time, and moves
// the index cursor past it. Returns whether a new loss was posted, so that process() can tell if
// its record came after that loss.
bool spe_data_processor_t::handle_aux_record(std::uint32_t cpu, spe_device_state_t& device,
                                             const spe_aux_event_index_entry_t& entry, std::int64_t b)
{
    apply_active_tasks(device, b);
    if ((entry.aux_flags & perf_aux_flag_collision) != 0) {
        post_bookmark(b, collision_text + std::to_string(cpu));
    }
    bool posted_missing = false;
    if ((entry.aux_flags & perf_aux_flags_lost) != 0) {
        bool post = true;
        // A loss is already open. If records came after it, it is closed first: with a loss at
        // 100, a record at 120 and a new loss at 150, the restored bookmark goes to 120 and the
        // missing one to 150.
        if (device.aux_loss) {
            if (device.restore_time >= b) {
                // Nothing was decoded since the last loss: still the same one.
                post = false;
            } else {
                post_bookmark(device.restore_time, restored_text + std::to_string(cpu));
                device.restore_time = spe_restore_time_none;
            }
        }
        if (post) {
            device.aux_loss = true;
            post_bookmark(b, missing_text + std::to_string(cpu));
            // A restore time from before this loss would close it too early.
            if (b >= device.restore_time) {
                device.restore_time = spe_restore_time_none;
            }
            posted_missing = true;
        }
    }
    device.last_timestamp = b;
    ++device.event_index_cursor;
    return posted_missing;
}

// Makes the last queued task with a time up to and including until the current one. The tasks must
// be sorted, as the walk stops at the first later one.
void spe_data_processor_t::apply_active_tasks(spe_device_state_t& device, std::int64_t until)
{
    std::vector<spe_active_task_t>& tasks = device.active_tasks;
    while (device.active_task_cursor < tasks.size() && tasks[device.active_task_cursor].timestamp <= until) {
        const task_id_t& next = tasks[device.active_task_cursor].task;
        // Forgetting both tids keeps the time a task spent switched out from being counted in the
        // delta of its next sample.
        device.last_sample_times.erase(device.current_task.tid);
        device.last_sample_times.erase(next.tid);
        device.current_task = next;
        ++device.active_task_cursor;
    }
    // Once every task is applied the list is emptied, so it does not grow over the capture. An
    // empty list counts as sorted.
    if (device.active_task_cursor != 0 && device.active_task_cursor == tasks.size()) {
        tasks.clear();
        device.active_task_cursor = 0;
        device.active_tasks_sorted = true;
    }
}

bool spe_data_processor_t::check_context(const spe_device_state_t& device, const ds::spe::spe_record_t& record,
                                         std::int64_t t)
{
    // A record that names no context cannot contradict the current task. A match also re-arms the
    // warning.
    if (!record.context || *record.context == device.current_task.tid) {
        context_warning_latch_ = false;
        return true;
    }
    // Kernel code while the CPU is idle is accepted whatever context it names, but does not re-arm
    // the warning.
    if (device.current_task.tid == 0 && !device.current_task.pid && (record.pc & pc_kernel_bit) != 0) {
        return true;
    }
    // One warning and one bookmark for a run of mismatches, not one per record. The latch is
    // shared by the CPUs, so a match on any of them ends the run.
    if (!context_warning_latch_) {
        context_warning_latch_ = true;
        output_->warning(t, events::warning_event_t<std::optional<task_id_t>>{
                                std::nullopt, warning_t{context_warning_title, context_warning_text,
                                                        warning_category_t::corruption, warning_severity_t::high}});
        output_->bookmark(
            t, events::annotation_bookmark_event_t{std::nullopt, bookmark_red,
                                                   std::string(context_warning_title) + ". " + context_warning_text});
    }
    // The record is left out, since it would be shown under the wrong task.
    return false;
}

void spe_data_processor_t::post_bookmark(std::int64_t timestamp, std::string text)
{
    // The text names the CPU, so the bookmark is put on the idle task and not on whichever task
    // was running.
    output_->bookmark(timestamp, events::annotation_bookmark_event_t{idle_task, bookmark_red, std::move(text)});
}

std::unique_ptr<spe_data_flusher_t> make_vm_spe_data_processor(vm_pass_two_state_t& state, spe_data_inputs_t&& inputs)
{
    auto processor = std::make_unique<vm_spe_data_processor_t>(state.queue(), std::move(inputs));
    // The address stays valid when the returned pointer is moved, as the object itself stays in
    // place. The owner must keep it alive for as long as perf records may still append context.
    state.perf_records().set_spe_context(&processor->processor());
    return processor;
}

} // namespace vantor::ozqformat::pass_two
