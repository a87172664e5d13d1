/*
 * Turns a capture directory into a database by classifying it and handing it to the generator for
 * its type. The generators come in a table of callables: one overload takes the table from its
 * caller, the other supplies the library's own. Each callable receives just the arguments its kind
 * of capture uses, so the jitdump collector and the feature flags reach the ozq generator alone. A
 * directory that cannot be handled yields a null result with an error code, while exceptions pass
 * through to the caller.
 */
#include "captures/generate_db_for_capture.hpp"

#include "captures/capture_type.hpp"
#include "core/logging/logging.hpp"
#include "core/assertion_failure.hpp"
#include "db/db_feature_flags.hpp"
#include "hoskel/analysis/generate_db.hpp"
#include "ozqformat/capture/generate_db.hpp"
#include "ozqformat/capture/session_xml.hpp"
#include "qerb/analysis/generate_db.hpp"

namespace vantor::captures {
namespace {

// The null pointer is what a caller tests for. An unrecognised directory and a type without a
// generator give this same pair, so only the log tells them apart.
db_generation_pair_t not_generated()
{
    return {nullptr, analysis::analysis_result_t::invalid_capture_path};
}

} // namespace

// The table is built on the first call, which the language makes thread-safe, and the returned
// reference stays valid until static destruction at program exit.
const capture_generators_t& library_capture_generators()
{
    static const capture_generators_t generators{
        .ozq =
            [](const capture_directory_t& capture, const analysis::analysis_options_t& options,
               cancellation_predicate_t& cancellation, executor_interface_t& executor,
               const analysis::images::image_collector_t* image_collector,
               const analysis::images::jitdump_collector_t* jitdump_collector,
               const db::db_feature_flags_t& feature_flags) {
                // The ozq generator tests an existing database's features against
                // those of a capture database generator.
                const auto* capture_features = dynamic_cast<const db::dbgen_feature_flags_t*>(&feature_flags);
                // The pointer form of dynamic_cast gives null when the flags are of another class,
                // so this check has to come before the dereference in the call below. Callers
                // opening an ozq capture must therefore pass a dbgen_feature_flags_t, although the
                // signature accepts the base class.
                VANTOR_ASSERT_MSG(capture_features != nullptr, "capture_features != nullptr");
                ozqformat::capture::analysis_session_parameters_t session =
                    ozqformat::capture::load_session_parameters(capture, options);
                return ozqformat::capture::generate_db(capture, options, session, cancellation, executor,
                                                       image_collector, jitdump_collector, *capture_features);
            },
        .hoskel =
            [](const capture_directory_t& capture, const analysis::analysis_options_t& options,
               cancellation_predicate_t& cancellation, executor_interface_t& executor,
               const analysis::images::image_collector_t* image_collector) {
                return hoskel::analysis::generate_db(capture, options, cancellation, executor, image_collector);
            },
        .qerb =
            [](const capture_directory_t& capture, const analysis::analysis_options_t& options,
               cancellation_predicate_t& cancellation, executor_interface_t& executor) {
                return qerb::analysis::generate_db(capture, options, cancellation, executor);
            },
    };
    return generators;
}

db_generation_pair_t generate_db_for_capture(const capture_directory_t& capture,
                                             const analysis::analysis_options_t& options,
                                             cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                             const analysis::images::image_collector_t* image_collector,
                                             const analysis::images::jitdump_collector_t* jitdump_collector,
                                             const db::db_feature_flags_t& feature_flags,
                                             const capture_generators_t& generators)
{
    // An error raised while classifying, such as a captured.xml that cannot be parsed, leaves this
    // function as an exception and not as a null result.
    const capture_type_t type = determine_capture_type(capture);
    switch (type) {
    case capture_type_t::ozq_capture:
        // An entry of the table may be empty. The break then leads to the log line after the
        // switch instead of calling an empty callable.
        if (generators.ozq) {
            return generators.ozq(capture, options, cancellation, executor, image_collector, jitdump_collector,
                                  feature_flags);
        }
        break;
    case capture_type_t::hoskel_capture:
        if (generators.hoskel) {
            return generators.hoskel(capture, options, cancellation, executor, image_collector);
        }
        break;
    case capture_type_t::qerb_trace:
        if (generators.qerb) {
            return generators.qerb(capture, options, cancellation, executor);
        }
        break;
    case capture_type_t::unknown:
        // Returns without logging, unlike a known type that lacks a generator.
        return not_generated();
    }
    VANTOR_LOG(error) << "No database generator for a capture of type " << type << ": " << capture.root;
    return not_generated();
}

db_generation_pair_t generate_db_for_capture(const capture_directory_t& capture,
                                             const analysis::analysis_options_t& options,
                                             cancellation_predicate_t& cancellation, executor_interface_t& executor,
                                             const analysis::images::image_collector_t* image_collector,
                                             const analysis::images::jitdump_collector_t* jitdump_collector,
                                             const db::db_feature_flags_t& feature_flags)
{
    // The table is static, so passing it by reference is valid for the whole call.
    return generate_db_for_capture(capture, options, cancellation, executor, image_collector, jitdump_collector,
                                   feature_flags, library_capture_generators());
}

} // namespace vantor::captures
