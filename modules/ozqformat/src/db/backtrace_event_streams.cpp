/*
 * Writes backtrace samples to per-thread streams and, in off-CPU mode, delays a context switch
 * sample until the time its thread spent off the CPU is known. write_sample writes other samples
 * at once and puts switch samples in held_, with held_by_thread_ pointing at each thread's entry;
 * the two containers have to change together. close_thread or end_of_capture then works out the
 * elapsed time and writes the held sample. Samples that arrive for a thread after end_thread are
 * dropped.
 */
#include "ozqformat/db/backtrace_event_streams.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::db {

namespace {

constexpr auto context_switch_class = static_cast<std::uint32_t>(events::sample_classification_t::context_switch);

} // namespace

db_backtrace_event_streams_t::db_backtrace_event_streams_t(capture_root_t& root, vm_uid_t vm, bool off_cpu_mode)
    : per_thread_stream_set_t(root, db_root_type_key_t::backtraces, vm), off_cpu_mode_(off_cpu_mode)
{}

void db_backtrace_event_streams_t::write_record(std::int64_t timestamp, std::uint64_t sequence,
                                                unique_thread_id_t thread,
                                                const ::vantor::codec::capture_sample_view_t& sample)
{
    ::vantor::codec::write_capture_sample_record(get_or_open_thread_stream(thread), timestamp, sequence, sample);
}

void db_backtrace_event_streams_t::write_sample(std::int64_t timestamp, unique_thread_id_t thread,
                                                const ::vantor::codec::capture_sample_view_t& sample)
{
    // end_thread has completed this thread's stream, and writing another sample would ask
    // get_or_open_thread_stream for it again.
    if (ended_threads_.contains(thread)) {
        return;
    }
    VANTOR_ASSERT_MSG(sample.classification <= static_cast<std::uint32_t>(events::sample_classification_t::metric),
                      "Unexpected sample_classification_t");
    if (sample.classification != context_switch_class || !off_cpu_mode_) {
        ::vantor::codec::capture_sample_view_t written = sample;
        // Without off-CPU mode a switch sample is an ordinary sample.
        if (written.classification == context_switch_class) {
            written.classification = static_cast<std::uint32_t>(events::sample_classification_t::clock);
        }
        // An elapsed time belongs to held samples alone, so whatever the caller passed is cleared.
        written.elapsed_time = 0;
        write_record(timestamp, sequence++, thread, written);
        return;
    }
    // Switch samples of these two ids are dropped before a sequence number is spent on them.
    if (thread == unique_thread_id_t::idle || thread == unique_thread_id_t::system_wide) {
        return;
    }
    held_sample_t held;
    held.timestamp = timestamp;
    // Numbered on arrival, not when written. A switch sample held as number 5 can therefore reach
    // the stream after number 6, still carrying its own timestamp.
    held.sequence = sequence++;
    held.thread = thread;
    held.cpu = sample.cpu;
    held.switch_state = sample.switch_state;
    held.abi = sample.abi;
    held.host_is_64_bit = sample.host_is_64_bit;
    // The view may point into buffers that are refilled for the next backtrace, as
    // backtrace_stream_writer_t does, so a sample kept beyond this call needs its own copies.
    held.registers.assign(sample.registers.begin(), sample.registers.end());
    held.frames.assign(sample.frames.begin(), sample.frames.end());
    held.counter_values.assign(sample.counter_values.begin(), sample.counter_values.end());
    // A second switch sample before the thread is closed replaces the first, which is then not
    // written. Assigning in place keeps the stored iterator valid.
    if (const auto found = held_by_thread_.find(thread); found != held_by_thread_.end()) {
        *found->second = std::move(held);
        return;
    }
    held_.push_back(std::move(held));
    held_by_thread_.emplace(thread, std::prev(held_.end()));
}

void db_backtrace_event_streams_t::write_held(const held_sample_t& held, std::int64_t elapsed_time)
{
    write_record(held.timestamp, held.sequence, held.thread,
                 ::vantor::codec::capture_sample_view_t{held.cpu, context_switch_class, held.switch_state, held.abi,
                                                        held.registers, held.host_is_64_bit, held.frames,
                                                        held.counter_values, elapsed_time});
}

// Called with the time the thread runs again or ends. A sample held at 1000 and closed at 1250 is
// written with timestamp 1000 and elapsed time 250.
void db_backtrace_event_streams_t::close_thread(std::int64_t timestamp, unique_thread_id_t thread)
{
    const auto found = held_by_thread_.find(thread);
    if (found == held_by_thread_.end()) {
        return;
    }
    // The iterator is copied out because erasing the map entry destroys the one in found. The
    // sample itself is erased last, since write_held still reads its vectors.
    const auto held = found->second;
    held_by_thread_.erase(found);
    write_held(*held, timestamp - held->timestamp);
    held_.erase(held);
}

void db_backtrace_event_streams_t::end_thread(std::int64_t timestamp, unique_thread_id_t thread)
{
    if (off_cpu_mode_) {
        // Has to precede complete_thread_stream, as the held sample still goes into this thread's
        // stream.
        close_thread(timestamp, thread);
    }
    ended_threads_.insert(thread);
    complete_thread_stream(thread);
}

void db_backtrace_event_streams_t::end_of_capture(std::int64_t last_timestamp)
{
    if (!off_cpu_mode_) {
        return;
    }
    for (const held_sample_t& held : held_) {
        // Threads still off the CPU are charged up to the end of the capture. A sample held at 900
        // with a last timestamp of 850 would give -50 and is written with 0.
        write_held(held, std::max<std::int64_t>(last_timestamp - held.timestamp, 0));
    }
    held_.clear();
    held_by_thread_.clear();
}

} // namespace vantor::ozqformat::db
