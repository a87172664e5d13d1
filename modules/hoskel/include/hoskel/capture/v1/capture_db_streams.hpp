#pragma once

// The streams of VM 0 of a hoskel capture database, opened when built in
// the order their entries take in index.db: annotations (root key 4), the
// backtraces (root key 5), the counter streams with their scheduler
// monitors, the idle stream (root key 11) and the scheduler stream (root
// key 12). close() completes them in reverse; failures propagate.

#include <memory>

#include "analysis/db/write/counters/counter_event_streams.hpp"
#include "analysis/db/write/scheduler_event_streams.hpp"
#include "db/write/db_structure_base.hpp"
#include "hoskel/capture/v1/db_streams.hpp"

namespace vantor::hoskel::capture::v1 {

using capture_root_t = ::vantor::db::write::capture_db_root_t<>;
using capture_stream_t = capture_root_t::stream_writer_type;

// The backtrace stream: one-frame samples per thread under root key 5.
class backtrace_sample_writer_t {
public:
    virtual ~backtrace_sample_writer_t() = default;
    virtual void write_sample(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                              codec::v1::context_switch_reason_t reason, const db_frame_t& frame) = 0;
    // The thread runs again: a sample it left pending is completed.
    virtual void close_thread(std::int64_t time, unique_thread_id_t utid) = 0;
    // Completes every stream; failures propagate.
    virtual void close() = 0;
};

class capture_db_streams_t final : public db_streams_t {
public:
    // `counter_budget`: the run's budget of the counter consumers' stretches.
    capture_db_streams_t(capture_root_t& root, std::unique_ptr<backtrace_sample_writer_t> backtraces,
                         ::vantor::analysis::db::write::counter_split_budget_t counter_budget);
    ~capture_db_streams_t() override;

    void write_scheduler(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                         codec::v1::context_switch_reason_t reason) override;
    void write_idle(std::int64_t time, std::uint32_t core, bool running) override;
    void write_annotation(std::int64_t time, const db_bookmark_t& annotation) override;
    void write_annotation(std::int64_t time, const db_channel_text_t& annotation) override;
    void write_annotation(std::int64_t time, const db_channel_name_t& annotation) override;
    void write_annotation(std::int64_t time, const db_group_name_t& annotation) override;
    void write_sample(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                      codec::v1::context_switch_reason_t reason, const db_frame_t& frame) override;
    ::vantor::analysis::db::write::counter_event_stream_consumer_t*
    counter_consumer(const capture_counter_attributes_t& counter) override;

    // Counter consumers write what they still hold, as of last_time; then
    // the scheduler, idle, counter, backtrace and annotation streams are
    // completed, in that order.
    void close(std::int64_t last_time);

private:
    struct sequenced_stream_t {
        std::unique_ptr<capture_stream_t> stream;
        std::uint64_t sequence = 0;
    };

    template <class record_t>
    static void write(sequenced_stream_t& stream, std::int64_t time, const record_t& record);

    sequenced_stream_t annotations_;
    std::unique_ptr<backtrace_sample_writer_t> backtraces_;
    std::unique_ptr<::vantor::analysis::db::write::db_counter_event_streams_t<capture_root_t>> counters_;
    sequenced_stream_t idle_;
    ::vantor::analysis::db::write::db_scheduler_event_streams_t<capture_root_t> scheduler_;
};

} // namespace vantor::hoskel::capture::v1
