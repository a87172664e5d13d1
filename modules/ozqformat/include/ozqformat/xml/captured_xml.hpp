#pragma once

// captured.xml, the capture daemon's description of an ozq capture: its
// protocol and version, the target, the GPUs, the captured counters and the
// SPE sources. The library only reads it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/xml/counter_attributes.hpp"

namespace tinyxml2 {
class XMLDocument;
}

namespace vantor::ozqformat::xml {

enum class capture_protocol_type_t : std::int32_t {
    other = 0,
    perf = 1,
};

enum class backtrace_processing_t : std::int32_t {
    none = 0,
    perf = 1,
    unspecified = 2,
};

// What the version gates read of a capture.
struct captured_protocol_t {
    capture_protocol_type_t type = capture_protocol_type_t::other;
    // The protocol number's 32-bit pattern; the daemon writes development
    // protocols as negative numbers.
    std::uint32_t protocol = 0;
    std::int32_t product = 0;
    // Empty for the main product line.
    std::string product_tag;
};

struct capture_target_t {
    std::string name;
    std::string os;
    std::string os_version;
    std::uint32_t sample_rate = 0;
    std::uint32_t cores = 0;
    std::uint32_t gpu_cores = 0;
    bool supports_live = false;
    bool local_capture = false;
    bool off_cpu_profiling = false;
};

struct captured_xml_t {
    capture_target_t target;
    std::string error;
    std::set<std::uint32_t> gpus;
    std::vector<capture_counter_attributes_t> counters;
    // SPE source id to its key.
    std::map<std::string, std::uint32_t, std::less<>> spe;
    std::uint64_t created = 0;
    std::int64_t live_energy_delta = 0;
    backtrace_processing_t backtrace_processing = backtrace_processing_t::unspecified;
    captured_protocol_t protocol;
    std::int32_t vantor_version = 0;
};

// The model of a parsed captured.xml. Throws codec_exception_t code 6 with
// "the specified path is invalid" when the document has no top-level
// `captured` element and "the version is invalid" when its `version` is not
// 1; a malformed counter element raises its own code 7. Numbers that do not
// read keep their defaults.
captured_xml_t parse_captured_xml(const tinyxml2::XMLDocument& document);

// Reads and parses the file at path. A file that cannot be opened (error 4)
// or parsed throws codec_exception_t code 6 with "captured.xml could not be
// parsed. XMLError=" and the XML library's error number.
captured_xml_t load_captured_xml(const std::filesystem::path& path);

} // namespace vantor::ozqformat::xml
