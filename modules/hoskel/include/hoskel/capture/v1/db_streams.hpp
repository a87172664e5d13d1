#pragma once

// Where the database writer event consumer puts its records: the capture
// database's scheduler, idle, annotation, backtrace and counter streams of
// VM 0. The consumer decides what to write and when; an implementation only
// encodes and places records, and keeps the counter streams' scheduler and
// idle monitors informed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "analysis/db/executable_path.hpp"
#include "analysis/db/write/counters/event_stream_consumer.hpp"
#include "core/types/ids.hpp"
#include "core/xml/counter_attributes.hpp"
#include "hoskel/codec/v1/records.hpp"

namespace vantor::hoskel::capture::v1 {

// Database annotation kinds and their fields.
struct db_bookmark_t {
    std::uint64_t utid = 0;
    std::uint32_t colour = 0;
    std::string_view text;
};
struct db_channel_text_t {
    std::uint64_t utid = 0;
    std::uint32_t channel = 0;
    std::uint32_t colour = 0;
    std::string_view text;
};
struct db_channel_name_t {
    std::uint64_t utid = 0;
    std::uint32_t channel = 0;
    std::uint32_t group = 0;
    std::string_view text;
};
struct db_group_name_t {
    std::uint64_t utid = 0;
    std::uint32_t group = 0;
    std::string_view text;
};

// One frame of a sample's backtrace: the address inside its image, with the
// image's path when a mapping held it.
struct db_frame_t {
    std::uint64_t address = 0;
    const ::vantor::analysis::db::executable_path_t* path = nullptr;
};

class db_streams_t {
public:
    virtual ~db_streams_t() = default;

    // A scheduler record; afterwards the scheduler monitors hear of it and,
    // when backtraces track open threads, the thread's pending sample is
    // closed.
    virtual void write_scheduler(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                                 codec::v1::context_switch_reason_t reason) = 0;
    // An idle record (flag 1: the core runs its task again, 0: it went
    // idle); the idle monitors hear of it first.
    virtual void write_idle(std::int64_t time, std::uint32_t core, bool running) = 0;
    virtual void write_annotation(std::int64_t time, const db_bookmark_t& annotation) = 0;
    virtual void write_annotation(std::int64_t time, const db_channel_text_t& annotation) = 0;
    virtual void write_annotation(std::int64_t time, const db_channel_name_t& annotation) = 0;
    virtual void write_annotation(std::int64_t time, const db_group_name_t& annotation) = 0;
    // A backtrace sample of one frame, classification 0.
    virtual void write_sample(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                              codec::v1::context_switch_reason_t reason, const db_frame_t& frame) = 0;
    // The counter stream consumer of a series, created once per counter
    // key; null when the counter gets none.
    virtual ::vantor::analysis::db::write::counter_event_stream_consumer_t*
    counter_consumer(const capture_counter_attributes_t& counter) = 0;
};

} // namespace vantor::hoskel::capture::v1
