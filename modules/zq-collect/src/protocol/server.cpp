#include "zq-collect/protocol/server.hpp"

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/logging/logging.hpp"
#include "protos/protocol.pb.h"
#include "zq-collect/protocol/protocol_socket.hpp"
#include "zq-collect/protocol/wire_protocol.hpp"
#include "zq-collect/server_message_handler.hpp"

namespace halprof::protocol {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr int listen_backlog = 128;
// How long the accept loop waits when descriptors or memory have run out:
// long enough for connections to end, short enough not to be noticed.
constexpr std::chrono::milliseconds resource_retry_pause(100);

void log_read_error(const error_code& error)
{
    VANTOR_LOG(error) << "Error in async_read handler: " << error.message();
}

// One connection: reads a frame, hands its request to the handler, writes
// the answer, and only then reads the next frame. Whatever is in flight for
// it (a read, a write, an answer a job will send) owns it; when the last of
// these lets go, the socket closes.
class connection_t final : public protocol_socket_t, public std::enable_shared_from_this<connection_t> {
public:
    connection_t(tcp::socket socket, server_message_handler_t& handler) : socket_(std::move(socket)), handler_(handler)
    {}

    void read_next_packet()
    {
        switch (in_.status()) {
        case frame_reader_t::status_t::frame_ready:
            deliver_frame();
            return;
        case frame_reader_t::status_t::frame_too_long:
            log_read_error(error_code(EMSGSIZE, boost::system::generic_category()));
            close();
            return;
        case frame_reader_t::status_t::need_more:
            break;
        }
        const std::span<char> space = in_.free_space();
        socket_.async_read_some(
            asio::buffer(space.data(), space.size()),
            [self = shared_from_this()](const error_code& error, std::size_t count) { self->on_read(error, count); });
    }

    void send_response(std::uint32_t sequence, messages::ResponsePacket packet) override
    {
        // Completions of the engine's jobs may answer from a pool thread; the
        // connection is only ever touched on its event loop.
        asio::dispatch(socket_.get_executor(),
                       [self = shared_from_this(), sequence, packet = std::move(packet)]() mutable {
                           self->write_response(sequence, packet);
                       });
    }

private:
    void on_read(const error_code& error, std::size_t count)
    {
        if (error) {
            // A peer that closes between frames (or within a length word)
            // has simply gone.
            if (error != asio::error::eof || in_.inside_body()) {
                log_read_error(error);
            }
            return;
        }
        in_.commit(count);
        read_next_packet();
    }

    void deliver_frame()
    {
        // A packet of its own for each frame: one that carried a large
        // unknown field would otherwise keep it as long as the connection.
        messages::RequestPacket request;
        const std::span<const char> body = in_.frame_body();
        const bool parsed = request.ParseFromArray(body.data(), static_cast<int>(body.size()));
        in_.consume_frame();
        const error_code error = parsed ? error_code() : error_code(EBADMSG, boost::system::generic_category());
        handler_.on_packet_received(shared_from_this(), error, request);
    }

    void write_response(std::uint32_t sequence, messages::ResponsePacket& packet)
    {
        packet.set_sequence(sequence);
        const std::size_t size = packet.ByteSizeLong();
        if (out_buffer_.size() < size) {
            out_buffer_.resize(size);
        }
        packet.SerializeWithCachedSizesToArray(out_buffer_.data());
        encode_frame_length(static_cast<std::uint32_t>(size), out_length_);
        const std::array<asio::const_buffer, 2> pieces{asio::buffer(out_length_),
                                                       asio::buffer(out_buffer_.data(), size)};
        asio::async_write(socket_, pieces, [self = shared_from_this()](const error_code& error, std::size_t) {
            self->on_response_written(error);
        });
    }

    void on_response_written(const error_code& error)
    {
        if (error) {
            VANTOR_LOG(error) << "Error while writing response packet: " << error.message();
            return;
        }
        read_next_packet();
    }

    void close()
    {
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    tcp::socket socket_;
    server_message_handler_t& handler_;
    unsigned char out_length_[frame_length_size] = {};
    std::vector<std::uint8_t> out_buffer_;
    frame_reader_t in_;
};

bool is_resource_shortage(const error_code& error)
{
    return error == asio::error::no_descriptors || error == error_code(ENFILE, boost::system::system_category()) ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory;
}

class asio_server_t final : public server_t, public std::enable_shared_from_this<asio_server_t> {
public:
    asio_server_t(asio::io_context& io_context, asio_profiling_engine_t& engine, tcp::acceptor acceptor)
        : io_context_(io_context), acceptor_(std::move(acceptor)), retry_timer_(io_context), handler_(engine)
    {}

    std::uint16_t port(error_code& error) const override { return acceptor_.local_endpoint(error).port(); }

    void start() override
    {
        handler_.set_stop_callback([&io_context = io_context_] { io_context.stop(); });
        accept_next();
    }

    void close() override
    {
        error_code ignored;
        acceptor_.close(ignored);
        retry_timer_.cancel();
    }

    server_message_handler_t& handler() noexcept override { return handler_; }

private:
    void accept_next()
    {
        acceptor_.async_accept([self = shared_from_this()](const error_code& error, tcp::socket socket) {
            self->on_accept(error, std::move(socket));
        });
    }

    void on_accept(const error_code& error, tcp::socket socket)
    {
        if (error == asio::error::operation_aborted || !acceptor_.is_open()) {
            return;
        }
        if (!error) {
            // Each answer goes out in one write; nothing is gained by holding
            // it back for more.
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            std::make_shared<connection_t>(std::move(socket), handler_)->read_next_packet();
            accept_next();
            return;
        }
        // A client that gave up in the backlog, or a shortage that closing
        // connections will end: neither may lock every later client out.
        VANTOR_LOG(error) << "Error accepting a connection: " << error.message();
        if (error == asio::error::connection_aborted) {
            accept_next();
            return;
        }
        retry_timer_.expires_after(is_resource_shortage(error) ? resource_retry_pause : resource_retry_pause / 10);
        retry_timer_.async_wait([self = shared_from_this()](const error_code& waited) {
            if (!waited && self->acceptor_.is_open()) {
                self->accept_next();
            }
        });
    }

    asio::io_context& io_context_;
    tcp::acceptor acceptor_;
    asio::steady_timer retry_timer_;
    server_message_handler_t handler_;
};

} // namespace

std::shared_ptr<server_t> server_t::listen(asio::io_context& io_context, asio_profiling_engine_t& engine,
                                           const std::string& address, std::uint16_t port)
{
    error_code error;
    const asio::ip::address_v4 ip = asio::ip::make_address_v4(address, error);
    if (error) {
        throw boost::system::system_error(error, "address");
    }
    tcp::acceptor acceptor(io_context);
    acceptor.open(tcp::v4());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(tcp::endpoint(ip, port));
    acceptor.listen(listen_backlog);
    return std::make_shared<asio_server_t>(io_context, engine, std::move(acceptor));
}

} // namespace halprof::protocol
