/*
 * Resolves the addresses of a backtrace to file offsets and path ids and hands the sample to the
 * backtrace streams. User addresses are looked up in the process's mappings and kernel ones in the
 * idle thread's, and the markers in the call chain decide which table applies. Switch-in, exit and
 * end of capture are passed on so that the streams can close the samples they hold. Frames,
 * registers and counter values are collected in members refilled for each backtrace, so the view
 * given to write_sample is good for that call only.
 */
#include "ozqformat/db/backtrace_stream_writer.hpp"

#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"

namespace vantor::ozqformat::db {

namespace {

using analysis::db::executable_path_id_t;
using analysis::db::write::executable_mapping_t;

constexpr std::int64_t no_executable_path = -1;

// Markers that put the following entries into a kernel: KERNEL and HV, and
// GUEST and GUEST_KERNEL ([-2176, -512) as signed values, which leaves out
// USER and GUEST_USER).
bool is_kernel_context(std::uint64_t marker) noexcept
{
    // Markers are small negative numbers kept as unsigned. The unsigned test takes KERNEL (-128)
    // and what lies above it, such as HV (-32). The signed test takes GUEST (-2048) and
    // GUEST_KERNEL (-2176), but neither USER (-512) nor GUEST_USER (-2560).
    const auto signed_marker = static_cast<std::int64_t>(marker);
    return marker >= ds::perf::perf_context_kernel ||
           (signed_marker >= static_cast<std::int64_t>(ds::perf::perf_context_guest_kernel) &&
            signed_marker < static_cast<std::int64_t>(ds::perf::perf_context_user));
}

// Marks paths referenced, asking the set only for paths not marked before.
class path_marker_t {
public:
    // Both arguments are borrowed. The flags live in the writer's marked_paths_ and outlast this
    // object, so a path met in one backtrace is not inserted again for the next.
    path_marker_t(pass_two::referenced_executable_paths_t& referenced, std::vector<bool>& marked) noexcept
        : referenced_(&referenced), marked_(&marked)
    {}

    void mark(executable_path_id_t id)
    {
        // A negative id would become a huge index here and take the insert-only branch instead of
        // growing the vector.
        const auto index = static_cast<std::uint64_t>(id);
        if (index >= max_remembered_path_id) {
            referenced_->insert(id);
            return;
        }
        if (index >= marked_->size()) {
            // Growing fills with false, so an index beyond the old size cannot have been marked
            // and needs no test. The limit keeps the vector to 2^20 bits, or 128 KiB.
            marked_->resize(index + 1);
        } else if ((*marked_)[index]) {
            return;
        }
        // The flag is set after the insert, so a path whose insert throws is not remembered as
        // marked.
        referenced_->insert(id);
        (*marked_)[index] = true;
    }

private:
    // Pool ids are dense from first_pooled; anything beyond this is only
    // inserted, never remembered.
    static constexpr std::uint64_t max_remembered_path_id = 1 << 20;

    pass_two::referenced_executable_paths_t* referenced_;
    std::vector<bool>* marked_;
};

// Resolves addresses against one mapping table, marking the paths it hits.
class address_resolver_t {
public:
    address_resolver_t(const analysis::db::write::executable_path_map_t& mappings, path_marker_t& marker) noexcept
        : mappings_(&mappings), marker_(&marker)
    {}

    // The offset in the mapped file and the file's path id; the address and
    // no path when no mapping holds it, or its mapping names no file.
    ::vantor::codec::capture_sample_frame_t resolve(std::uint64_t address) const
    {
        const executable_mapping_t* mapping = mappings_->find_mapping(address);
        if (mapping == nullptr || mapping->entry == nullptr) {
            return {address, no_executable_path};
        }
        marker_->mark(mapping->entry->id);
        // With a mapping that starts at 0x400000 and has file offset 0x1000, address 0x400250
        // gives 0x1250.
        return {address - mapping->start + mapping->file_offset, static_cast<std::int64_t>(mapping->entry->id)};
    }

