#pragma once

#include <memory>
#include <string>
#include <vector>

#include "zq-collect/process/process.hpp"

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace halprof::process {

// Launches children with Boost.Process on the agent's event loop: each child
// leads its own process group and inherits no descriptor but the three
// standard ones (standard input is the agent's).
class boost_process_builder_t final : public process_builder_t {
public:
    explicit boost_process_builder_t(boost::asio::io_context& io_context) : io_context_(io_context) {}

    process_builder_t& set_executable(const std::string& path) override;
    process_builder_t& add_argument(std::string argument) override;
    std::unique_ptr<process_handle_t> launch(process_event_handler_t& handler) override;

    const std::string& executable() const noexcept { return executable_; }
    const std::vector<std::string>& arguments() const noexcept { return arguments_; }

private:
    boost::asio::io_context& io_context_;
    std::string executable_;
    std::vector<std::string> arguments_;
};

class boost_process_builder_factory_t final : public process_builder_factory_t {
public:
    explicit boost_process_builder_factory_t(boost::asio::io_context& io_context) : io_context_(io_context) {}

    std::unique_ptr<process_builder_t> create_builder() override
    {
        return std::make_unique<boost_process_builder_t>(io_context_);
    }

private:
    boost::asio::io_context& io_context_;
};

} // namespace halprof::process
