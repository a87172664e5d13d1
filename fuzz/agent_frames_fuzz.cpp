// Bytes a peer sends on one agent connection, cut into frames by the frame
// reader and answered by the message handler, as the server's connection
// does; every answer is serialised as it would be written. The engine runs
// on an event loop polled after each request, with a tool registry whose
// "perf" tool is a fake that launches nothing and ends each call on the loop
// (a run ends with exit code 1, so no analysis step follows). The agent
// documents no failure that leaves the handler: any exception, a sanitizer
// report or an allocation beyond the limit is a finding.
//
// Input: byte 0 chooses how many bytes each read delivers (1 + byte 0), so
// that frames arrive whole, split or several to a read; the rest is the
// stream of the connection.

#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/logging/logging.hpp"
#include "fuzz_files.hpp"
#include "protos/protocol.pb.h"
#include "zq-collect/process/process.hpp"
#include "zq-collect/profiling_engine.hpp"
#include "zq-collect/protocol/protobuf_log.hpp"
#include "zq-collect/protocol/protocol_socket.hpp"
#include "zq-collect/protocol/wire_protocol.hpp"
#include "zq-collect/server_message_handler.hpp"
#include "zq-collect/tools/tool.hpp"

namespace {

using namespace halprof;
namespace asio = boost::asio;

class idle_instance_t final : public tools::tool_instance_handle_t {
public:
    void request_exit(bool) override {}
};

// Ends every call on the event loop, as a process's exit would.
class fake_perf_t final : public tools::tool_t {
public:
    explicit fake_perf_t(asio::io_context& io_context) : io_context_(io_context) {}

    std::unique_ptr<tools::tool_instance_handle_t> probe_platform(tools::probe_completion_t completion) override
    {
        asio::post(io_context_, [completion = std::move(completion)]() mutable {
            tools::platform_probe_result_t result;
            result.status = 0;
            result.os_type = "Linux";
            result.clusters.push_back({0, "Cortex-A55"});
            result.cores.push_back({0, 0, "0x410fd050", "Cortex-A55"});
            completion(boost::system::error_code(), std::move(result));
        });
        return std::make_unique<idle_instance_t>();
    }
    std::unique_ptr<tools::tool_instance_handle_t> check_readiness(const session_config_t&, const tool_config_t& tool,
                                                                   tools::readiness_completion_t completion) override
    {
        asio::post(io_context_, [completion = std::move(completion), name = tool.name]() mutable {
            completion(tools::tool_readiness_t{name, 1, {{1, "a warning"}}});
        });
        return std::make_unique<idle_instance_t>();
    }
    std::unique_ptr<tools::tool_instance_handle_t> run(const session_config_t&, const tool_config_t&,
                                                       tools::run_completion_t completion) override
    {
        asio::post(io_context_, [completion = std::move(completion)]() mutable {
            completion(boost::system::error_code(), 1);
        });
        return std::make_unique<idle_instance_t>();
    }

private:
    asio::io_context& io_context_;
};

class no_process_factory_t final : public process::process_builder_factory_t {
public:
    std::unique_ptr<process::process_builder_t> create_builder() override { return nullptr; }
};

// Serialises each answer as the connection writes it, and where: on the
// event loop. A job's completion may answer from a pool thread (a readiness
// check that names an unknown tool ends there), and the connection hands
// such an answer to its loop rather than touch its buffer from that thread.
class serialising_socket_t final : public protocol::protocol_socket_t,
                                   public std::enable_shared_from_this<serialising_socket_t> {
public:
    explicit serialising_socket_t(asio::io_context& io_context) : io_context_(io_context) {}

    void send_response(std::uint32_t sequence, protocol::messages::ResponsePacket packet) override
    {
        asio::dispatch(io_context_, [self = shared_from_this(), sequence, packet = std::move(packet)]() mutable {
            self->serialise(sequence, packet);
        });
    }

private:
    void serialise(std::uint32_t sequence, protocol::messages::ResponsePacket& packet)
    {
        packet.set_sequence(sequence);
        const std::size_t size = packet.ByteSizeLong();
        if (buffer_.size() < size) {
            buffer_.resize(size);
        }
        packet.SerializeWithCachedSizesToArray(buffer_.data());
    }

    asio::io_context& io_context_;
    std::vector<std::uint8_t> buffer_;
};

// Relative output directories and the default binaries directory resolve
// against the working directory: a private one, so nothing the fuzzer names
// lands in the tree it was started from.
void enter_private_directory()
{
    static const bool entered = [] {
        if (::chdir(vantor::fuzz::scratch_directory_t::instance().path().c_str()) != 0) {
            std::abort();
        }
        // As the agent does: the Protocol Buffers runtime's complaints (a
        // string field that is not UTF-8) go to the log, whose records are
        // dropped here (no sink) and so not even formatted.
        halprof::protocol::install_protobuf_log_handler();
        vantor::logging::global_min_level.store(vantor::logging::log_level_t::fatal);
        return true;
    }();
    (void)entered;
}

// Enough requests to reach every path of the handler, few enough that an
// input of empty frames (290,000 in 1.2 MB, each answered with an error) ends
// in time.
constexpr std::size_t max_requests = 1 << 16;
// A process list is read from this machine's /proc, whatever the request
// holds: each costs tens of milliseconds where a few hundred processes run,
// so that 250 requests of 8 bytes each ran past 10 s. A few reach every path
// of its answer; the rest are dropped unanswered.
constexpr std::size_t max_process_lists = 8;

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Made before the first input: made during it, its allocations outlive
    // the input, and libFuzzer runs the input once more to look for a leak.
    vantor::fuzz::scratch_directory_t::instance();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    enter_private_directory();
    if (size == 0) {
        return 0;
    }
    const std::size_t read_size = 1 + static_cast<std::size_t>(data[0]);
    const std::uint8_t* stream = data + 1;
    std::size_t left = size - 1;

