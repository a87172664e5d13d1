/*
 * Classifies a capture directory by probing for marker files in a fixed order: captured.xml, then
 * qerb-trace.xml, then hoskel.raw. A captured.xml whose type or protocol version is not accepted
 * does not end the search, so the later markers still get their turn. For the qerb trace the
 * file's presence is enough, while hoskel.raw must also hold a recognised header.
 */
#include "captures/capture_type.hpp"

#include <filesystem>
#include <ostream>
#include <system_error>

#include "core/assertion_failure.hpp"
#include "core/mapped_file.hpp"
#include "hoskel/codec/find_header_magic.hpp"
#include "ozqformat/capture/capture_version_code.hpp"
#include "ozqformat/xml/captured_xml.hpp"

namespace vantor::captures {
namespace {

// A failed lookup, such as a missing file, gives false instead of throwing. Symbolic links are
// followed.
bool names_regular_file(const std::filesystem::path& path)
{
    std::error_code ignored;
    return std::filesystem::is_regular_file(path, ignored);
}

// A file that cannot be parsed throws out of here rather than counting as unsupported, so no later
// marker is tried.
bool is_supported_ozq_capture(const std::filesystem::path& captured_xml)
{
    const ozqformat::xml::captured_xml_t captured = ozqformat::xml::load_captured_xml(captured_xml);
    switch (captured.protocol.type) {
    case ozqformat::xml::capture_protocol_type_t::other:
        return false;
    case ozqformat::xml::capture_protocol_type_t::perf:
        return ozqformat::check_protocol_version(captured.protocol.protocol);
    }
    VANTOR_FAIL("Unexpected capture_protocol_type_t");
}

} // namespace

std::ostream& operator<<(std::ostream& out, capture_type_t type)
{
    switch (type) {
    case capture_type_t::unknown:
        return out << "unknown";
    case capture_type_t::ozq_capture:
        return out << "ozq_capture";
    case capture_type_t::hoskel_capture:
        return out << "hoskel_capture";
    case capture_type_t::qerb_trace:
        return out << "qerb_trace";
    }
    // Reached only by a value outside the enumerators, which prints as its number, e.g.
    // capture_type_t(9).
    return out << "capture_type_t(" << static_cast<std::int32_t>(type) << ")";
}

capture_type_t determine_capture_type(const analysis::capture_directory_t& capture_directory)
{
    const std::filesystem::path& root = capture_directory.root;
    std::error_code ignored;
    if (!std::filesystem::is_directory(root, ignored)) {
        return capture_type_t::unknown;
    }
    if (const auto captured_xml = root / "captured.xml";
        names_regular_file(captured_xml) && is_supported_ozq_capture(captured_xml)) {
        return capture_type_t::ozq_capture;
    }
    if (names_regular_file(root / "qerb-trace.xml")) {
        return capture_type_t::qerb_trace;
    }
    if (const auto raw = root / "hoskel.raw"; names_regular_file(raw)) {
        const mapped_file_t file(raw);
        return hoskel::codec::find_header_magic(file.span()).found ? capture_type_t::hoskel_capture
                                                                   : capture_type_t::unknown;
    }
    return capture_type_t::unknown;
}

} // namespace vantor::captures
