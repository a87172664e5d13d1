#pragma once

#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <mutex>

#include "zq-collect/protocol/protocol_socket.hpp"

namespace halprof {

class asio_profiling_engine_t;

namespace protocol::messages {
class RequestPacket;
class RecipeProbeRequest;
class StartSessionRequest;
class StopSessionRequest;
} // namespace protocol::messages

// Answers the requests of every connection of the server: the short ones
// itself, the job-starting ones through the engine. Runs on the event loop.
class server_message_handler_t {
public:
    explicit server_message_handler_t(asio_profiling_engine_t& engine) : engine_(engine) {}

    // What a terminate request does besides stopping the running job: the
    // server stops the event loop with it.
    void set_stop_callback(std::function<void()> callback);

    // One complete request frame of `socket`: `error` is set when its body
    // did not parse (whatever parsed before the failure is in `packet`).
    // Answered before this returns, or later by the job it started;
    // terminate is never answered.
    void on_packet_received(const std::shared_ptr<protocol::protocol_socket_t>& socket,
                            const boost::system::error_code& error, const protocol::messages::RequestPacket& packet);

    // Stops the running job by force, then calls the stop callback: a
    // terminate request, or a termination signal.
    void terminate();

private:
    void on_platform_probe(protocol::reply_context_t reply);
    void on_recipe_probe(const protocol::messages::RecipeProbeRequest& request, protocol::reply_context_t reply);
    void on_start_session(const protocol::messages::StartSessionRequest& request, protocol::reply_context_t reply);
    void on_stop_session(const protocol::messages::StopSessionRequest& request, const protocol::reply_context_t& reply);
    void on_get_progress(const protocol::reply_context_t& reply);
    void on_get_version(const protocol::reply_context_t& reply);
    void on_get_process_list(const protocol::reply_context_t& reply);

    asio_profiling_engine_t& engine_;
    std::mutex mutex_;
    std::function<void()> stop_callback_;
};

} // namespace halprof
