#pragma once

// Turns each decoded record into database records: scheduler and idle
// records, one-frame backtrace samples, counter values, annotations and
// bookmarks, and the conversion's warnings. Record times arrive in agent
// ticks and are converted once, here, to database time.

#include <cstdint>

#include "core/types/input_hash.hpp"
#include "core/warning_tracker.hpp"
#include "hoskel/capture/v1/counter_map.hpp"
#include "hoskel/capture/v1/db_streams.hpp"
#include "hoskel/capture/v1/event_consumer.hpp"
#include "hoskel/capture/v1/unique_thread_map.hpp"
#include "hoskel/codec/v1/header_data.hpp"

namespace vantor::hoskel::capture::v1 {

class db_writer_event_consumer_t final : public event_consumer_t {
public:
    // Every argument must outlive the consumer.
    db_writer_event_consumer_t(const codec::v1::header_data_t& header, const counter_map_t& counter_map,
                               unique_thread_map_t& thread_map, warning_tracker_t& warnings, db_streams_t& streams);

    void on_sample(const codec::v1::record_sample_t& record) override;
    void on_context_switch(const codec::v1::record_context_switch_t& record) override;
    void on_annotation(const codec::v1::record_annotation_t& record) override;
    void on_idle(const codec::v1::record_idle_t& record) override;
    void on_pc_sample(const codec::v1::record_pc_sample_t& record) override;
    void on_counter(const codec::v1::record_counter_t& record) override;
    void on_warning(std::uint64_t time, std::uint32_t core, std::uint32_t type) override;

    // The counter consumer of a series, null for a series without one.
    ::vantor::analysis::db::write::counter_event_stream_consumer_t* counter_consumer_for(std::uint32_t series_id);

    // The earliest and latest database times seen; -1 until a record sets
    // them.
    std::int64_t earliest_time() const noexcept { return earliest_time_; }
    std::int64_t latest_time() const noexcept { return latest_time_; }

private:
    std::int64_t convert_time(std::uint64_t tick) noexcept;
    void write_scheduler(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                         codec::v1::context_switch_reason_t reason);
    // The task's thread runs on the core: its scheduler record, then, for a
    // pc other than 0, its one-frame sample.
    unique_thread_id_t write_running(std::int64_t time, std::uint32_t core, std::uint32_t task_id,
                                     codec::v1::context_switch_reason_t reason, std::uint64_t pc);

    const codec::v1::header_data_t& header_;
    const counter_map_t& counter_map_;
    unique_thread_map_t& thread_map_;
    warning_tracker_t& warnings_;
    db_streams_t& streams_;
    input_map_t<std::uint32_t, ::vantor::analysis::db::write::counter_event_stream_consumer_t*>
        counter_consumers_;
    std::int64_t earliest_time_ = -1;
    std::int64_t latest_time_ = -1;
};

} // namespace vantor::hoskel::capture::v1
