/*
 * Checks how the recorder's outcome (launch error, exit code and JSON text) becomes a probe result
 * or a tool readiness, and how a probe result becomes a response packet. Two helpers call the
 * readers with a counting handler and hand back the value it received, so table rows can compare
 * whole results. Failures are expected inside those values, as a status and texts, with whatever
 * was read before the failure kept in some probe cases. The last test takes hand-made probe
 * results on to the protobuf answer.
 */
#include "zq-collect/tools/report_readers.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "protos/protocol.pb.h"

namespace halprof::tools {
namespace {

using boost::system::error_code;

// The full path appears in the expected "Executable file missing" texts, so changing it means
// changing those rows too.
const std::string recorder = "/t/bin/zq-record";
const error_code success;
// ENOENT gets a text of its own that names the file, while other launch errors are reported with
// the error's message. The two codes also come from different Boost categories.
const error_code missing(ENOENT, boost::system::generic_category());
const error_code denied(EACCES, boost::system::system_category());

// Runs the reader with a handler that must be called exactly once.
platform_probe_result_t probe(const error_code& error, std::int32_t exit_code, std::string_view text)
{
    // The handler captures these locals by reference and the count is checked right after the
    // call, so the reader has to call it before returning.
    int calls = 0;
    platform_probe_result_t result;
    parse_probe_report(error, exit_code, text, recorder, [&](error_code code, platform_probe_result_t value) {
        ++calls;
        // Even failed probes reach the handler with an empty code; the failure is told by the
        // status and errors in the value.
        EXPECT_EQ(code, error_code());
        result = std::move(value);
    });
    EXPECT_EQ(calls, 1) << text;
    return result;
}

// Like probe(), but the reader also takes a readiness prepared beforehand and adds its findings to
// it, and the handler receives no error code.
tool_readiness_t readiness(tool_readiness_t prepared, const error_code& error, std::int32_t exit_code,
                           std::string_view text)
{
    int calls = 0;
    tool_readiness_t result;
    parse_readiness_report(error, exit_code, text, recorder, std::move(prepared), [&](tool_readiness_t value) {
        ++calls;
        result = std::move(value);
    });
    EXPECT_EQ(calls, 1) << text;
    return result;
}

// Cores are nested by cluster here but come out as one flat list, each with its cluster's id: core
// 2 under cluster 1 becomes {2, 1, "0x410fd0b0", "A76"}.
constexpr const char* good_report = R"({"os_type":"linux","kernel_version":"6.1",
    "cpu_topology":{"clusters":[{"id":0,"name":"little","cores":[{"id":0,"midr":"0x410fd050","name":"A55"},
                                                                 {"id":1,"midr":"0x410fd050","name":"A55"}]},
                                {"id":1,"name":"big","cores":[{"id":2,"midr":"0x410fd0b0","name":"A76"}]}]}})";

