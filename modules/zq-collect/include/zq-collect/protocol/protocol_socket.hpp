#pragma once

#include <cstdint>
#include <memory>

namespace halprof::protocol {

namespace messages {
class ResponsePacket;
} // namespace messages

// The sequence number of the answer to a request that carried none.
inline constexpr std::uint32_t missing_sequence = 0xFFFFFFFF;

// One client connection, as request handling sees it: where its answers go.
// A connection reads its next request only once the answer to the last one
// has been written, so it has at most one answer in flight.
class protocol_socket_t {
public:
    virtual ~protocol_socket_t() = default;
    // Sends `packet` with its sequence set to `sequence`. May be called from
    // any thread; the write happens on the event loop.
    virtual void send_response(std::uint32_t sequence, messages::ResponsePacket packet) = 0;
};

// What answering one request takes: the connection, kept open until the
// answer is sent, and the request's sequence number.
struct reply_context_t {
    std::shared_ptr<protocol_socket_t> socket;
    std::uint32_t sequence = missing_sequence;

    void send(messages::ResponsePacket packet) const;
};

} // namespace halprof::protocol
