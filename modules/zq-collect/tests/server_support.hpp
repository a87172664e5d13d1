/*
 * Runs the server and its clients inside one test process: server_thread_t listens on a loopback
 * port and drives its event loop on a thread, while client_t is a plain blocking socket used from
 * the test's own thread. A request leaves through send as a length word and a serialised body, and
 * its answer comes back through receive_frame and receive. ask pairs a request with the next frame
 * to arrive, so an answer left unread from an earlier send would be taken for the new one.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "engine_support.hpp"
#include "protos/protocol.pb.h"
#include "test_sync.hpp"
#include "zq-collect/profiling_engine.hpp"
#include "zq-collect/protocol/server.hpp"
#include "zq-collect/protocol/wire_protocol.hpp"

namespace halprof::testing {

// The agent's server in this process, on 127.0.0.1 and a port the system
// chooses, its event loop on a thread of its own.
class server_thread_t {
public:
    explicit server_thread_t(tools::tool_registry_t& registry)
        : registry_(registry), engine_(io_context_, factory_, registry_),
          server_(protocol::server_t::listen(io_context_, engine_, "127.0.0.1", 0))
    {
        boost::system::error_code error;
        // Port 0 was asked for, so the real number is known only once the socket is bound.
        port_ = server_->port(error);
        if (error) {
            // Thrown while thread_ is still empty: a running thread destroyed without a join would
            // end the program.
            throw std::runtime_error("no port");
        }
        // Called before the thread exists, so no handler of the loop can run alongside it.
        server_->start();
        thread_ = std::thread([this] { io_context_.run(); });
    }
    server_thread_t(const server_thread_t&) = delete;
    server_thread_t& operator=(const server_thread_t&) = delete;
    ~server_thread_t()
    {
        // stop makes run return in spite of the work guard. The join must follow before the
        // members go, since the thread uses io_context_.
        io_context_.stop();
        thread_.join();
    }

    std::uint16_t port() const noexcept { return port_; }
    const asio_profiling_engine_t& engine() const noexcept { return engine_; }

private:
    // The order of these members matters: the engine is built from the three it needs above it,
    // and destruction runs the other way, so the context goes last.
    boost::asio::io_context io_context_;
    // Keeps run from returning while no client has work pending.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_context_.get_executor()};
    no_process_factory_t factory_;
    tools::tool_registry_t& registry_;
    asio_profiling_engine_t engine_;
    std::shared_ptr<protocol::server_t> server_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A blocking client connection to 127.0.0.1, or either end of one.
class client_t {
public:
    // Takes over the descriptor, which the destructor closes, and sets no options on it. The
    // argument's type picks the constructor: an int is a descriptor, a std::uint16_t a port.
    explicit client_t(int connected_fd) : fd_(connected_fd) {}

    explicit client_t(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("connect failed");
        }
        // Small writes go out at once instead of being held back to be merged.
        const int on = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Answers come at once; the timeout only stops a test that would
        // wait for one forever.
        const timeval timeout{vantor::testing::hang_guard.count(), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    }
    client_t(const client_t&) = delete;
    client_t& operator=(const client_t&) = delete;
    ~client_t() { ::close(fd_); }

    void send_raw(std::string_view data) const
    {
        while (!data.empty()) {
            // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
            // closed peer into an error return, where SIGPIPE would kill the test process.
            const ssize_t sent = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                throw std::runtime_error("send failed");
            }
            data.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    void send(const protocol::messages::RequestPacket& packet) const
    {
        const std::string body = packet.SerializeAsString();
        unsigned char length[protocol::frame_length_size];
        // The length counts the body alone, not the length word itself.
        protocol::encode_frame_length(static_cast<std::uint32_t>(body.size()), length);
        send_raw(std::string(reinterpret_cast<const char*>(length), sizeof length) + body);
    }

    // The next frame, its length word included; false when the connection
    // ends or times out first.
    bool receive_frame(std::string& frame) const
    {
        frame.resize(protocol::frame_length_size);
        if (!receive_exactly(frame.data(), protocol::frame_length_size)) {
            return false;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
        // Least significant byte first: 10 02 00 00 gives 0x10 + 0x200 = 528. The top byte is
        // widened before its shift, so that 0x80 and above stay out of an int's sign bit.
        const std::size_t size = bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::size_t>(bytes[3]) << 24;
        frame.resize(protocol::frame_length_size + size);
        // An empty body succeeds without touching the socket.
        return receive_exactly(frame.data() + protocol::frame_length_size, size);
    }

    // The next answer, or nothing when the connection ends or times out.
    std::optional<protocol::messages::ResponsePacket> receive() const
    {
        std::string frame;
        protocol::messages::ResponsePacket packet;
        // A body that does not parse gives nothing as well.
        if (!receive_frame(frame) ||
            !packet.ParseFromArray(frame.data() + protocol::frame_length_size,
                                   static_cast<int>(frame.size() - protocol::frame_length_size))) {
            return std::nullopt;
        }
        return packet;
    }

    std::optional<protocol::messages::ResponsePacket> ask(const protocol::messages::RequestPacket& packet) const
    {
        send(packet);
        return receive();
    }

private:
    bool receive_exactly(char* out, std::size_t size) const
    {
        for (std::size_t got = 0; got < size;) {
            const ssize_t count = ::recv(fd_, out + got, size - got, 0);
            // Zero is an orderly close, a negative count an error or the timeout, which applies to
            // each recv and not to the whole frame. Bytes already read are not put back, so the
            // connection is no longer at a frame boundary.
            if (count <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(count);
        }
        return true;
    }

    int fd_;
};

inline protocol::messages::RequestPacket version_request(std::uint32_t sequence)
{
    protocol::messages::RequestPacket packet;
    packet.set_sequence(sequence);
    // The call marks the request as present although it has no contents; without it the packet
    // would carry only a sequence.
    packet.mutable_get_version();
    return packet;
}

} // namespace halprof::testing
