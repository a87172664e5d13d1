#pragma once

// A qerb trace directory becomes the capture's analysis database: db/index.db,
// db/data.db and the metadata documents beside them. A complete database
// (one with state.xml) is reused unless the options ask for a new one.

#include "analysis/analysis_options.hpp"
#include "analysis/db_generation_result.hpp"
#include "core/capture_layout.hpp"

namespace vantor {
class cancellation_predicate_t;
class executor_interface_t;
class percent_progress_monitor_factory_t;
} // namespace vantor

namespace vantor::qerb::analysis {

// Runs the worker on the calling thread through the executor. Failures of
// the trace description, of the timing-data check and of creating the
// database pass out; a damaged trace gives failed_to_create_db_directory
// with db removed.
vantor::analysis::db_generation_pair_t generate_db(const vantor::analysis::capture_directory_t& capture_directory,
                                                   const vantor::analysis::analysis_options_t& options,
                                                   cancellation_predicate_t& cancellation,
                                                   executor_interface_t& executor);

vantor::analysis::db_generation_pair_t
generate_db_worker(percent_progress_monitor_factory_t& progress, executor_interface_t& executor,
                   cancellation_predicate_t& cancellation,
                   const vantor::analysis::capture_directory_t& capture_directory,
                   const vantor::analysis::analysis_options_t& options);

} // namespace vantor::qerb::analysis
