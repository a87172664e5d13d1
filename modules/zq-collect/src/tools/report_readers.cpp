/*
 * Turns the output of a finished recorder run into structured results, and a probe result into a
 * protocol message. The two parse functions share one scheme: a launch error is judged first, then
 * the exit code, then empty text, and only then is the text parsed as JSON. Whatever goes wrong is
 * recorded in the result handed to the callback. Probe data is gathered piece by piece, so a
 * reader that stops early keeps what it had. The response builder works from such a result and
 * maps its numeric status to the protocol's enum.
 */
#include "zq-collect/tools/report_readers.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "protos/protocol.pb.h"

namespace halprof::tools {
namespace {

using boost::system::error_code;
using nlohmann::json;

// Boost's equality compares the category as well as the value, so an ENOENT carried in another
// category does not match and is reported through its message text instead.
bool is_missing_executable(const error_code& error)
{
    return error == error_code(ENOENT, boost::system::generic_category());
}

// As the JSON library converts a number to a 32-bit integer: integers keep
// their low 32 bits, floating values are truncated toward zero, booleans give
// 0 and 1; any other type throws the library's type error. Floating values
// beyond 64 bits, which the library would convert with undefined behaviour,
// give 0.
std::int32_t to_int32(const json& value)
{
    if (value.is_number_unsigned()) {
        // Going through the unsigned 32-bit type keeps the low bits: 4294967295 becomes -1 and
        // 4294967297 becomes 1.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    }
    if (value.is_number_integer()) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.get<std::int64_t>()));
    }
    if (value.is_number_float()) {
        constexpr double two_to_63 = 9223372036854775808.0;
        const double truncated = std::trunc(value.get<double>());
        // Written as a negated range test so that NaN, which fails both comparisons, also ends
        // here. The upper bound is exclusive because 2^63 itself does not fit a signed 64-bit
        // integer, while -2^63 does.
        if (!(truncated >= -two_to_63 && truncated < two_to_63)) {
            return 0;
        }
        // Two steps, truncation to 64 bits and then the low 32 bits: -3.7 gives -3, and 1e10 gives
        // 1410065408.
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(truncated)));
    }
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    return value.get<std::int32_t>();
}

// Steps of the probe reader; each returns false where the reader stops.
bool read_clusters(const json& root, platform_probe_result_t& result)
{
    if (!root.contains("cpu_topology")) {
        result.errors.emplace_back("Could not find CPU topology");
        return false;
    }
    const json& topology = root.at("cpu_topology");
    if (!topology.is_object() || !topology.contains("clusters")) {
        result.errors.emplace_back("Clusters could not be found");
        return false;
    }
    const json& clusters = topology.at("clusters");
    if (!clusters.is_array()) {
        result.errors.emplace_back("Could not parse device clusters");
        return false;
    }
    for (const json& cluster : clusters) {
        if (!cluster.is_object() || !cluster.contains("id") || !cluster.contains("name")) {
            result.errors.emplace_back("Cluster does not contain id or name");
            return false;
        }
        // The cluster is stored before its cores are looked at, so one without a "cores" key still
        // appears in the result, with status 1.
        result.clusters.push_back({to_int32(cluster.at("id")), cluster.at("name").get<std::string>()});
        result.status = 1;
        if (!cluster.contains("cores")) {
            result.errors.emplace_back("Could not find cores tag in JSON");
            return false;
        }
        // Iteration gives an array's elements, an object's values, nothing for
        // null and any other value itself.
        for (const json& core : cluster.at("cores")) {
            if (!core.is_object() || !core.contains("id") || !core.contains("midr")) {
                result.errors.emplace_back("Core does not contain id or midr");
                return false;
            }
            // Each core carries the id of its enclosing cluster, since clusters and cores end up
            // in two flat lists.
            result.cores.push_back({to_int32(core.at("id")), to_int32(cluster.at("id")),
                                    core.at("midr").get<std::string>(), core.at("name").get<std::string>()});
            result.status = 1;
        }
    }
    return true;
}