TEST(parse_probe_report, table)
{
    using clusters_t = std::vector<probe_cluster_t>;
    using cores_t = std::vector<probe_core_t>;
    using errors_t = std::vector<std::string>;
    struct case_t {
        std::string name;
        error_code error;
        // The error is considered before the exit code: rows with a launch error also carry -1 but
        // expect only the error's text. Without an error, -1 is reported as a code.
        std::int32_t exit_code;
        // Read only when there is no error and the code is 0. With code 3, even good_report must
        // yield no OS, clusters or cores.
        std::string text;
        // Fields run status, errors, OS type, kernel version, clusters, cores. Those a row leaves
        // out are empty, so {2, errors} also demands that nothing else was filled in.
        platform_probe_result_t expected;
    };
    // These texts come from the JSON library word for word, so a library release that rewords its
    // exceptions would fail these rows.
    const std::string type_error_prefix = "[json.exception.type_error.302] type must be string, but is ";
    // Status 0 is complete, 1 partial and 2 failed. A cluster is stored before its cores are read:
    // when cluster "b" lacks cores, the result is partial, with both clusters and the one core of
    // "a". A core lacking midr is partial too, but one lacking only its name makes the library
    // throw, which gives status 2 while "linux" and the cluster stay in the result. Without a
    // topology, the status is 1 if an OS type was read and 2 for an empty object.
    const case_t cases[] = {
        {"complete",
         success,
         0,
         good_report,
         {0,
          {},
          "linux",
          "6.1",
          clusters_t{{0, "little"}, {1, "big"}},
          cores_t{{0, 0, "0x410fd050", "A55"}, {1, 0, "0x410fd050", "A55"}, {2, 1, "0x410fd0b0", "A76"}}}},
        {"missing recorder", missing, -1, "", {2, errors_t{"Executable file missing: /t/bin/zq-record"}}},
        {"other launch error", denied, -1, "", {2, errors_t{"Probe responded with error: Permission denied"}}},
        {"exit code, report not read", success, 3, good_report, {2, errors_t{"Probe responded with code: 3"}}},
        {"negative exit code", success, -1, "", {2, errors_t{"Probe responded with code: -1"}}},
        {"empty", success, 0, "", {2, errors_t{"JSON from zq-record returned empty"}}},
        {"root is an array", success, 0, "[]", {2, errors_t{"Could not find CPU topology"}}},
        {"root is an empty object", success, 0, "{}", {2, errors_t{"Could not find CPU topology"}}},
        {"no topology", success, 0, R"({"os_type":"linux"})", {1, errors_t{"Could not find CPU topology"}, "linux"}},
        {"no clusters", success, 0, R"({"cpu_topology":{}})", {2, errors_t{"Clusters could not be found"}}},
        {"topology not an object", success, 0, R"({"cpu_topology":[]})", {2, errors_t{"Clusters could not be found"}}},
        {"clusters not an array",
         success,
         0,
         R"({"cpu_topology":{"clusters":{}}})",
         {2, errors_t{"Could not parse device clusters"}}},
        {"empty clusters",
         success,
         0,
         R"({"os_type":"linux","kernel_version":"6.1","cpu_topology":{"clusters":[]}})",
         {0, {}, "linux", "6.1"}},
        {"cluster without name",
         success,
         0,
         R"({"cpu_topology":{"clusters":[{"id":0}]}})",
         {2, errors_t{"Cluster does not contain id or name"}}},
        {"cluster not an object",
         success,
         0,
         R"({"cpu_topology":{"clusters":[7]}})",
         {2, errors_t{"Cluster does not contain id or name"}}},
        {"second cluster without cores",
         success,
         0,
         R"({"cpu_topology":{"clusters":[{"id":0,"name":"a","cores":[{"id":0,"midr":"m","name":"c"}]},
                                         {"id":1,"name":"b"}]}})",
         {1, errors_t{"Could not find cores tag in JSON"}, "", "", clusters_t{{0, "a"}, {1, "b"}},
          cores_t{{0, 0, "m", "c"}}}},
        {"core without midr",
         success,
         0,
         R"({"cpu_topology":{"clusters":[{"id":0,"name":"a","cores":[{"id":0}]}]}})",
         {1, errors_t{"Core does not contain id or midr"}, "", "", clusters_t{{0, "a"}}}},
        // Numbers convert as the JSON library converts them.
        {"number conversions",
         success,
         0,
         R"({"cpu_topology":{"clusters":[{"id":-1,"name":"a","cores":[{"id":2.9,"midr":"m","name":"x"},
                                                                   {"id":true,"midr":"m","name":"y"},
                                                                   {"id":4294967298,"midr":"m","name":"z"},
                                                                   {"id":-2.9,"midr":"m","name":"w"},
                                                                   {"id":1e300,"midr":"m","name":"v"}]}]}})",
         {0,
          {},
          "",
          "",
          clusters_t{{-1, "a"}},
          cores_t{{2, -1, "m", "x"}, {1, -1, "m", "y"}, {2, -1, "m", "z"}, {-2, -1, "m", "w"}, {0, -1, "m", "v"}}}},
        // "cores" iterates as the library iterates: an object's values, nothing
        // for null, any other value as itself.
        {"cores as an object",
         success,
         0,
         R"({"cpu_topology":{"clusters":[{"id":0,"name":"a","cores":{"k":{"id":5,"midr":"m","name":"c"}}}]}})",
         {0, {}, "", "", clusters_t{{0, "a"}}, cores_t{{5, 0, "m", "c"}}}},
        {"cores null",
         success,
         0,
         R"({"cpu_topology":{"clusters":[{"id":0,"name":"a","cores":null}]}})",
         {0, {}, "", "", clusters_t{{0, "a"}}}},
        {"cores a number",
         success,
         0,
         R"({"cpu_topology":{"clusters":[{"id":0,"name":"a","cores":3}]}})",
         {1, errors_t{"Core does not contain id or midr"}, "", "", clusters_t{{0, "a"}}}},
        // Malformed or wrongly typed reports fail with the library's text.
        {"not JSON",
         success,
         0,
         "{\"os_type\":",
         {2, errors_t{"[json.exception.parse_error.101] parse error at line 1, column 12: syntax error while parsing "
                      "value - unexpected end of input; expected '[', '{', or a literal"}}},
        {"os_type a number", success, 0, R"({"os_type":1})", {2, errors_t{type_error_prefix + "number"}}},
        {"cluster name a number",
         success,
         0,
         R"({"cpu_topology":{"clusters":[{"id":0,"name":1}]}})",
         {2, errors_t{type_error_prefix + "number"}}},
        {"cluster id a string",
         success,
         0,
         R"({"cpu_topology":{"clusters":[{"id":"0","name":"a"}]}})",
         {2, errors_t{"[json.exception.type_error.302] type must be number, but is string"}}},
        {"core without name",
         success,
         0,
         R"({"os_type":"linux","cpu_topology":{"clusters":[{"id":0,"name":"a","cores":[{"id":0,"midr":"m"}]}]}})",
         {2, errors_t{"[json.exception.out_of_range.403] key 'name' not found"}, "linux", "", clusters_t{{0, "a"}}}},
    };
    for (const auto& c : cases) {
        // In the number conversions row, fractions are cut toward zero (2.9 gives 2, -2.9 gives
        // -2), true gives 1, and 4294967298, which is 2^32 + 2, wraps to 2.
        EXPECT_EQ(probe(c.error, c.exit_code, c.text), c.expected) << c.name;
    }
}

