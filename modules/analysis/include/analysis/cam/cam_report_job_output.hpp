/*
 * Lets render_stage_jobs_t, which knows only the abstract output, write into a CAM report stream.
 */
#pragma once

// The render-stage jobs written into a CAM report stream: names go through
// the stream's label table, jobs and definitions through its writer.

#include "analysis/cam/cam_jobs_tracker.hpp"
#include "analysis/cam/cam_report_stream_writer.hpp"
#include "analysis/cam/render_stage_job_output.hpp"

namespace vantor::analysis::cam {

class cam_report_job_output_t final : public render_stage_job_output_t {
public:
    // The writer is held by pointer, here and again in the label table, so it must outlive this
    // object.
    explicit cam_report_job_output_t(cam_report_stream_writer_t& writer) noexcept : writer_(&writer), names_(writer) {}

    std::uint32_t intern_name(std::string_view name) override;
    void write_named_job(job_index_key_t index_key, std::uint32_t job_uid, std::uint32_t track_uid, std::int64_t start,
                         std::int64_t end, std::uint32_t name_id, std::string text, std::uint32_t dependency) override;
    void write_described_job(job_index_key_t index_key, std::uint32_t job_uid, std::uint32_t track_uid,
                             std::int64_t start, std::int64_t end, std::uint64_t label_id,
                             std::uint64_t event_id) override;
    // The stream writer reserves bound bytes before encoding starts, so bound must cover the
    // largest encoding.
    void write_definition(render_stage_definition_token_t token, std::size_t bound,
                          definition_encoder_ref_t encode) override;

private:
    cam_report_stream_writer_t* writer_;
    // Ids count from 0 in each table, so a second table on the same stream, like the one inside
    // cam_jobs_tracker_t, would reuse ids already written.
    cam_label_table_t names_;
};

} // namespace vantor::analysis::cam
