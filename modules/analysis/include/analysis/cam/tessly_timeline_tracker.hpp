#pragma once

// Joins GPU render-stage jobs with the tessly records of the same work. A
// job names its work item by a label "t<tag>"; the tracker reads the stored
// tessly records lazily in time order, just past the job's end, keeps those
// of the recent frames, writes the matching record once as a tessly label
// record of the CAM report, and writes the job as a reference to it. A tag
// with no record leaves the job to the labelled job writer.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "analysis/cam/hw_records.hpp"
#include "analysis/cam/perfetto_events_tracker.hpp"
#include "analysis/cam/render_stage_job_output.hpp"
#include "analysis/cam/stored_record_cursor.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::cam {

// The tessly work kinds in the order tags are searched, which is also the
// kind byte of a tessly label record.
enum class tessly_work_kind_t : std::uint8_t {
    render_pass = 0,
    dispatch = 1,
    ray_tracing_dispatch = 2,
    image_transfer = 3,
    buffer_transfer = 4,
    acceleration_structure_build = 5,
    acceleration_structure_transfer = 6,
};
inline constexpr std::size_t tessly_work_kind_count = 7;

struct tessly_attachment_t {
    std::uint32_t code = 0;
    std::array<std::uint8_t, 3> values{};
};

struct tessly_render_pass_values_t {
    std::array<std::uint32_t, 4> values{};
    std::vector<tessly_attachment_t> attachments;
};
using tessly_dispatch_values_t = std::array<std::int64_t, 3>;
struct tessly_transfer_values_t {
    std::int64_t value = 0;
    std::uint32_t type = 0;
};

// A work item as read, with the frame and submission it arrived in.
struct tessly_filed_record_t {
    std::uint64_t frame_id = 0;
    std::uint64_t submit_id = 0;
    tessly_work_kind_t kind = tessly_work_kind_t::render_pass;
    std::variant<tessly_render_pass_values_t, tessly_dispatch_values_t, tessly_transfer_values_t> values;
    std::vector<std::string> labels;
};

class tessly_timeline_tracker_t {
public:
    // records is none when the database has no tessly stream for the VM.
    tessly_timeline_tracker_t(render_stage_jobs_t& jobs, render_stage_job_output_t& output,
                              stored_record_cursor_t* records) noexcept
        : jobs_(&jobs), output_(&output), records_(records)
    {}

    void write_job(const hw_event_record_t& job, job_index_key_t index_key, std::uint32_t track_uid,
                   const hw_context_record_t& context, std::uint64_t tag, std::int64_t start, std::int64_t stop);

private:
    using frame_records_t = std::map<std::uint64_t, tessly_filed_record_t>; // by tag
    using work_map_t = std::map<std::uint64_t, frame_records_t>;            // by frame

    void read_ahead(std::int64_t stop);
    void file_record(byte_span_t bytes);
    std::uint64_t label_id_of(std::uint64_t tag);
    void write_label_record(std::uint64_t label_id, const tessly_filed_record_t& record);
    void drop_frames_before(std::uint64_t matched_frame_id);

    render_stage_jobs_t* jobs_;
    render_stage_job_output_t* output_;
    stored_record_cursor_t* records_;
    std::uint64_t next_label_id_ = 1;
    input_map_t<std::uint64_t, std::uint64_t> label_ids_;
    std::int64_t max_timestamp_ = before_start;
    std::array<work_map_t, tessly_work_kind_count> work_maps_;
    std::uint64_t current_frame_id_ = 0;
    std::uint64_t current_submit_id_ = 0;
    std::deque<std::uint64_t> frames_{0};

    static constexpr std::int64_t before_start = -1;
};

} // namespace vantor::analysis::cam