TEST(parse_readiness_report, table)
{
    const tool_readiness_t fresh{"perf", 0, {}};
    // Stands for a problem found before the recorder replied, to show which replies keep it and
    // which replace it.
    const tool_readiness_t analyser_missing{"perf", 2, {{2, "Executable file missing: /t/bin/zq-analyze"}}};
    // Used where a single advice item is corrupt and the rest is still read, unlike
    // corrupt_reply_readiness(), which stands for the whole reply.
    const readiness_problem_t corrupt{2, corrupt_reply_text};
    struct case_t {
        std::string name;
        tool_readiness_t prepared;
        error_code error;
        std::int32_t exit_code;
        std::string text;
        tool_readiness_t expected;
    };
    // The status is the highest severity seen: info 0, warning 1, error or an unknown word 2.
    // Starting from analyser_missing at 2, a warning adds {1, "w"} after the earlier problem and
    // the status stays 2. An item without severity adds one corrupt entry and reading goes on to
    // "i", but an item that is a number, a message that is a number, or an advice object replaces
    // the whole result, so the earlier problem is dropped as well.
    const case_t cases[] = {
        {"missing recorder", fresh, missing, -1, "", {"perf", 2, {{2, "Executable file missing: /t/bin/zq-record"}}}},
        {"other launch error",
         fresh,
         denied,
         -1,
         "",
         {"perf", 2, {{2, "Tool responded with error: Permission denied"}}}},
        {"exit code", fresh, success, 4, "{}", {"perf", 2, {{2, "Tool exited with code 4"}}}},
        {"no reply", fresh, success, 0, "", {"perf", 2, {{2, "The tool did not respond."}}}},
        {"empty object", fresh, success, 0, "{}", fresh},
        {"no advice", analyser_missing, success, 0, R"({"os_type":"linux"})", analyser_missing},
        // A reply that is not an object is corrupt, not "ready".
        {"array reply", fresh, success, 0, "[]", corrupt_reply_readiness()},
        {"number reply", fresh, success, 0, "3", corrupt_reply_readiness()},
        {"warning", fresh, success, 0, R"({"advice":[{"severity":"warning","message":"w"}]})", {"perf", 1, {{1, "w"}}}},
        {"warning after an error",
         analyser_missing,
         success,
         0,
         R"({"advice":[{"severity":"warning","message":"w"}]})",
         {"perf", 2, {analyser_missing.problems[0], {1, "w"}}}},
        {"info leaves the status",
         fresh,
         success,
         0,
         R"({"advice":[{"severity":"info","message":"i"}]})",
         {"perf", 0, {{0, "i"}}}},
        {"unknown severity is an error",
         fresh,
         success,
         0,
         R"({"advice":[{"severity":"fatal","message":"f"}]})",
         {"perf", 2, {{2, "f"}}}},
        {"status never decreases",
         fresh,
         success,
         0,
         R"({"advice":[{"severity":"error","message":"e"},{"severity":"warning","message":"w"}]})",
         {"perf", 2, {{2, "e"}, {1, "w"}}}},
        {"advice an object", analyser_missing, success, 0, R"({"advice":{}})", corrupt_reply_readiness()},
        {"item without severity, then info",
         fresh,
         success,
         0,
         R"({"advice":[{"message":"x"},{"severity":"info","message":"i"}]})",
         {"perf", 2, {corrupt, {0, "i"}}}},
        {"message a number", fresh, success, 0, R"({"advice":[{"severity":"info","message":1}]})",
         corrupt_reply_readiness()},
        {"item a number, then info", fresh, success, 0, R"({"advice":[3,{"severity":"info","message":"i"}]})",
         corrupt_reply_readiness()},
        {"not JSON", analyser_missing, success, 0, "{\"advice\":[", corrupt_reply_readiness()},
    };
    for (const auto& c : cases) {
        // The helper takes prepared by value, so each call works on a copy and rows can share
        // fresh and analyser_missing.
        EXPECT_EQ(readiness(c.prepared, c.error, c.exit_code, c.text), c.expected) << c.name;
    }
}

