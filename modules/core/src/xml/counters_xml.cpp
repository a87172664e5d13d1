/*
 * Turns a counters document into sets of counter names, SPE ids and warnings plus the maps from
 * cluster id to name and from CPU to cluster. The file reader loads the document and hands it to
 * the node reader, which visits the children of the root one tag at a time. Warning text is
 * trimmed, split at bars into entries, and each entry is split at its first line feed into title
 * and body. Blank or incomplete items are skipped; a document without the expected root raises a
 * codec exception.
 */
#include "core/xml/counters_xml.hpp"

#include <string_view>

#include <tinyxml2.h>

#include "core/codec_error.hpp"
#include "core/xml/xml_text.hpp"
#include "core/xml/xml_document.hpp"
#include "core/xml/attribute_text.hpp"
#include "core/xml/element_walk.hpp"

namespace vantor::xml {
namespace {

constexpr std::string_view default_warning_title = "Dovek Setup";
constexpr char warning_separator = '|';

// A missing or blank attribute adds nothing, so the target holds no empty names, and a repeated
// value is stored once because the target is a set.
void add_trimmed_attribute(const tinyxml2::XMLElement& element, const char* name,
                           std::set<std::string, std::less<>>& target)
{
    const auto value = trim_blank(attribute_text(element, name));
    if (!value.empty()) {
        target.emplace(value);
    }
}

void read_warnings(const tinyxml2::XMLElement& element, std::set<warning_entry_t>& target)
{
    const auto text = trim_blank(element_text(element));
    if (!text.empty()) {
        parse_warning_list(text.data(), text.size(), target);
    }
}

} // namespace

void parse_warning_entry(const char* text, std::size_t length, std::set<warning_entry_t>& target)
{
    const auto entry = trim_blank(std::string_view(text, length));
    if (entry.empty()) {
        return;
    }
    // Only the first line feed separates title from body, so "A\nB\nC" gives the title "A" and the
    // body "B\nC". An entry of one line is all body and takes the default title.
    const auto line_feed = entry.find('\n');
    if (line_feed == std::string_view::npos) {
        target.emplace(default_warning_title, entry);
        return;
    }
    auto title = trim_blank(entry.substr(0, line_feed));
    const auto body = trim_blank(entry.substr(line_feed + 1));
    if (title.empty()) {
        title = default_warning_title;
    }
    target.emplace(title, body);
}

void parse_warning_list(const char* text, std::size_t length, std::set<warning_entry_t>& target)
{
    std::string_view rest(text, length);
    // For "a||b" the loop passes "a" and then an empty entry, which parse_warning_entry drops, and
    // "b" is left for the call after the loop. A bar cannot be part of a warning, as there is no
    // escape for it.
    for (auto bar = rest.find(warning_separator); bar != std::string_view::npos; bar = rest.find(warning_separator)) {
        parse_warning_entry(rest.data(), bar, target);
        rest.remove_prefix(bar + 1);
    }
    if (!rest.empty()) {
        parse_warning_entry(rest.data(), rest.size(), target);
    }
}

counters_xml_t read_counters_xml(const tinyxml2::XMLNode& document)
{
    const auto* root = document.FirstChildElement("counters");
    if (root == nullptr) {
        throw codec_exception_t(codec_error_t::invalid_counters_xml, "the specified path is invalid");
    }

    counters_xml_t result;
    for_each_child_element(*root, "counter",
                           [&](const auto& child) { add_trimmed_attribute(child, "name", result.counter_names); });
    for_each_child_element(*root, "spe",
                           [&](const auto& child) { add_trimmed_attribute(child, "id", result.spe_ids); });
    for_each_child_element(*root, "setup_warnings",
                           [&](const auto& child) { read_warnings(child, result.setup_warnings); });
    for_each_child_element(*root, "other_warnings",
                           [&](const auto& child) { read_warnings(child, result.other_warnings); });
    for_each_child_element(*root, "cluster", [&](const tinyxml2::XMLElement& child) {
        // The default of -1 makes an absent id fail the range check below, which also keeps
        // negative numbers from being cast to huge unsigned keys. When an id is repeated, the last
        // valid element wins.
        const int id = int_attribute(child, "id", -1);
        const auto name = trim_blank(attribute_text(child, "name"));
        if (id >= 0 && !name.empty()) {
            result.cluster_names.insert_or_assign(static_cast<std::uint32_t>(id), std::string(name));
        }
    });
    for_each_child_element(*root, "cpu", [&](const tinyxml2::XMLElement& child) {
        const int id = int_attribute(child, "id", -1);
        const int cluster = int_attribute(child, "cluster", -1);
        // Both numbers have to be present. The cluster is not looked up in cluster_names, so a CPU
        // may refer to a cluster that has no name.
        if (id >= 0 && cluster >= 0) {
            result.cpu_clusters.insert_or_assign(static_cast<std::uint32_t>(id), static_cast<std::uint32_t>(cluster));
        }
    });
    return result;
}

counters_xml_t read_counters_xml_file(const std::filesystem::path& path)
{
    // An absent document is not an error and gives an empty result, unlike a present one without
    // the counters element.
    if (!is_document_present(path)) {
        return {};
    }
    // Whitespace has to be preserved: collapsing it would turn the line feeds into spaces, and
    // parse_warning_entry could no longer tell a title from its body.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    load_xml_document(document, path, codec_error_t::invalid_counters_xml);
    return read_counters_xml(document);
}

} // namespace vantor::xml
