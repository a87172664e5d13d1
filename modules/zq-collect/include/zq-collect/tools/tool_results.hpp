#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halprof::tools {

struct probe_cluster_t {
    std::int32_t id = 0;
    std::string name;
    bool operator==(const probe_cluster_t&) const = default;
};

struct probe_core_t {
    std::int32_t core_number = 0;
    std::int32_t cluster_id = 0;
    std::string midr;
    std::string name;
    bool operator==(const probe_core_t&) const = default;
};

// What the recorder told of the machine. Status 0 complete, 1 partial
// (something was read, the topology is incomplete), 2 failed.
struct platform_probe_result_t {
    std::int32_t status = 2;
    std::vector<std::string> errors;
    std::string os_type;
    std::string kernel_version;
    std::vector<probe_cluster_t> clusters;
    std::vector<probe_core_t> cores;
    bool operator==(const platform_probe_result_t&) const = default;
};

// Severity 0 info, 1 warning, 2 error.
struct readiness_problem_t {
    std::int32_t severity = 0;
    std::string text;
    bool operator==(const readiness_problem_t&) const = default;
};

// One tool's findings: status 0 OK, 1 warning, 2 error, and its problems in
// the order found. The status never decreases.
struct tool_readiness_t {
    std::string name;
    std::int32_t status = 0;
    std::vector<readiness_problem_t> problems;

    void add_error(std::string text)
    {
        status = 2;
        problems.push_back({2, std::move(text)});
    }

    bool operator==(const tool_readiness_t&) const = default;
};

// What a readiness check found: the overall status (0 ready, 1 warning, 2
// error) and each tool's findings, in the order of the configuration.
struct readiness_result_t {
    std::int32_t status = 0;
    std::vector<tool_readiness_t> tools;
    bool operator==(const readiness_result_t&) const = default;
};

// The first tool in error decides; otherwise any warning does. Statuses
// other than 0, 1 and 2 are ignored.
inline std::int32_t overall_readiness_status(const std::vector<tool_readiness_t>& tools)
{
    std::int32_t status = 0;
    for (const tool_readiness_t& tool : tools) {
        if (tool.status == 2) {
            return 2;
        }
        if (tool.status == 1) {
            status = 1;
        }
    }
    return status;
}

inline constexpr const char* corrupt_reply_text =
    "Error while communicating with the profiler: the response message was corrupt.";

// What a readiness reply that cannot be used amounts to.
inline tool_readiness_t corrupt_reply_readiness()
{
    return {"perf", 2, {{2, corrupt_reply_text}}};
}

} // namespace halprof::tools
