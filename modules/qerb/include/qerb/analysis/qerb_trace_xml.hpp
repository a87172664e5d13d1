#pragma once

// qerb-trace.xml: the clusters and cores of a traced system, the trace files
// recorded on each core, the optional PID/TID mapping file and whether Linux
// system calls are to be collected.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantor::qerb::analysis {

inline constexpr std::uint32_t no_relative_id = 0xFFFFFFFF;

struct qerb_core_t {
    std::int32_t cluster_id = 0;
    std::string name;
    std::uint32_t cpuid = 0;
    std::uint32_t relativeid = no_relative_id;

    friend bool operator==(const qerb_core_t&, const qerb_core_t&) = default;
};

struct qerb_trace_xml_t {
    std::string name;
    std::uint64_t created_on = 0;
    // Every core has an entry, possibly empty; paths are absolute.
    std::map<std::uint32_t, std::vector<std::filesystem::path>> data_files;
    std::map<std::uint32_t, std::string> clusters;
    std::map<std::uint32_t, qerb_core_t> cores;
    std::optional<std::filesystem::path> pid_tid_mapping_file;
    bool collect_linux_syscalls = false;
};

// Reads and checks the description; relative paths are taken from the
// document's directory. Throws qerb_exception_t.
qerb_trace_xml_t read_qerb_trace_xml(const std::filesystem::path& path);

} // namespace vantor::qerb::analysis
