#pragma once

// The backtrace streams of one VM (root key 5, the VM's directory, one
// stream per thread life) and the scheduler stream (root key 12). Samples
// arrive resolved. In off-CPU mode a sample taken as its thread left the CPU
// is held until the thread runs again, so that it carries the time the
// thread spent off the CPU; the end of a thread or of the capture writes
// what is still held. The bare-metal converter writes through the same
// operations. One thread, no locks.

#include <cstdint>
#include <list>
#include <vector>

#include "analysis/db/codec/capture_sample_record.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "ozqformat/db/vm_stream_sets.hpp"

namespace vantor::ozqformat::db {

class db_backtrace_event_streams_t : public per_thread_stream_set_t {
public:
    db_backtrace_event_streams_t(capture_root_t& root, vm_uid_t vm, bool off_cpu_mode);

    bool off_cpu_mode() const noexcept { return off_cpu_mode_; }

    // Writes the sample (its elapsed time 0) into the thread's stream, or, for
    // a context-switch sample in off-CPU mode, holds it in place of one
    // already held for the thread. A sample of an ended thread is dropped, as
    // is a held sample of the idle or the system-wide thread. A
    // classification other than 0 to 3 is a broken invariant.
    void write_sample(std::int64_t timestamp, unique_thread_id_t thread,
                      const ::vantor::codec::capture_sample_view_t& sample);

    // The thread runs again: its held sample is written with the time since
    // it was taken.
    void close_thread(std::int64_t timestamp, unique_thread_id_t thread);

    // The thread's life ended: in off-CPU mode its held sample is written;
    // its later samples are dropped and its stream is completed.
    void end_thread(std::int64_t timestamp, unique_thread_id_t thread);

    // In off-CPU mode every sample still held is written, in the order they
    // were first held, with the time up to last_timestamp.
    void end_of_capture(std::int64_t last_timestamp);

    std::size_t held_sample_count() const noexcept { return held_.size(); }

private:
    struct held_sample_t {
        std::int64_t timestamp = 0;
        std::uint64_t sequence = 0;
        unique_thread_id_t thread{};
        std::uint32_t cpu = 0;
        std::uint32_t switch_state = 0;
        std::uint64_t abi = 0;
        bool host_is_64_bit = false;
        std::vector<::vantor::codec::capture_sample_register_t> registers;
        std::vector<::vantor::codec::capture_sample_frame_t> frames;
        std::vector<::vantor::codec::capture_sample_counter_value_t> counter_values;
    };

    void write_record(std::int64_t timestamp, std::uint64_t sequence, unique_thread_id_t thread,
                      const ::vantor::codec::capture_sample_view_t& sample);
    void write_held(const held_sample_t& held, std::int64_t elapsed_time);

    bool off_cpu_mode_;
    // In the order first held; a replacement keeps its place.
    std::list<held_sample_t> held_;
    input_map_t<unique_thread_id_t, std::list<held_sample_t>::iterator> held_by_thread_;
    input_set_t<unique_thread_id_t> ended_threads_;
};

} // namespace vantor::ozqformat::db
