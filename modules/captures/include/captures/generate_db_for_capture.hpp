#pragma once

// The capture's analysis database, generated or reused by the generator of
// the capture's kind.

#include <functional>

#include "analysis/analysis_options.hpp"
#include "analysis/db_generation_result.hpp"
#include "core/capture_layout.hpp"

namespace vantor {
class cancellation_predicate_t;
class executor_interface_t;
} // namespace vantor

namespace vantor::db {
class db_feature_flags_t;
} // namespace vantor::db

namespace vantor::analysis::images {
class image_collector_t;
class jitdump_collector_t;
} // namespace vantor::analysis::images

namespace vantor::captures {

using analysis::capture_directory_t;
using analysis::db_generation_pair_t;

// The generator of each capture kind, with the arguments that kind takes.
// An empty one treats its kind as an unknown capture.
struct capture_generators_t {
    std::function<db_generation_pair_t(const capture_directory_t&, const analysis::analysis_options_t&,
                                       cancellation_predicate_t&, executor_interface_t&,
                                       const analysis::images::image_collector_t*,
                                       const analysis::images::jitdump_collector_t*, const db::db_feature_flags_t&)>
        ozq;
    std::function<db_generation_pair_t(const capture_directory_t&, const analysis::analysis_options_t&,
                                       cancellation_predicate_t&, executor_interface_t&,
                                       const analysis::images::image_collector_t*)>
        hoskel;
    std::function<db_generation_pair_t(const capture_directory_t&, const analysis::analysis_options_t&,
                                       cancellation_predicate_t&, executor_interface_t&)>
        qerb;
};

// The generators this library holds.
const capture_generators_t& library_capture_generators();

// Detects the capture's kind and hands it to that kind's generator: the
// feature flags reach only the ozq generator, the image collector the ozq
// and hoskel ones. An unknown directory gives {null, invalid_capture_path}
// without anything written. Detection's exceptions (an unreadable
// captured.xml, an unmappable hoskel.raw) and the generators' pass out.
db_generation_pair_t generate_db_for_capture(const capture_directory_t& capture,
                                             const analysis::analysis_options_t& options,
                                             cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                             const analysis::images::image_collector_t* image_collector,
                                             const analysis::images::jitdump_collector_t* jitdump_collector,
                                             const db::db_feature_flags_t& feature_flags,
                                             const capture_generators_t& generators);

db_generation_pair_t generate_db_for_capture(const capture_directory_t& capture,
                                             const analysis::analysis_options_t& options,
                                             cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                             const analysis::images::image_collector_t* image_collector,
                                             const analysis::images::jitdump_collector_t* jitdump_collector,
                                             const db::db_feature_flags_t& feature_flags);

} // namespace vantor::captures
