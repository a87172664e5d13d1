#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace halprof::process {

// What happens to one launched child. Either on_launch_failed alone, called
// inside launch; or any number of output lines, each pipe's in the order
// written, then exactly one on_exit, after the child has exited and both of
// its output pipes have ended. on_exit is the last call.
class process_event_handler_t {
public:
    virtual ~process_event_handler_t() = default;
    virtual void on_launch_failed(const boost::system::error_code& error) = 0;
    // The line without its '\n' (a '\r' stays); valid only during the call.
    virtual void on_stdout_line(std::string_view line) = 0;
    virtual void on_stderr_line(std::string_view line) = 0;
    // The exit status, the number of the signal that ended the child, or -1
    // when the wait failed (error set).
    virtual void on_exit(const boost::system::error_code& error, std::int32_t exit_code) = 0;
};

// A launched child. Destroying a handle whose child still runs kills the
// child's process group and reaps the child; no callback reaches the event
// handler afterwards.
class process_handle_t {
public:
    virtual ~process_handle_t() = default;
    // Without force: SIGTERM to the child. With force: SIGKILL to its process
    // group, and the child is reaped before the call returns (its on_exit then
    // reports ECHILD and -1). Only while the child runs; failures are logged.
    virtual void request_exit(bool force) = 0;
    // SIGKILL to the process group and reap, silently.
    virtual void terminate() = 0;
};

class process_builder_t {
public:
    virtual ~process_builder_t() = default;
    // A path without a leading '/' is looked up in PATH.
    virtual process_builder_t& set_executable(const std::string& path) = 0;
    virtual process_builder_t& add_argument(std::string argument) = 0;
    // Two arguments: the name, then the value.
    process_builder_t& add_option(std::string name, std::string value)
    {
        add_argument(std::move(name));
        return add_argument(std::move(value));
    }
    // Starts the child in the agent's working directory and environment, its
    // output lines going to `handler`, which must outlive every callback.
    // Returns null after on_launch_failed when the executable is not a
    // regular file; other failures throw (system errors "create_pipe...",
    // "default_launcher..." or a filesystem error), with no callback made.
    virtual std::unique_ptr<process_handle_t> launch(process_event_handler_t& handler) = 0;
};

class process_builder_factory_t {
public:
    virtual ~process_builder_factory_t() = default;
    virtual std::unique_ptr<process_builder_t> create_builder() = 0;
};

} // namespace halprof::process