// Status 1 is set as soon as any piece has been read, and 0 only at the very end. A stop in
// between therefore leaves 1 if something was gathered, or the initial status if nothing was.
void read_probe_json(std::string_view text, platform_probe_result_t& result)
{
    const json root = json::parse(text);
    if (!root.is_object()) {
        result.errors.emplace_back("Could not find CPU topology");
        return;
    }
    if (root.contains("os_type")) {
        result.os_type = root.at("os_type").get<std::string>();
        result.status = 1;
    }
    if (root.contains("kernel_version")) {
        result.kernel_version = root.at("kernel_version").get<std::string>();
        result.status = 1;
    }
    if (read_clusters(root, result)) {
        result.status = 0;
    }
}

// The order of the checks matters: after a launch error neither the exit code nor the text is
// consulted. These early returns add one message and leave the status at its initial value.
platform_probe_result_t read_probe_report(const error_code& error, std::int32_t exit_code, std::string_view text,
                                          const std::string& recorder_path)
{
    platform_probe_result_t result;
    if (error) {
        result.errors.push_back(is_missing_executable(error) ? "Executable file missing: " + recorder_path
                                                             : "Probe responded with error: " + error.message());
        return result;
    }
    if (exit_code != 0) {
        result.errors.push_back("Probe responded with code: " + std::to_string(exit_code));
        return result;
    }
    if (text.empty()) {
        result.errors.emplace_back("JSON from zq-record returned empty");
        return result;
    }
    // Malformed text, a missing key fetched with at() and a value of the wrong type all throw from
    // the JSON library. Status 2 then replaces any 1 set on the way, but the fields already read
    // stay in the result.
    try {
        read_probe_json(text, result);
    } catch (const json::exception& failure) {
        result.status = 2;
        result.errors.emplace_back(failure.what());
    }
    return result;
}

// The levels share their scale with the readiness status: read_advice raises a status of 0 to 1 on
// a level 1 item.
std::int32_t advice_severity(const std::string& severity)
{
    if (severity == "warning") {
        return 1;
    }
    if (severity == "info") {
        return 0;
    }
    return 2; // "error" and anything unknown
}

// Adds the reply's advice to what the entry already holds. A reply without the key leaves the
// entry untouched, while a key holding anything but an array, null included, replaces the entry as
// corrupt.
void read_advice(const json& reply, tool_readiness_t& entry)
{
    if (!reply.contains("advice")) {
        return;
    }
    const json& advice = reply.at("advice");
    if (!advice.is_array()) {
        entry = corrupt_reply_readiness();
        return;
    }
    for (const json& item : advice) {
        if (!item.is_object()) {
            entry = corrupt_reply_readiness();
            return;
        }
        const auto severity = item.find("severity");
        const auto message = item.find("message");
        if (severity == item.end() || message == item.end() || !severity->is_string() || !message->is_string()) {
            // Assigning the whole entry drops the findings collected so far. The walk then
            // continues, so later well-formed items are added to the replacement.
            entry = corrupt_reply_readiness();
            continue;
        }
        const std::int32_t level = advice_severity(severity->get<std::string>());
        std::string text = message->get<std::string>();
        if (level == 2) {
            entry.add_error(std::move(text));
        } else {
            // A warning lifts only a status of 0, so a higher status set earlier is never lowered.
            // An info item is listed without changing the status.
            if (level == 1 && entry.status == 0) {
                entry.status = 1;
            }
            entry.problems.push_back({level, std::move(text)});
        }
    }
}

// The entry arrives prepared by the caller and is amended in place, so earlier findings survive
// unless the reply proves corrupt.
void read_readiness_report(const error_code& error, std::int32_t exit_code, std::string_view text,
                           const std::string& recorder_path, tool_readiness_t& entry)
{
    if (error) {
        entry.add_error(is_missing_executable(error) ? "Executable file missing: " + recorder_path
                                                     : "Tool responded with error: " + error.message());
        return;
    }
    if (exit_code != 0) {
        entry.add_error("Tool exited with code " + std::to_string(exit_code));
        return;
    }
    if (text.empty()) {
        entry.add_error("The tool did not respond.");
        return;
    }
    try {
        const json reply = json::parse(text);
        // A reply that is not an object is as unusable as a malformed one;
        // only an object without advice means "nothing to say".
        if (!reply.is_object()) {
            entry = corrupt_reply_readiness();
            return;
        }
        read_advice(reply, entry);
    } catch (const json::exception&) {
        entry = corrupt_reply_readiness();
    }
}

