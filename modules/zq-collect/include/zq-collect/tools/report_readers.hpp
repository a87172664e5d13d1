#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "zq-collect/tools/tool.hpp"
#include "zq-collect/tools/tool_results.hpp"

namespace halprof::protocol::messages {
class ResponsePacket;
} // namespace halprof::protocol::messages

namespace halprof::tools {

// The readers of the recorder's report (probe_report.json), run when the
// recorder has ended (or at once when its launch failed). `error` and
// `exit_code` are the process's; `recorder_path` names the recorder in the
// messages. Each completes its handler exactly once; a report that is not
// JSON or has a key of the wrong type is reported in the result, never
// thrown.

// Completes with a success code and the probe result: status 2 with the
// reason when the recorder failed or its report is unusable.
void parse_probe_report(const boost::system::error_code& error, std::int32_t exit_code, std::string_view text,
                        const std::string& recorder_path, probe_completion_t handler);

// Completes `prepared` (the tool's entry, possibly already holding an error)
// with the readiness reply's advice; a reply of the wrong shape gives the
// corrupt-reply entry.
void parse_readiness_report(const boost::system::error_code& error, std::int32_t exit_code, std::string_view text,
                            const std::string& recorder_path, tool_readiness_t prepared,
                            readiness_completion_t handler);

// The answer to a platform probe request, without its sequence number.
protocol::messages::ResponsePacket make_platform_probe_response(const boost::system::error_code& error,
                                                                const platform_probe_result_t& result);

} // namespace halprof::tools
