#pragma once

// One ozq capture directory becomes its analysis database: the capture's
// documents decide whether it can be analysed at all, then pass one indexes
// the data files and pass two writes the database.

#include <filesystem>
#include <string_view>

#include "analysis/analysis_result.hpp"
#include "core/capture_layout.hpp"
#include "core/executors/cancellation_view.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "db/db_feature_flags.hpp"
#include "ozqformat/capture/detail/generate_db_pass_two.hpp"
#include "ozqformat/capture/ozqformat_progress_step.hpp"

namespace vantor::ozqformat::capture {

// In this order: cancelled when cancellation is set on entry (nothing is
// read); invalid_capture_path when the path is not a directory or its
// captured.xml not a regular file; unsupported_protocol_type for a capture
// of another protocol type, before its protocol number is looked at;
// unsupported_protocol_version for a protocol number generation does not
// support; otherwise the result of passes one and two. A missing events.xml
// or counters.xml reads as empty; one that cannot be parsed throws
// codec_exception_t code 10 or 8 with "<name> could not be parsed.
// XMLError=" and the number. `text` is handed to pass two unchanged.
analysis::analysis_result_t db_generation_main(const std::filesystem::path& capture_path, std::string_view text,
                                               ozqformat_progress_monitor_t& progress,
                                               const cancellation_view_t& cancellation,
                                               const db::dbgen_feature_flags_t& feature_flags,
                                               const detail::generate_db_pass_two_t& pass_two = {});

// The generation task: db_generation_main under a "Capture processing"
// monitor, which is complete when it returns or throws. Any result other
// than success sets internal_stop, through which the image processing beside
// it stops; the caller's predicate is only read. A run stopped by
// internal_stop alone (image processing failed) is no cancellation by the
// caller: it gives failed_to_create_db_directory.
analysis::analysis_result_t
run_db_generation(percent_progress_monitor_factory_t& factory, const cancellation_predicate_t& cancellation,
                  cancellation_predicate_t& internal_stop, const analysis::capture_directory_t& capture,
                  const db::dbgen_feature_flags_t& feature_flags, const detail::generate_db_pass_two_t& pass_two = {});

} // namespace vantor::ozqformat::capture