    asio::io_context io_context;
    no_process_factory_t processes;
    tools::tool_registry_t registry;
    registry.add("perf", std::make_unique<fake_perf_t>(io_context));
    {
        asio_profiling_engine_t engine(io_context, processes, registry);
        server_message_handler_t handler(engine);
        handler.set_stop_callback([&io_context] { io_context.stop(); });
        const auto socket = std::make_shared<serialising_socket_t>(io_context);
        protocol::frame_reader_t in;

        bool open = true;
        std::size_t requests = 0;
        std::size_t process_lists = 0;
        while (open) {
            switch (in.status()) {
            case protocol::frame_reader_t::status_t::frame_ready: {
                if (++requests > max_requests) {
                    open = false;
                    break;
                }
                protocol::messages::RequestPacket request;
                const std::span<const char> body = in.frame_body();
                const bool parsed = request.ParseFromArray(body.data(), static_cast<int>(body.size()));
                in.consume_frame();
                if (parsed && request.has_get_process_list() && ++process_lists > max_process_lists) {
                    break;
                }
                const boost::system::error_code error =
                    parsed ? boost::system::error_code() : boost::system::error_code(EBADMSG,
                                                                                      boost::system::generic_category());
                handler.on_packet_received(socket, error, request);
                io_context.restart();
                io_context.poll();
                break;
            }
            case protocol::frame_reader_t::status_t::frame_too_long:
                open = false;
                break;
            case protocol::frame_reader_t::status_t::need_more: {
                const std::span<char> space = in.free_space();
                const std::size_t count = std::min({read_size, space.size(), left});
                if (count == 0) {
                    open = false;
                    break;
                }
                std::memcpy(space.data(), stream, count);
                stream += count;
                left -= count;
                in.commit(count);
                break;
            }
            }
        }
        // A session still running ends with the connection's last request.
        engine.stop_current_job(true);
        io_context.restart();
        io_context.poll();
    }
    return 0;
}
