#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace halprof {
class asio_profiling_engine_t;
class server_message_handler_t;
} // namespace halprof

namespace halprof::protocol {

// The agent's TCP server: accepts connections and serves each with the
// framed protocol, one request in flight per connection. It holds no list of
// connections: each lives as long as a read, a write or an answer still
// pending for it.
class server_t {
public:
    virtual ~server_t() = default;

    // Opens the listening socket on the IPv4 `address` and `port` (address
    // reuse, backlog 128). Throws boost::system::system_error naming the step
    // that failed: "open", "set_option", "bind" or "listen".
    static std::shared_ptr<server_t> listen(boost::asio::io_context& io_context, asio_profiling_engine_t& engine,
                                            const std::string& address, std::uint16_t port);

    // The port bound, read back from the socket.
    virtual std::uint16_t port(boost::system::error_code& error) const = 0;

    // Starts accepting. Accept errors are logged and the accept retried (after
    // a pause when descriptors or memory have run out); only close() ends it.
    // A terminate request then stops the event loop.
    virtual void start() = 0;

    // Stops accepting; open connections go on.
    virtual void close() = 0;

    virtual server_message_handler_t& handler() noexcept = 0;
};

} // namespace halprof::protocol
