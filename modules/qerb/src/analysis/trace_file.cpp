/*
 * Turns the status codes of a trace handle into exceptions and answers questions about a trace's
 * content from its header record. A trace must pass through open_trace_file before
 * read_trace_records, because opening takes the header off the front. The probing functions open a
 * file just long enough to copy its content flags, then decode them with content_flags_of.
 */
#include "qerb/analysis/trace_file.hpp"

#include <boost/io/quoted.hpp>

#include "core/logging/logging.hpp"
#include "qerb/analysis/qerb_exception.hpp"
#include "qerb/analysis/qerb_trace_xml.hpp"

namespace vantor::qerb::analysis {

namespace {

std::uint64_t header_content_flags(const std::filesystem::path& path)
{
    qerb_trace_handle_t trace(0);
    qerb_record_t header{};
    open_trace_file(trace, path, header);
    trace.close();
    return header.header.content_flags;
}

} // namespace

void open_trace_file(qerb_trace_handle_t& trace, const std::filesystem::path& path, qerb_record_t& header)
{
    const std::string narrow = path.string();
    if (const auto code = trace.open_read(narrow.c_str()); code != QERB_SUCCESS) {
        VANTOR_LOG(error) << "Error [" << code << "] while opening qerb file " << boost::io::quoted(narrow, '&', '"');
        throw qerb_exception_t("Error opening QERB file");
    }
    // The first record read from a freshly opened trace is its header, so later reads start at the
    // record after it.
    if (trace.read(&header, 1) != 1) {
        throw qerb_exception_t("No records found when looking for file header.");
    }
    if (header.generic.type != QERB_REC_HEADER) {
        throw qerb_exception_t("Bad file header in QERB trace");
    }
}

std::uint64_t read_trace_records(qerb_trace_handle_t& trace, qerb_record_t* records, std::uint64_t count)
{
    const auto read = trace.read(records, count);
    // Zero records is an error unless none were asked for or the trace ended. A short, non-zero
    // count is returned as it is, and a failure behind it shows up on the next call.
    if (read == 0 && count != 0 && trace.last_error() != QERB_END_OF_TRACE) {
        const char* message = trace.last_message();
        throw qerb_exception_t(message != nullptr ? message : "Error reading QERB file");
    }
    return read;
}

trace_content_flags_t content_flags_of(std::uint64_t content_flags) noexcept
{
    return {(content_flags & qerb_content_timing_data) != 0,
            (content_flags & qerb_content_register_mask) == qerb_content_register_8};
}

trace_content_flags_t probe_trace_content_flags(const std::filesystem::path& path)
{
    return content_flags_of(header_content_flags(path));
}

bool all_traces_have_timing_data(const qerb_trace_xml_t& model)
{
    // A model without files yields true.
    bool all = true;
    for (const auto& [core, files] : model.data_files) {
        for (const auto& file : files) {
            if (!content_flags_of(header_content_flags(file)).has_timing_data) {
                all = false;
                break;
            }
        }
    }
    return all;
}

} // namespace vantor::qerb::analysis