TEST(make_platform_probe_response, from_results)
{
    namespace messages = protocol::messages;
    // The id -1 is signed here but unsigned in the packet, so it has to arrive as 2^32 - 1 =
    // 4294967295, the same in the cluster and in the core that refers to it.
    platform_probe_result_t result{0, {}, "linux", "6.1", {{-1, "big"}}, {{2, -1, "0x1", "A76"}}};
    messages::ResponsePacket packet = make_platform_probe_response(error_code(), result);
    // The builder leaves the sequence number unset.
    EXPECT_FALSE(packet.has_sequence());
    ASSERT_EQ(packet.response_case(), messages::ResponsePacket::kPlatformProbe);
    const auto& response = packet.platform_probe();
    EXPECT_EQ(response.status(), messages::PLATFORM_PROBE_STATUS_SUCCESS);
    EXPECT_EQ(response.os_info().family(), messages::OS_FAMILY_LINUX);
    EXPECT_EQ(response.os_info().version_string(), "6.1");
    EXPECT_FALSE(response.os_info().has_description());
    ASSERT_EQ(response.clusters_size(), 1);
    EXPECT_EQ(response.clusters(0).id(), 4294967295u);
    ASSERT_EQ(response.cpus_size(), 1);
    EXPECT_EQ(response.cpus(0).core_number(), 2u);
    EXPECT_EQ(response.cpus(0).cluster_id(), 4294967295u);
    EXPECT_EQ(response.cpus(0).midr(), "0x1");
    ASSERT_EQ(response.tools_size(), 1);
    EXPECT_EQ(response.tools(0).name(), "perf");

    struct case_t {
        // Values outside 0 to 2, such as 9, map to UNKNOWN.
        std::int32_t status;
        // Matching is case-sensitive: "Linux" gives the unknown family, while "linux" is
        // recognised.
        std::string os_type;
        // An error overrides the status and adds its text after the existing ones: status 0 with
        // EINPROGRESS becomes FAILED, with "e" still first.
        error_code error;
        messages::PlatformProbeStatus expected_status;
        messages::OsFamily expected_family;
        std::vector<std::string> expected_errors;
    };
    const case_t cases[] = {
        {1, "macos", {}, messages::PLATFORM_PROBE_STATUS_PARTIAL, messages::OS_FAMILY_MACOS, {"e"}},
        {2, "windows", {}, messages::PLATFORM_PROBE_STATUS_FAILED, messages::OS_FAMILY_WINDOWS, {"e"}},
        {9, "Linux", {}, messages::PLATFORM_PROBE_STATUS_UNKNOWN, messages::OS_FAMILY_UNKNOWN, {"e"}},
        {0,
         "linux",
         error_code(EINPROGRESS, boost::system::generic_category()),
         messages::PLATFORM_PROBE_STATUS_FAILED,
         messages::OS_FAMILY_LINUX,
         {"e", "Probe responded with error: Operation now in progress"}},
    };
    for (const auto& c : cases) {
        // The answer is a copy on purpose: platform_probe() returns a reference into a temporary
        // packet that is gone after this statement. The kernel version is left empty here, and an
        // empty one must stay unset in the packet.
        const auto answer = make_platform_probe_response(c.error, {c.status, {"e"}, c.os_type}).platform_probe();
        EXPECT_EQ(answer.status(), c.expected_status) << c.status;
        EXPECT_EQ(answer.os_info().family(), c.expected_family) << c.os_type;
        EXPECT_FALSE(answer.os_info().has_version_string());
        EXPECT_EQ(std::vector<std::string>(answer.error_messages().begin(), answer.error_messages().end()),
                  c.expected_errors);
        // The tool entry is present even when the probe failed.
        EXPECT_EQ(answer.tools_size(), 1);
    }
}

} // namespace
} // namespace halprof::tools
