/*
 * Turns a captured sample into counter values keyed by column uid and a call path of symbol uids.
 * The columns of a report group live in a shared object with its own mutex, and each task works on
 * a copy, so a lock is needed only for a group or key the copy lacks. map_sample finds the group's
 * cache, fills the values according to the sample's classification and then resolves the frames.
 * While resolving, it uses the sampled registers to put back a caller that the recorded frames
 * skip. The constructor gives the metric columns their uids before a sample is mapped.
 */
#include "analysis/profile/backtrace_sample_mapper.hpp"

#include <limits>

#include "analysis/db/read/db_metadata_model.hpp"
#include "analysis/images/function_record_map.hpp"
#include "core/assertion_failure.hpp"
#include "core/types/sorted_entries.hpp"

namespace vantor::analysis::profile {
namespace {

using column_map_t = group_columns_t::column_map_t;

// One counter serves all the column maps of a group, so a uid is unique within the group whatever
// kind of column it names. Once the group is shared, the caller must hold its mutex.
backtrace_column_uid_t take_next_uid(group_columns_t& columns)
{
    return backtrace_column_uid_t{columns.next_column_uid++};
}

// The uid of a key of one of the group's maps: from the task's copy, else
// from the shared map (made there on first use), refreshing the whole copy.
backtrace_column_uid_t column_of(backtrace_sample_mapper_t::per_group_column_cache_t& cache,
                                 column_map_t group_columns_t::*map, std::uint32_t key)
{
    const column_map_t& cached = cache.columns.*map;
    if (const auto found = cached.find(key); found != cached.end()) {
        return found->second;
    }
    // Reached only on a miss in the task's copy, so repeated keys cost no locking.
    std::lock_guard lock(cache.shared->mutex);
    group_columns_t& shared = cache.shared->columns;
    // The uid is offered without advancing the counter, which moves only if the key was new. With
    // the counter at 5, a new key gets 5 and leaves 6, while a key another task has added keeps
    // its uid and the counter stays at 5.
    auto [it, inserted] = (shared.*map).try_emplace(key, backtrace_column_uid_t{shared.next_column_uid});
    if (inserted) {
        ++shared.next_column_uid;
    }
    // Copying the whole map also brings in keys that other tasks have added since the last
    // refresh, which saves later misses. It must happen under the lock, as must the read through
    // the iterator below.
    cache.columns.*map = shared.*map;
    return it->second;
}

backtrace_column_uid_t sample_count_column(backtrace_sample_mapper_t::per_group_column_cache_t& cache)
{
    if (cache.columns.sample_count_column) {
        return *cache.columns.sample_count_column;
    }
    std::lock_guard lock(cache.shared->mutex);
    group_columns_t& shared = cache.shared->columns;
    // Checked again under the lock, because another task may have made the column after this task
    // took its copy.
    if (!shared.sample_count_column) {
        shared.sample_count_column = take_next_uid(shared);
    }
    cache.columns.sample_count_column = shared.sample_count_column;
    return *shared.sample_count_column;
}

void add_metric_column(group_columns_t& columns, std::uint32_t key)
{
    // The test comes first because the argument of emplace is evaluated even for a key already
    // present, which would use up a uid and leave a gap.
    if (!columns.metric_counter_columns.contains(key)) {
        columns.metric_counter_columns.emplace(key, take_next_uid(columns));
    }
}

// Two results are the same place only if all four fields agree, so two positions in one function
// still differ.
bool differ(const visit_result_t& a, const visit_result_t& b) noexcept
{
    return a.kernel_address != b.kernel_address || a.pos != b.pos || a.uid != b.uid || a.has_image != b.has_image;
}

// Consecutive unresolved frames of one image collapse into one entry.
void append(std::vector<backtrace_frame_t>& path, const visit_result_t& result)
{
    // Only the entry just before is compared, so equal unresolved frames with another frame
    // between them both stay. Frames with a symbol are not collapsed, which keeps each level of a
    // recursion. The entry that stays has the position of the first frame.
    if (!result.has_symbol && !path.empty() && path.back().uid == result.uid) {
        return;
    }
    path.push_back({result.uid, result.pos, result.kernel_address});
}

// The return address was reloaded at or before the pc, and the function has
// not returned yet.
bool in_epilogue(const images::function_frame_setup_t& setup, std::uint64_t pos) noexcept
{
    // Both ends are included: with teardown at 0x40 and the last return at 0x4c, positions 0x40 to
    // 0x4c match and 0x50 does not. Without a last return everything from the teardown on matches,
    // and without a teardown nothing does.
    return setup.teardown && *setup.teardown <= pos && (!setup.last_return || pos <= *setup.last_return);
}

// Whether the caller X (found through the link register or another
// register) belongs between the pc's function P and the next frame N.
bool general_rule(const visit_result_t& p, const visit_result_t& x, const visit_result_t& n)
{
    // A candidate equal to either neighbour would show one frame twice, and one outside a known
    // image is taken for a stale register value.
    if (!differ(x, p) || !x.has_image || !differ(x, n)) {
        return false;
    }
    const images::function_frame_setup_t* setup = p.frame_setup;
    if (setup != nullptr && setup->frame_setup) {
        // The register still names the caller if the return address is not saved at all, if the pc
        // has not passed the frame setup, or if the frame is already being taken down. In the body
        // between, the recorded frames have the caller and the register may hold anything.
        return setup->return_address_unsaved || p.pos <= *setup->frame_setup || in_epilogue(*setup, p.pos);
    }
    // With no frame setup to judge by, the test is stricter than differ: a candidate in the same
    // symbol as the next frame is dropped even if its position is another.
    return x.uid != n.uid;
}

} // namespace

// Makes the metric columns up front, so that their uids follow from the metadata and not from
// which task meets a key first. No lock is taken, since no other thread can have the object while
// it is being built.
backtrace_sample_mapper_t::backtrace_sample_mapper_t(const db::read::counters_metadata_t& counters,
                                                     const db::read::kernel_symbols_metadata_t& kernel_symbols,
                                                     const vm_records_t& vms, jitted_symbol_resolver_t& jitted_symbols)
    : kernel_symbols_(kernel_symbols), vms_(vms), jitted_symbols_(jitted_symbols)
{
    for (const db::read::metric_record_t& metric : counters.metrics) {
        // The VM table in ascending VM order: the order gives the columns their uids.
        for (const auto* entry : sorted_entries(metric.per_vm)) {
            const db::read::metric_vm_properties_t& properties = entry->second;
            // The group's entry is made with the first VM that has metric properties. Metrics
            // without any leave the group out of the map until a sample asks for it.
            auto& info = groups_[profiling_report_group_t::metrics];
            if (info == nullptr) {
                info = std::make_shared<shared_per_group_column_info_t>();
            }
            add_metric_column(info->columns, properties.sampling_event_key);
            for (const auto& [code, event] : properties.events) {
                add_metric_column(info->columns, event.key);
            }
            // Key 0 is the column that counts sampling hits; add_column_values puts a 1 there when
            // one of the sampling events fired. Later metrics find it already present.
            add_metric_column(info->columns, 0);
            sampling_events_.insert(properties.sampling_event_key);
        }
        metric_definitions_present_ = true;
    }
}

backtrace_sample_mapper_t::backtrace_sample_mapper_t(const db::read::db_metadata_model_t& metadata,
                                                     jitted_symbol_resolver_t& jitted_symbols)
    : backtrace_sample_mapper_t(metadata.counters(), metadata.kernel_symbols(), metadata.virtual_machines(),
                                jitted_symbols)
{}

// Looks in three places, cheapest first: the group used last, the task's own map, then the shared
// map under the mapper's mutex. Consecutive samples of one group therefore stop at a pointer and a
// comparison.
backtrace_sample_mapper_t::per_group_column_cache_t&
backtrace_sample_mapper_t::group_cache(task_state_t& task, profiling_report_group_t group)
{
    // The task's own flag keeps the shared atomic from being written for each sample. Relaxed
    // order is enough to set it, as nothing else is published through it here.
    if (group == profiling_report_group_t::metrics && !task.group1_noted_) {
        task.group1_noted_ = true;
        metrics_group_sampled_.store(true, std::memory_order_relaxed);
    }
    if (task.last_cache_ != nullptr && task.last_group_ == group) {
        return *task.last_cache_;
    }
    if (const auto found = task.groups_.find(group); found != task.groups_.end()) {
        task.last_group_ = group;
        task.last_cache_ = &found->second;
        return found->second;
    }
    std::lock_guard lock(mutex_);
    // A reference into the map, so the mapper's mutex has to stay held for as long as it is used.
    // A group seen for the first time comes back as a null pointer and is filled in below.
    auto& shared = groups_[group];
    if (shared == nullptr) {
        shared = std::make_shared<shared_per_group_column_info_t>();
    }
    VANTOR_ASSERT_MSG(shared != nullptr, "shared_state != nullptr");
    per_group_column_cache_t cache{shared, {}};
    {
        // Locks are taken in the order mapper, then group. The column functions above take only
        // the group's mutex, so the two orders cannot cross.
        std::lock_guard group_lock(shared->mutex);
        cache.columns = shared->columns;
    }
    const auto [it, inserted] = task.groups_.emplace(group, std::move(cache));
    VANTOR_ASSERT(inserted);
    task.last_group_ = group;
    task.last_cache_ = &it->second;
    return it->second;
}

mapped_sample_t backtrace_sample_mapper_t::map_sample(task_state_t& task, const capture_sample_t& sample)
{
    mapped_sample_t mapped;
    map_sample(task, sample, mapped);
    return mapped;
}

// Clearing keeps the capacity of both vectors, so a caller that passes the same object again
// avoids most allocations. Whatever the object held before is lost.
void backtrace_sample_mapper_t::map_sample(task_state_t& task, const capture_sample_t& sample, mapped_sample_t& mapped)
{
    per_group_column_cache_t& cache = group_cache(task, sample.group);
    mapped.column_values.clear();
    mapped.call_path.clear();
    add_column_values(task, cache, sample, mapped.column_values);
    add_call_path(task, sample, mapped.call_path);
}

void backtrace_sample_mapper_t::add_column_values(task_state_t& task, per_group_column_cache_t& cache,
                                                  const capture_sample_t& sample, std::vector<backtrace_counter_t>& out)
{
    // One value for each counter of the sample, in the sample's order; a key that occurs twice
    // gives two entries, which are not summed here.
    const auto add_counters = [&](column_map_t group_columns_t::*map) {
        for (const sample_counter_t& counter : sample.counters) {
            out.push_back({column_of(cache, map, counter.key), counter.value});
        }
    };
    switch (sample.classification) {
    case sample_classification_t::periodic:
        out.reserve(1 + sample.counters.size());
        out.push_back({sample_count_column(cache), 1});
        add_counters(&group_columns_t::counter_columns);
        return;
    case sample_classification_t::sampling_event:
        VANTOR_ASSERT_MSG(!sample.counters.empty(), "!counters.empty()");
        out.reserve(1 + sample.counters.size());
        // The first counter names the event that caused the sample and is reported twice. Counters
        // 7 with 1000 and 9 with 40 give 1 in the event column of 7, then 1000 and 40 in the plain
        // counter columns of 7 and 9.
        out.push_back({column_of(cache, &group_columns_t::sampling_event_columns, sample.counters.front().key), 1});
        add_counters(&group_columns_t::counter_columns);
        return;
    case sample_classification_t::off_cpu: {
        const auto vm_it = vms_.find(task.vm_uid);
        VANTOR_ASSERT_MSG(vm_it != vms_.end(), "vm_it != vm_map.end()");
        std::int64_t duration = sample.duration;
        // The largest value marks an interval with no recorded end. With a delta of 1000, a
        // capture duration of 5000 and a timestamp of 4500, the interval becomes 1500.
        if (duration == std::numeric_limits<std::int64_t>::max()) {
            // Until the end of the capture, in the capture's time base.
            duration = static_cast<std::int64_t>(vm_it->second.earliest_monotonic_delta + vm_it->second.duration -
                                                 static_cast<std::uint64_t>(sample.timestamp));
        }
        out.reserve(1 + sample.counters.size());
        // An interval of zero or less, such as one starting past the end of the capture, gets no
        // reason column, but its counters are still reported.
        if (duration >= 1) {
            out.push_back({column_of(cache, &group_columns_t::reason_columns,
                                     static_cast<std::uint32_t>(sample.context_switch_reason)),
                           duration});
        }
        add_counters(&group_columns_t::counter_columns);
        return;
    }
    case sample_classification_t::metric_counter_group: {
        out.reserve(1 + sample.counters.size());
        bool sampling_hit = false;
        for (const sample_counter_t& counter : sample.counters) {
            out.push_back({column_of(cache, &group_columns_t::metric_counter_columns, counter.key), counter.value});
            // The counters only set a flag, so a sample adds 1 to the hit column however many
            // sampling events it has. A counter with key 0 cannot count as a hit, as that key is
            // the hit column itself.
            sampling_hit =
                sampling_hit || (counter.key != 0 && counter.value >= 1 && sampling_events_.contains(counter.key));
        }
        if (sampling_hit) {
            out.push_back({column_of(cache, &group_columns_t::metric_counter_columns, 0), 1});
        }
        return;
    }
    }
    // Each case above returns, so this is reached only by a value outside the enumeration.
    throw_assertion_failure("Unexpected sample_classification_t", VANTOR_CURRENT_LOCATION());
}

void backtrace_sample_mapper_t::add_call_path(task_state_t& task, const capture_sample_t& sample,
                                              std::vector<backtrace_frame_t>& out)
{
    const std::span<const frame_t> frames = sample.frames;
    const std::size_t n = frames.size();
    frame_registers_t registers;
    // Placing a caller needs both the pc's frame and the one after it, so the registers of shorter
    // stacks are not read.
    if (n >= 2) {
        registers = read_frame_registers(sample.registers);
    }
    out.reserve(n + (registers.valid ? 1 : 0));
    const visit_context_t context{kernel_symbols_, *task.image_map_,      jitted_symbols_,
                                  task.vm_uid,     task.unique_thread_id, sample.timestamp};
    const address_visitor_t visitor(*task.tracker_);
    bool valid = registers.valid;
    for (std::size_t i = 0; i < n;) {
        // Only the first frame equal to the sampled pc is treated this way, since the flag is
        // cleared afterwards. At most one caller is added to a path, which is the extra element
        // reserved above.
        if (valid && i + 1 < n && frames[i] == registers.pc) {
            const visit_result_t p = visitor.visit(context, registers.pc);
            const visit_result_t l = visitor.visit(context, registers.lr);
            const visit_result_t next = visitor.visit(context, frames[i + 1]);
            append(out, p);
            const images::frame_location_row_t* row = p.frame_location;
            // A pc without a location row is treated as unknown and goes through the general rule
            // with the link register.
            const auto type = row != nullptr ? row->return_address.type : images::frame_location_t::type_t::unknown;
            switch (type) {
            // The return address has not left the link register, so its function is the caller and
            // needs no further test.
            case images::frame_location_t::type_t::same_value:
                append(out, l);
                break;
            // The return address is in the frame record, which the recorded frames already follow.
            // The link register matters only once the epilogue has reloaded it, and only if it
            // names another symbol than the next frame.
            case images::frame_location_t::type_t::frame_record_slot:
                if (p.frame_setup != nullptr && p.frame_setup->frame_setup && in_epilogue(*p.frame_setup, p.pos) &&
                    l.has_image && l.uid != next.uid) {
                    append(out, l);
                }
                break;
            case images::frame_location_t::type_t::register_offset: {
                const auto& location = row->return_address;
                const register_value_t* reg = find_register(sample.registers, location.register_number);
                // Without the register, or with an offset that would take the value below zero, no
                // caller is added and the path goes straight on to the next frame.
                if (reg == nullptr ||
                    (location.offset >= 0 && reg->value < static_cast<std::uint64_t>(location.offset))) {
                    break;
                }
                // The offset is taken off the register's value: 0x1000 with offset 0x10 gives
                // 0xff0. A negative offset wraps in unsigned arithmetic and so adds: offset -8
                // gives 0x1008.
                const visit_result_t r =
                    visitor.visit(context, {reg->value - static_cast<std::uint64_t>(location.offset), reg->mapping});
                if (general_rule(p, r, next)) {
                    append(out, r);
                }
                break;
            }
            case images::frame_location_t::type_t::unknown:
            case images::frame_location_t::type_t::cfa_offset:
                if (general_rule(p, l, next)) {
                    append(out, l);
                }
                break;
            default:
                throw_assertion_failure("unexpected frame_location_t::type_t", VANTOR_CURRENT_LOCATION());
            }
            // The next frame was resolved above for the comparisons, so it is added here and the
            // loop steps over both frames.
            append(out, next);
            valid = false;
            i += 2;
        } else {
            append(out, visitor.visit(context, frames[i]));
            ++i;
        }
    }
}

} // namespace vantor::analysis::profile
