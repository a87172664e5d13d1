#pragma once

// Where the report driver hands over an ozq capture: the capture's database
// is reused when it is complete, otherwise generated again, beside (or, with
// an image collector, before) the processing of the capture's images; then
// the JIT dump files of the profiled processes are collected.

#include "analysis/analysis_options.hpp"
#include "analysis/db_generation_result.hpp"
#include "core/capture_layout.hpp"
#include "db/db_feature_flags.hpp"
#include "ozqformat/capture/session_xml.hpp"

namespace vantor {
class cancellation_predicate_t;
class executor_interface_t;
} // namespace vantor

namespace vantor::analysis::images {
class image_collector_t;
class jitdump_collector_t;
} // namespace vantor::analysis::images

namespace vantor::ozqformat::capture {

// Reuse: unless options.regenerate_database, a db directory whose index.db
// and data.db are regular files, whose index.db header the feature flags
// accept and whose state.xml reads back (written last, so only a complete
// database has one) is kept; its images are (collected and) processed.
//
// Otherwise db is removed first (failed_to_create_db_directory when it
// stays) and generated:
// - without an image collector, on two executor tasks beside the processing
//   of the session's images; the calling thread waits for both;
// - with one, on the calling thread, followed by image collection (found
//   names are written into session.xml and join session.images) and
//   processing.
// A generation that fails removes db again and gives (null, its result):
// cancelled only when the caller's predicate stopped it. The two tasks stop
// each other through a flag of this call; the caller's predicate is only
// read. Exceptions pass out after every task has finished; the database
// then stays as it was left (without state.xml).
//
// Then, with a jitdump collector and a generated result, the JIT dump files
// of the database's processes join the result's.
analysis::db_generation_pair_t generate_db(const analysis::capture_directory_t& capture,
                                           const analysis::analysis_options_t& options,
                                           analysis_session_parameters_t& session,
                                           const cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                           const analysis::images::image_collector_t* image_collector,
                                           const analysis::images::jitdump_collector_t* jitdump_collector,
                                           const db::dbgen_feature_flags_t& feature_flags);

} // namespace vantor::ozqformat::capture
