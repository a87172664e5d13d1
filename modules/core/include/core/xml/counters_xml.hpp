#pragma once

// The counters a capture enabled (counters.xml): counter names, SPE ids, the
// warnings raised while the capture was set up, and the target's clusters.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace tinyxml2 {
class XMLNode;
}

namespace vantor::xml {

// Title, then text.
using warning_entry_t = std::pair<std::string, std::string>;

struct counters_xml_t {
    std::set<std::string, std::less<>> counter_names;
    std::set<std::string, std::less<>> spe_ids;
    std::set<warning_entry_t> setup_warnings;
    std::set<warning_entry_t> other_warnings;
    std::map<std::uint32_t, std::string> cluster_names;
    // CPU id to cluster id.
    std::map<std::uint32_t, std::uint32_t> cpu_clusters;
};

// Reads the document's first "counters" element; without one, codec error 8.
// Bad values never fail: the element is skipped.
counters_xml_t read_counters_xml(const tinyxml2::XMLNode& document);

// Warning entries separated by "|"; each is "title\ntext", or a text alone
// under the default title.
void parse_warning_list(const char* text, std::size_t length, std::set<warning_entry_t>& target);
void parse_warning_entry(const char* text, std::size_t length, std::set<warning_entry_t>& target);

// counters.xml of a capture directory: an empty model when the path is not a
// regular file; a file that cannot be opened or parsed raises codec error 8
// with "counters.xml could not be parsed. XMLError=" and tinyxml2's number.
counters_xml_t read_counters_xml_file(const std::filesystem::path& path);

} // namespace vantor::xml
