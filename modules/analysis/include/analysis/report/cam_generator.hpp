#pragma once

// The CAM report's generation: report-new/cam is reused while it is
// complete (its warnings.xml is written last, after the analysis finished
// and the database closed without error), else rebuilt by the CAM analysis
// and loaded back, one view per report stream.

#include <cstdint>
#include <map>
#include <memory>

#include "analysis/cam/cam_stream_processor.hpp"
#include "analysis/report/cam_metadata.hpp"
#include "analysis/report/cam_report.hpp"
#include "analysis/report/generator_helpers.hpp"
#include "db/db_format.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"

namespace vantor::analysis::db::read {
class db_metadata_model_t;
} // namespace vantor::analysis::db::read

namespace vantor::analysis::report {

using cam_report_db_reader_t =
    ::vantor::db::read::db_root_base_t<::vantor::db::report_root_type_key_t, ::vantor::db::read::db_page_mmap_file_t>;

struct cam_report_contents_t {
    // The generation result's; it outlives the report.
    const db::read::db_metadata_model_t& db_metadata_model;
    std::unique_ptr<cam_report_db_reader_t> report_root;
    ::vantor::db::read::db_directory_base_t<cam_report_db_reader_t, cam::cam_stream_counter_t> cam_directory;
    // One per report stream that defines a view, by stream key.
    std::map<cam::cam_stream_counter_t, cam_view_metadata_t> views;
};

inline constexpr std::string_view cam_report_progress_label = "Generate CAM Report";

class cam_report_generation_helper_t {
public:
    using report_t = cam_report_t;

    // The render-stage streams go through process_cam_stream.
    static std::unique_ptr<cam_report_t> generate(const report_file_operations_t& operations,
                                                  const report_generation_inputs_t& inputs);

    // With the processor of the capture's render-stage streams given.
    static std::unique_ptr<cam_report_t> generate(const report_file_operations_t& operations,
                                                  const report_generation_inputs_t& inputs,
                                                  const cam::render_stage_stream_processor_t& process_render_stages);

    // The views of the report database, whose root it always takes. A set
    // cancellation flag leaves the stream being read and all later ones
    // out.
    static std::unique_ptr<cam_report_t> load_cam_metadata(const db_generation_result_t& result,
                                                           std::unique_ptr<cam_report_db_reader_t>& report_root,
                                                           const cancellation_predicate_t& cancellation);
};

using cam_report_generator_t = report_generator_t<cam_report_generation_helper_t>;

} // namespace vantor::analysis::report
