/*
 * Turns one perfetto capture stream, with a tessly stream beside it if there is one, into one
 * report stream. The keyed records are read in full first and serve as the definitions, while the
 * events are walked by cursor. process_render_stage_stream does the work, and its result is
 * returned only after the report stream is closed.
 */
#include "analysis/cam/process_cam_stream.hpp"

#include <optional>
#include <vector>

#include "analysis/cam/cam_report_job_output.hpp"
#include "analysis/cam/render_stage_stream.hpp"

namespace vantor::analysis::cam {

bool process_cam_stream(cam_analysis_context_t& analysis_context, vm_uid_t vm_uid, cam_stream_reader_t& perfetto_stream,
                        std::unique_ptr<cam_stream_reader_t>& tessly_stream)
{
    const std::unique_ptr<cam_report_stream_writer_t> report_stream_writer = open_next_report_stream(analysis_context);

    std::vector<hw_metadata_record_t> definitions;
    definitions.reserve(perfetto_stream.keyed_records().size());
    for (const ::vantor::db::keyed_record_t& record : perfetto_stream.keyed_records()) {
        definitions.push_back({record.key, perfetto_stream.read(record)});
    }
    cam_stream_record_cursor_t events(perfetto_stream);
    std::optional<cam_stream_record_cursor_t> tessly;
    if (tessly_stream) {
        tessly.emplace(*tessly_stream);
    }

    bool finished = false;
    {
        // output is built on the writer, so the inner scope ends its life before close() is called
        // on that writer.
        cam_report_job_output_t output(*report_stream_writer);
        finished = process_render_stage_stream(*report_stream_writer, output, vm_uid, definitions, events,
                                               tessly ? &*tessly : nullptr, analysis_context.warnings,
                                               analysis_context.cancellation);
    }
    report_stream_writer->close();
    return finished;
}

} // namespace vantor::analysis::cam