    // As resolve, but an address that no mapping holds is the kernel's.
    ::vantor::codec::capture_sample_frame_t resolve_kernel(std::uint64_t address) const
    {
        // Tested here because resolve returns the same result for a missing mapping and for one
        // without a file. The latter still goes through resolve and ends up with no path, not with
        // the kernel's.
        if (mappings_->find_mapping(address) == nullptr) {
            marker_->mark(executable_path_id_t::kernel);
            return {address, static_cast<std::int64_t>(executable_path_id_t::kernel)};
        }
        return resolve(address);
    }

private:
    const analysis::db::write::executable_path_map_t* mappings_;
    path_marker_t* marker_;
};

} // namespace

void backtrace_stream_writer_t::on_thread_backtrace(std::int64_t timestamp, events::thread_backtrace_event_t& event,
                                                    tracked_thread_t& thread, bool write)
{
    pass_two::linux_task_state_tracker_t& tracker = consumer_->tracker();
    const tracked_thread_t* process = thread.find_process_leader();
    path_marker_t marker(tracker.referenced_paths(), marked_paths_);
    // The process leader's mappings serve its threads; the thread's own are the fallback when no
    // leader is found.
    const address_resolver_t user(process != nullptr ? process->mappings : thread.mappings, marker);
    const address_resolver_t kernel(tracker.idle_thread().mappings, marker);

    frames_.clear();
    // Entries count as user addresses until a marker says otherwise. A marker switches the table
    // for what follows and adds no frame itself.
    bool in_kernel = false;
    for (const std::uint64_t entry : event.call_chain) {
        if (ds::perf::is_perf_context_marker(entry)) {
            in_kernel = is_kernel_context(entry);
            continue;
        }
        frames_.push_back(in_kernel ? kernel.resolve_kernel(entry) : user.resolve(entry));
    }
    registers_.clear();
    // Register values are always tried against the user table, even when the call chain contains
    // kernel entries. A value inside a mapped file is stored as offset and path, any other as it
    // is with no path.
    for (const ds::perf::perf_sampled_register_t& r : event.registers.registers) {
        const ::vantor::codec::capture_sample_frame_t resolved = user.resolve(r.value);
        registers_.push_back({r.number, resolved.address, resolved.executable_path_id});
    }
    // Comes after both loops because resolving marks the referenced paths as it goes; returning
    // sooner would lose the paths of samples that are not written.
    if (!write) {
        return;
    }
    counter_values_.clear();
    for (const events::perf_counter_value_t& counter : event.counter_values) {
        counter_values_.push_back({counter.key, counter.value});
    }
    // The final 0 is the elapsed time, which the caller cannot know yet: the streams fill it in
    // later for a held switch sample.
    consumer_->stream_sets().backtraces.write_sample(
        timestamp, thread.utid,
        ::vantor::codec::capture_sample_view_t{event.cpu, event.classification, event.switch_state,
                                               static_cast<std::uint64_t>(event.registers.abi), registers_,
                                               event.registers.host_is_64_bit, frames_, counter_values_, 0});
}

void backtrace_stream_writer_t::on_thread_switched_in(std::int64_t timestamp, unique_thread_id_t thread)
{
    db_backtrace_event_streams_t& backtraces = consumer_->stream_sets().backtraces;
    // Running again ends the off-CPU interval. In the other mode no sample is held, so there is
    // nothing to close.
    if (backtraces.off_cpu_mode()) {
        backtraces.close_thread(timestamp, thread);
    }
}

// Passed on in both modes, unlike a switch-in, because end_thread also completes the thread's
// stream and checks the mode itself.
void backtrace_stream_writer_t::on_thread_exit(std::int64_t timestamp, unique_thread_id_t thread)
{
    consumer_->stream_sets().backtraces.end_thread(timestamp, thread);
}

void backtrace_stream_writer_t::write_context_switch(std::int64_t timestamp, std::uint32_t cpu,
                                                     unique_thread_id_t thread, std::uint32_t state)
{
    consumer_->stream_sets().scheduler.write_context_switch(timestamp, device_no_t{cpu}, thread, state);
}

// Records the exit in the scheduler streams and leaves the thread's backtraces open; ending those
// is up to on_thread_exit.
void backtrace_stream_writer_t::write_thread_exit(std::int64_t timestamp, unique_thread_id_t thread)
{
    consumer_->stream_sets().scheduler.write_thread_exit(timestamp, thread);
}

void backtrace_stream_writer_t::end_of_capture(std::int64_t last_timestamp)
{
    consumer_->stream_sets().backtraces.end_of_capture(last_timestamp);
}

} // namespace vantor::ozqformat::db
