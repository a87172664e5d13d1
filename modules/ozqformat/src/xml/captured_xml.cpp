/*
 * Turns a capture's XML description into a captured_xml_t. load_captured_xml reads the file and
 * passes the document to parse_captured_xml, which checks the root element and its version before
 * reading anything else, then fills the protocol, the general fields, the GPUs, the target and the
 * counters. Missing optional attributes fall back to defaults instead of failing. A file that does
 * not load, a missing root and a wrong version all surface as codec_exception_t with
 * invalid_captured_xml, so callers have one error code to handle.
 */
#include "ozqformat/xml/captured_xml.hpp"

#include <sstream>
#include <string>

#include <boost/algorithm/string/predicate.hpp>
#include <tinyxml2.h>

#include "core/codec_error.hpp"
#include "core/xml/attribute_text.hpp"
#include "core/xml/counter_attribute_reader.hpp"
#include "core/xml/element_walk.hpp"
#include "core/xml/print_xml_error.hpp"
#include "core/xml/xml_document.hpp"
#include "core/xml/xml_text.hpp"

namespace vantor::ozqformat::xml {
namespace {

using vantor::xml::attribute_text;
using vantor::xml::for_each_child_element;
using vantor::xml::get_bool_attribute;
using vantor::xml::number_attribute;

constexpr std::uint32_t supported_document_version = 1;
// The main product line's tag, stored as no tag.
constexpr std::string_view main_product_tag = "main";

[[noreturn]] void fail(const char* message)
{
    throw codec_exception_t(codec_error_t::invalid_captured_xml, message);
}

capture_target_t read_target(const tinyxml2::XMLElement& element)
{
    capture_target_t target;
    target.name = attribute_text(element, "name");
    target.os = attribute_text(element, "os");
    target.os_version = attribute_text(element, "os_version");
    target.sample_rate = number_attribute<std::uint32_t>(element, "sample_rate", 0);
    target.cores = number_attribute<std::uint32_t>(element, "cores", 0);
    target.gpu_cores = number_attribute<std::uint32_t>(element, "gpu_cores", 0);
    target.supports_live = get_bool_attribute(element, "supports_live", false);
    target.local_capture = get_bool_attribute(element, "local_capture", false);
    target.off_cpu_profiling = get_bool_attribute(element, "off_cpu_profiling", false);
    return target;
}

// Ignores case, so "PERF" reads as perf. Absent or unknown text is not an error and becomes
// unspecified.
backtrace_processing_t read_backtrace_processing(std::string_view text)
{
    if (boost::algorithm::iequals(text, "none")) {
        return backtrace_processing_t::none;
    }
    if (boost::algorithm::iequals(text, "perf")) {
        return backtrace_processing_t::perf;
    }
    return backtrace_processing_t::unspecified;
}

} // namespace

captured_xml_t parse_captured_xml(const tinyxml2::XMLDocument& document)
{
    const tinyxml2::XMLElement* root = document.FirstChildElement("captured");
    if (root == nullptr) {
        fail("the specified path is invalid");
    }
    // The default of 0 makes a missing version fail in the same way as a wrong one.
    if (number_attribute<std::uint32_t>(*root, "version", 0) != supported_document_version) {
        fail("the version is invalid");
    }

    captured_xml_t result;
    captured_protocol_t& protocol = result.protocol;
    protocol.type = boost::algorithm::iequals(attribute_text(*root, "type"), "perf") ? capture_protocol_type_t::perf
                                                                                     : capture_protocol_type_t::other;
    // Read as signed because product falls back to this number. A protocol of -1 is stored as
    // 4294967295 in the unsigned field, while a missing product takes -1.
    const std::int32_t protocol_number = number_attribute<std::int32_t>(*root, "protocol", 0);
    protocol.protocol = static_cast<std::uint32_t>(protocol_number);
    protocol.product = number_attribute<std::int32_t>(*root, "product", protocol_number);
    // Blanks are trimmed before the comparison, so " main " also leaves the tag unset. The
    // comparison is case-sensitive, unlike the one for type.
    const std::string_view product_tag = vantor::xml::trim_blank(attribute_text(*root, "product_tag"));
    if (product_tag != main_product_tag) {
        protocol.product_tag = product_tag;
    }

    result.error = attribute_text(*root, "error");
    result.created = number_attribute<std::uint64_t>(*root, "created", 0);
    result.live_energy_delta = number_attribute<std::int64_t>(*root, "live_energy_delta", 0);
    result.backtrace_processing = read_backtrace_processing(attribute_text(*root, "backtrace_processing"));
    result.vantor_version = number_attribute<std::int32_t>(*root, "vantor_version", 0);

    for_each_child_element(*root, "gpus", [&](const tinyxml2::XMLElement& gpus) {
        for_each_child_element(gpus, "gpu", [&](const tinyxml2::XMLElement& gpu) {
            // A gpu element without an id is recorded as id 0, not skipped.
            result.gpus.insert(number_attribute<std::uint32_t>(gpu, "id", 0));
        });
    });
    // The last target wins whole: its missing attributes take their defaults.
    for_each_child_element(*root, "target",
                           [&](const tinyxml2::XMLElement& target) { result.target = read_target(target); });
    // Counter records are large: one allocation for all of them.
    std::size_t counter_count = 0;
    // This first pass must visit the same elements as the one that fills the vector, or the
    // reserved size no longer matches. Counters are totalled over all "counters" elements, not
    // just the first.
    for_each_child_element(*root, "counters", [&](const tinyxml2::XMLElement& counters) {
        for_each_child_element(counters, "counter", [&](const tinyxml2::XMLElement&) { ++counter_count; });
    });
    result.counters.reserve(counter_count);
    for_each_child_element(*root, "counters", [&](const tinyxml2::XMLElement& counters) {
        for_each_child_element(counters, "counter", [&](const tinyxml2::XMLElement& counter) {
            result.counters.push_back(vantor::xml::parse_energy_attributes(counter));
        });
        for_each_child_element(counters, "spe", [&](const tinyxml2::XMLElement& spe) {
            // The spe entries sit beside the counters in the same parent element. When an id
            // repeats, the later key replaces the earlier one; a missing key is stored as 0.
            result.spe.insert_or_assign(std::string(attribute_text(spe, "id")),
                                        number_attribute<std::uint32_t>(spe, "key", 0));
        });
    });
    return result;
}

captured_xml_t load_captured_xml(const std::filesystem::path& path)
{
    tinyxml2::XMLDocument document(/*processEntities=*/true, tinyxml2::PRESERVE_WHITESPACE);
    const int result = vantor::xml::try_load_xml_document(document, path);
    // Loading errors are reported here with the XML error in the message; errors of content are
    // thrown by parse_captured_xml.
    if (result != tinyxml2::XML_SUCCESS) {
        std::ostringstream message;
        message << "captured.xml could not be parsed. XMLError=";
        vantor::xml::print_xml_error(message, result);
        throw codec_exception_t(codec_error_t::invalid_captured_xml, message.str());
    }
    // The document is destroyed on return, so text kept in the result must be owned by it and not
    // be a view into the document's attributes.
    return parse_captured_xml(document);
}

} // namespace vantor::ozqformat::xml
