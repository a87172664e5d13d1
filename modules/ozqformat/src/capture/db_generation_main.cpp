/*
 * Takes a capture directory through its checks and into database generation, and reports the
 * outcome as an analysis_result_t. db_generation_main loads captured.xml, gates on protocol type
 * and version, builds the capture's properties and hands them with the data files to
 * generate_db_perf_protocol. run_db_generation wraps it with a progress monitor and a cancellation
 * view over two predicates, the caller's and internal_stop.
 */
#include "ozqformat/capture/db_generation_main.hpp"

#include <system_error>

#include "core/assertion_failure.hpp"
#include "core/binary_file_sink.hpp"
#include "core/logging/logging.hpp"
#include "core/xml/counters_xml.hpp"
#include "core/xml/events_xml.hpp"
#include "ozqformat/capture/capture_version_code.hpp"
#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"
#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "ozqformat/xml/captured_xml.hpp"

namespace vantor::ozqformat::capture {

using analysis::analysis_result_t;

analysis_result_t db_generation_main(const std::filesystem::path& capture_path, std::string_view text,
                                     ozqformat_progress_monitor_t& progress, const cancellation_view_t& cancellation,
                                     const db::dbgen_feature_flags_t& feature_flags,
                                     const detail::generate_db_pass_two_t& pass_two)
{
    if (cancellation.is_cancelled()) {
        return analysis_result_t::cancelled;
    }
    std::error_code error;
    const std::filesystem::path captured_path = capture_path / "captured.xml";
    // With an error code passed in, a path that cannot be examined counts as no directory or file,
    // so it ends as invalid_capture_path and not as an exception.
    if (!std::filesystem::is_directory(capture_path, error) ||
        !std::filesystem::is_regular_file(captured_path, error)) {
        return analysis_result_t::invalid_capture_path;
    }
    // A captured.xml that exists but cannot be parsed leaves here as a codec_exception_t, not as a
    // result code.
    const auto captured = std::make_unique<const xml::captured_xml_t>(xml::load_captured_xml(captured_path));
    switch (captured->protocol.type) {
    case xml::capture_protocol_type_t::other:
        return analysis_result_t::unsupported_protocol_type;
    case xml::capture_protocol_type_t::perf:
        break;
    default:
        VANTOR_FAIL("Unexpected capture_protocol_type_t");
    }
    // The gate comes before events.xml and counters.xml are read, so an unsupported capture is
    // turned down whatever state those two are in.
    if (!check_protocol_version(captured->protocol.protocol)) {
        return analysis_result_t::unsupported_protocol_version;
    }

    std::unique_ptr<const detail::capture_xml_properties_t> properties;
    {
        // Needed only to build the properties.
        const vantor::xml::events_xml_t events = vantor::xml::read_events_xml_file(capture_path / "events.xml");
        // Not const, because make_capture_xml_properties empties its core clusters and other
        // warnings.
        vantor::xml::counters_xml_t counters = vantor::xml::read_counters_xml_file(capture_path / "counters.xml");
        properties = std::make_unique<const detail::capture_xml_properties_t>(
            detail::make_capture_xml_properties(*captured, counters, events));
    }
    auto data_files = std::make_unique<data_mapping_set_t>(capture_path);
    const analysis_result_t result = perfprotocol::detail::generate_db_perf_protocol(
        pass_two, capture_path, text, progress, cancellation, *properties, *data_files, feature_flags);
    data_files.reset();
    return result;
}

analysis_result_t
run_db_generation(percent_progress_monitor_factory_t& factory, const cancellation_predicate_t& cancellation,
                  cancellation_predicate_t& internal_stop, const analysis::capture_directory_t& capture,
                  const db::dbgen_feature_flags_t& feature_flags, const detail::generate_db_pass_two_t& pass_two)
{
    percent_progress_monitor_wrapper_t monitor = factory.create("Capture processing");
    ozqformat_progress_adapter_t progress(monitor);
    analysis_result_t result =
        db_generation_main(capture.root, "analyze_capture", progress, cancellation_view_t(cancellation, &internal_stop),
                           feature_flags, pass_two);
    // The view covers both predicates. When the caller's own is not set, a cancelled result is
    // replaced, so the caller sees cancelled only if its own predicate is set.
    if (result == analysis_result_t::cancelled && !cancellation.is_cancelled()) {
        result = analysis_result_t::failed_to_create_db_directory;
    }
    VANTOR_LOG(debug) << "DB Generation result = " << result << " for " << quoted_path_text(capture.root.string());
    // A result other than success, the caller's cancellation included, also sets internal_stop for
    // whatever else watches it.
    if (result != analysis_result_t::success) {
        internal_stop.cancel();
    }
    return result;
}

} // namespace vantor::ozqformat::capture
