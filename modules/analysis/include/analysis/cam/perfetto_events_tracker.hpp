#pragma once

// The per-stream state of the GPU render-stage jobs of one CAM report
// stream, and the events tracker that places each render stage on its
// queue's track and hands it to the tessly tracker or the labelled job
// writer.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "analysis/cam/gpu_job_labels.hpp"
#include "analysis/cam/hw_records.hpp"
#include "analysis/cam/render_stage_job_numbering.hpp"
#include "analysis/cam/render_stage_job_output.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::cam {

class tessly_timeline_tracker_t;

// What makes two render stages share an event definition.
struct render_stage_event_key_t {
    std::optional<std::uint64_t> render_target_handle;
    std::optional<std::uint64_t> render_pass_handle;
    std::optional<std::uint64_t> command_buffer_handle;
    std::optional<std::uint32_t> command_kind;

    friend bool operator==(const render_stage_event_key_t&, const render_stage_event_key_t&) = default;
    // The trace chooses every handle.
    friend auto input_hash_parts(const render_stage_event_key_t& key) noexcept
    {
        return std::tie(key.render_target_handle, key.render_pass_handle, key.command_buffer_handle, key.command_kind);
    }
};

// Event definitions of one stream, numbered from 0, each written once before
// the first job that refers to it.
class render_stage_event_definitions_t {
public:
    explicit render_stage_event_definitions_t(render_stage_job_output_t& output) noexcept : output_(&output) {}

    std::uint64_t event_id_for(const hw_event_record_t& job);

private:
    render_stage_job_output_t* output_;
    input_map_t<render_stage_event_key_t, std::uint64_t> ids_;
    std::uint64_t next_event_id_ = 0;
};

// The jobs of one stream's render stages: one output, one set of event
// definitions, one job numbering and one render-pass numbering, shared by
// the tessly tracker and the events tracker.
class render_stage_jobs_t {
public:
    explicit render_stage_jobs_t(render_stage_job_output_t& output) noexcept : output_(&output), definitions_(output) {}

    // A job shown by its own texts, linked to its predecessor.
    void write_labelled_job(const hw_event_record_t& job, job_index_key_t index_key, std::uint32_t track_uid,
                            const hw_context_record_t& context, std::int64_t start, std::int64_t stop);

    // A job shown by its tessly label record and event definition.
    void write_described_job(const hw_event_record_t& job, job_index_key_t index_key, std::uint32_t track_uid,
                             const hw_context_record_t& context, std::uint64_t label_id, std::int64_t start,
                             std::int64_t stop);

private:
    numbered_job_t number(const hw_event_record_t& job, const hw_context_record_t& context, std::int64_t start);

    render_stage_job_output_t* output_;
    render_stage_event_definitions_t definitions_;
    render_stage_job_numbering_t numbering_;
    render_pass_numbering_t render_passes_;
};

// The value of a label that names a tessly work item: "t", an optional "+",
// then decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_correlation_tag(std::string_view label) noexcept;
// The one correlation tag among the labels; none when there is none or more.
std::optional<std::uint64_t> single_correlation_tag(std::span<const std::string> labels) noexcept;

struct job_interval_t {
    std::int64_t start = 0;
    std::int64_t end = 0;

    friend bool operator==(const job_interval_t&, const job_interval_t&) = default;
};

class perfetto_events_tracker_t {
public:
    perfetto_events_tracker_t(render_stage_jobs_t& jobs, tessly_timeline_tracker_t& tessly) noexcept
        : jobs_(&jobs), tessly_(&tessly)
    {}

    // Where a stage starting at timestamp goes on its queue: not before the
    // queue's previous job ends, and at least 1 long. Sums wrap.
    job_interval_t place_on_queue(std::uint64_t queue_uid, std::int64_t timestamp, std::int64_t duration);

    // Places the event and writes it as a job of the track: joined with its
    // tessly record when exactly one label names one, else by its own texts.
    void add_event(job_index_key_t index_key, const hw_event_record_t& event, std::uint32_t track_uid,
                   const hw_context_record_t& context);

    void add_correlated_event(job_index_key_t index_key, const hw_event_record_t& event, std::uint32_t track_uid,
                              const hw_context_record_t& context, std::int64_t start, std::int64_t end,
                              std::uint64_t tag);
    void build_tessly_job_label(job_index_key_t index_key, const hw_event_record_t& event, std::uint32_t track_uid,
                                const hw_context_record_t& context, std::int64_t start, std::int64_t end);

    // The end of the last job placed on each queue.
    const std::map<std::uint64_t, std::int64_t>& queue_end_times() const noexcept { return queue_end_times_; }

private:
    render_stage_jobs_t* jobs_;
    tessly_timeline_tracker_t* tessly_;
    std::map<std::uint64_t, std::int64_t> queue_end_times_;
};

} // namespace vantor::analysis::cam
