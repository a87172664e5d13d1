/*
 * Decodes which request a packet carries, has the profiling engine or the process list do the
 * work, and sends the answer through a reply context that pairs the socket with the request's
 * sequence number. Job requests are checked and converted to a session configuration first, and
 * their answers are sent from the engine's completion. The connection reads its next frame only
 * after an answer is written, so each path has to answer once; terminating the server is the
 * exception. The mutex guards the stop callback alone.
 */
#include "zq-collect/server_message_handler.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/logging/logging.hpp"
#include "protos/protocol.pb.h"
#include "zq-collect/process_list.hpp"
#include "zq-collect/profiling_engine.hpp"
#include "zq-collect/session_config.hpp"
#include "zq-collect/tools/report_readers.hpp"

namespace halprof {
namespace {

namespace messages = protocol::messages;
using boost::system::error_code;
using protocol::reply_context_t;

// Reported to clients word for word; no request is checked against it here.
constexpr const char* protocol_version = "1.0.0";

// For requests that cannot be carried out as sent, and for readiness checks that fail. The answer
// still carries the request's sequence number, because the reply context supplies it.
void send_protocol_error(const reply_context_t& reply, const std::string& message)
{
    messages::ResponsePacket packet;
    packet.mutable_protocol_error()->set_message(message);
    reply.send(std::move(packet));
}

// The switch has no default, so a compiler can point out a state added later. A value outside the
// enumerators falls through to UNKNOWN.
messages::ProfilingSessionStatus session_status(job_state_t state)
{
    switch (state) {
    case job_state_t::not_started:
        return messages::PROFILING_SESSION_STATUS_NOT_STARTED;
    case job_state_t::in_progress:
        return messages::PROFILING_SESSION_STATUS_IN_PROGRESS;
    case job_state_t::ended_error:
        return messages::PROFILING_SESSION_STATUS_ENDED_ERROR;
    case job_state_t::ended_ok:
        return messages::PROFILING_SESSION_STATUS_ENDED_OK;
    }
    return messages::PROFILING_SESSION_STATUS_UNKNOWN;
}

// The status is a plain integer, so values outside 0 to 2 have to be expected: 1 becomes a
// warning, while 3 or -1 becomes UNKNOWN.
messages::ReadyStatus ready_status(std::int32_t status)
{
    switch (status) {
    case 0:
        return messages::READY_STATUS_READY;
    case 1:
        return messages::READY_STATUS_WARNING;
    case 2:
        return messages::READY_STATUS_ERROR;
    default:
        return messages::READY_STATUS_UNKNOWN;
    }
}

// Uses the same 0, 1, 2 scale as the ready status, but 0 means an ordinary message here.
messages::AdviceSeverity advice_severity(std::int32_t severity)
{
    switch (severity) {
    case 0:
        return messages::ADVICE_SEVERITY_MESSAGE;
    case 1:
        return messages::ADVICE_SEVERITY_WARNING;
    case 2:
        return messages::ADVICE_SEVERITY_ERROR;
    default:
        return messages::ADVICE_SEVERITY_UNKNOWN;
    }
}

// Flattens the problems of all tools into one list, in tool order and without the tool names: two
// tools with two and one problems give three advice messages. The overall status is taken from the
// result and not worked out from the severities.
messages::ResponsePacket make_recipe_probe_response(const tools::readiness_result_t& result)
{
    messages::ResponsePacket packet;
    messages::RecipeProbeResponse& response = *packet.mutable_recipe_probe();
    response.set_status(ready_status(result.status));
    for (const tools::tool_readiness_t& tool : result.tools) {
        for (const tools::readiness_problem_t& problem : tool.problems) {
            messages::Advice& advice = *response.add_advice_messages();
            advice.set_message(problem.text);
            advice.set_severity(advice_severity(problem.severity));
        }
    }
    return packet;
}

// The most tool configurations one readiness or start request may carry. The
// tools are checked or started one after the other on the event loop, so this
// bounds how long one request can hold it; no real session names more than
// the few tools there are.
constexpr int max_tool_configs = 16;

// The checks that job requests share, made on the request as it came, before
// anything is copied out of it or reaches the engine. "No tools specified"
// looks at the names: configurations without a tool name would otherwise pass
// with nothing to run. "Too many tools" counts every configuration, named or
// not, so a request of hundreds of thousands is refused without a copy.
std::string refusal_of(bool has_session_details, const messages::ProfilingSession& session)
{
    // The caller may pass session_details() even when the field is absent, since protobuf then
    // returns a default instance.
    if (!has_session_details) {
        return "No session details provided";
    }
    const auto& tools = session.tool_configs();
    // An empty list gives true as well, so it gets the same refusal as a list without names.
    if (std::none_of(tools.begin(), tools.end(),
                     [](const messages::ToolConfig& tool) { return tool.has_tool_name(); })) {
        return "No tools specified";
    }
    if (tools.size() > max_tool_configs) {
        return "Too many tools";
    }
    // Compares each tool with those before it: for the names a, b, a, the third finds the first.
    // The size check above keeps this quadratic search to at most 120 comparisons. Unnamed
    // configurations are passed over on both sides.
    for (int i = 1; i < tools.size(); ++i) {
        const messages::ToolConfig& tool = tools[i];
        const auto same_name = [&tool](const messages::ToolConfig& earlier) {
            return earlier.has_tool_name() && earlier.tool_name() == tool.tool_name();
        };
        if (tool.has_tool_name() && std::any_of(tools.begin(), tools.begin() + i, same_name)) {
            return "Duplicate tool: " + tool.tool_name();
        }
    }
    // An empty string means the request is accepted.
    return {};
}

} // namespace

// The socket is held by shared pointer, so the connection lives until a late answer has been
// handed over. Engine completions may call this from another thread, because the connection moves
// the write to its own event loop.
void protocol::reply_context_t::send(messages::ResponsePacket packet) const
{
    socket->send_response(sequence, std::move(packet));
}

// Replaces the callback set before; an empty function leaves terminate() with nothing to call.
void server_message_handler_t::set_stop_callback(std::function<void()> callback)
{
    const std::lock_guard lock(mutex_);
    stop_callback_ = std::move(callback);
}

void server_message_handler_t::on_packet_received(const std::shared_ptr<protocol::protocol_socket_t>& socket,
                                                  const error_code& error, const messages::RequestPacket& packet)
{
    // Checked before the error, since even an error answer needs a sequence number to go out
    // under. A packet that failed to parse may still have one, and is then answered with the parse
    // error.
    if (!packet.has_sequence()) {
        send_protocol_error({socket, protocol::missing_sequence}, "Missing sequence number");
        return;
    }
    reply_context_t reply{socket, packet.sequence()};
    if (error) {
        send_protocol_error(reply, error.message());
        return;
    }
    switch (packet.request_case()) {
    case messages::RequestPacket::kPlatformProbe:
        on_platform_probe(std::move(reply));
        return;
    case messages::RequestPacket::kRecipeProbe:
        on_recipe_probe(packet.recipe_probe(), std::move(reply));
        return;
    case messages::RequestPacket::kStartSession:
        on_start_session(packet.start_session(), std::move(reply));
        return;
    case messages::RequestPacket::kStopSession:
        on_stop_session(packet.stop_session(), reply);
        return;
    case messages::RequestPacket::kGetProgress:
        on_get_progress(reply);
        return;
    case messages::RequestPacket::kGetVersion:
        on_get_version(reply);
        return;
    case messages::RequestPacket::kTerminateServer:
        terminate();
        return;
    case messages::RequestPacket::kGetProcessList:
        on_get_process_list(reply);
        return;
    // Protobuf also reports this case when the packet holds a request type that its schema does
    // not know, as that is kept as an unknown field.
    case messages::RequestPacket::REQUEST_NOT_SET:
        break;
    }
    VANTOR_LOG(error) << "Unrecognised message received";
    send_protocol_error(reply, "Unrecognised request type");
}

// The reply is taken by value so that it can be moved into the completion. An error is handed to
// the response builder together with the result, not turned into a protocol error here.
void server_message_handler_t::on_platform_probe(reply_context_t reply)
{
    engine_.async_probe_platform([reply = std::move(reply)](error_code error, tools::platform_probe_result_t result) {
        reply.send(tools::make_platform_probe_response(error, result));
    });
}

void server_message_handler_t::on_recipe_probe(const messages::RecipeProbeRequest& request, reply_context_t reply)
{
    if (const std::string refusal = refusal_of(request.has_session_details(), request.session_details());
        !refusal.empty()) {
        send_protocol_error(reply, refusal);
        return;
    }
    // Copies what the job needs: the request belongs to the caller and may be gone before the
    // completion runs.
    session_config_t config = to_session_config(request.session_details());
    engine_.async_check_readiness(std::move(config),
                                  [reply = std::move(reply)](error_code error, tools::readiness_result_t result) {
                                      if (error) {
                                          send_protocol_error(reply, error.message());
                                      } else {
                                          reply.send(make_recipe_probe_response(result));
                                      }
                                  });
}

// Two kinds of failure reach the client differently. A refused request is answered with a protocol
// error, while an error from the engine comes back as a start response with status ERROR and the
// error's text.
void server_message_handler_t::on_start_session(const messages::StartSessionRequest& request, reply_context_t reply)
{
    if (const std::string refusal = refusal_of(request.has_session_details(), request.session_details());
        !refusal.empty()) {
        send_protocol_error(reply, refusal);
        return;
    }
    session_config_t config = to_session_config(request.session_details());
    engine_.async_start_session(std::move(config), [reply = std::move(reply)](error_code error) {
        messages::ResponsePacket packet;
        messages::StartSessionResponse& response = *packet.mutable_start_session();
        if (error) {
            response.set_status(messages::RESPONSE_STATUS_ERROR);
            response.set_message(error.message());
        } else {
            response.set_status(messages::RESPONSE_STATUS_OK);
        }
        reply.send(std::move(packet));
    });
}

void server_message_handler_t::on_stop_session(const messages::StopSessionRequest& request,
                                               const reply_context_t& reply)
{
    // OK tells the client that the stop was passed to the engine; it carries no word on how the
    // job ended. The client learns that from a progress request.
    engine_.stop_current_job(request.force_stop());
    messages::ResponsePacket packet;
    packet.mutable_stop_session()->set_status(messages::RESPONSE_STATUS_OK);
    reply.send(std::move(packet));
}

void server_message_handler_t::on_get_progress(const reply_context_t& reply)
{
    // State and message come from one call, so they describe the same moment.
    const job_status_t status = engine_.take_progress_status();
    messages::ResponsePacket packet;
    messages::GetProgressResponse& response = *packet.mutable_get_progress();
    response.set_session_status(session_status(status.state));
    response.set_message(status.message);
    reply.send(std::move(packet));
}

void server_message_handler_t::on_get_version(const reply_context_t& reply)
{
    messages::ResponsePacket packet;
    packet.mutable_get_version()->set_protocol_version(protocol_version);
    reply.send(std::move(packet));
}

// Sends no answer. With nothing left in flight for it, the connection that asked is released and
// its socket closes, which is what the client sees.
void server_message_handler_t::terminate()
{
    // The job is forced to stop before the callback runs, because the callback the server installs
    // stops the event loop.
    engine_.stop_current_job(true);
    const std::lock_guard lock(mutex_);
    // Calling an empty std::function would throw, so a handler without a callback only stops the
    // job.
    if (stop_callback_) {
        stop_callback_();
    }
}

// Builds the whole list on the calling thread and sends it as one packet.
void server_message_handler_t::on_get_process_list(const reply_context_t& reply)
{
    messages::ResponsePacket packet;
    messages::GetProcessListResponse& response = *packet.mutable_get_process_list();
    response.set_status(messages::RESPONSE_STATUS_OK);
    for (const process_info_t& process : list_processes()) {
        messages::ProcessInfo& info = *response.add_process();
        // The process id arrives as text: "1234" becomes 1234, and text without leading digits
        // becomes 0.
        info.set_pid(static_cast<std::uint32_t>(std::strtoul(process.pid.c_str(), nullptr, 10)));
        info.set_name(process.name);
        info.set_username(process.username);
        info.set_command_line(process.command_line);
    }
    reply.send(std::move(packet));
}

} // namespace halprof