namespace messages = protocol::messages;

messages::PlatformProbeStatus probe_status(std::int32_t status)
{
    switch (status) {
    case 0:
        return messages::PLATFORM_PROBE_STATUS_SUCCESS;
    case 1:
        return messages::PLATFORM_PROBE_STATUS_PARTIAL;
    case 2:
        return messages::PLATFORM_PROBE_STATUS_FAILED;
    default:
        return messages::PLATFORM_PROBE_STATUS_UNKNOWN;
    }
}

// The match is exact and case-sensitive: "Linux" gives the unknown family.
messages::OsFamily os_family(const std::string& os_type)
{
    if (os_type == "linux") {
        return messages::OS_FAMILY_LINUX;
    }
    if (os_type == "macos") {
        return messages::OS_FAMILY_MACOS;
    }
    if (os_type == "windows") {
        return messages::OS_FAMILY_WINDOWS;
    }
    return messages::OS_FAMILY_UNKNOWN;
}

} // namespace

// The handler runs before this function returns and gets a success code even for a failed probe;
// the failure is told by the status and messages inside the result.
void parse_probe_report(const error_code& error, std::int32_t exit_code, std::string_view text,
                        const std::string& recorder_path, probe_completion_t handler)
{
    platform_probe_result_t result = read_probe_report(error, exit_code, text, recorder_path);
    handler(error_code(), std::move(result));
}

// Takes the prepared entry by value, so the reader can amend it and then move it on to the
// handler, which is called before this function returns.
void parse_readiness_report(const error_code& error, std::int32_t exit_code, std::string_view text,
                            const std::string& recorder_path, tool_readiness_t prepared, readiness_completion_t handler)
{
    read_readiness_report(error, exit_code, text, recorder_path, prepared);
    handler(std::move(prepared));
}

messages::ResponsePacket make_platform_probe_response(const error_code& error, const platform_probe_result_t& result)
{
    messages::ResponsePacket packet;
    // A reference into the packet: filling the response fills the packet that is returned.
    messages::PlatformProbeResponse& response = *packet.mutable_platform_probe();
    response.set_status(probe_status(result.status));
    for (const std::string& text : result.errors) {
        response.add_error_messages(text);
    }
    // An error passed here overrides the status taken from the result, and its message follows the
    // result's own. Clusters and cores are still copied below.
    if (error) {
        response.set_status(messages::PLATFORM_PROBE_STATUS_FAILED);
        response.add_error_messages("Probe responded with error: " + error.message());
    }
    messages::OsInfo& os = *response.mutable_os_info();
    os.set_family(os_family(result.os_type));
    if (!result.kernel_version.empty()) {
        os.set_version_string(result.kernel_version);
    }
    for (const probe_cluster_t& cluster : result.clusters) {
        messages::ClusterInfo& info = *response.add_clusters();
        // The cast undoes the wrap made when the id was read: 4294967295 in the JSON is held as -1
        // and sent as 4294967295 again.
        info.set_id(static_cast<std::uint32_t>(cluster.id));
        info.set_name(cluster.name);
    }
    for (const probe_core_t& core : result.cores) {
        messages::CpuInfo& info = *response.add_cpus();
        info.set_core_number(static_cast<std::uint32_t>(core.core_number));
        info.set_cluster_id(static_cast<std::uint32_t>(core.cluster_id));
        info.set_midr(core.midr);
        info.set_name(core.name);
    }
    // Added whatever the outcome of the probe, with nothing but the name filled in.
    response.add_tools()->set_name("perf");
    return packet;
}

} // namespace halprof::tools
