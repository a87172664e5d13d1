#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <filesystem>

#include "core/binary_file_sink.hpp"
#include "zq-collect/process/completion_slot.hpp"
#include "zq-collect/process/process.hpp"

namespace halprof {

// Writes both output streams of a child, a line each, into one log file and
// completes with the child's error code and exit code. Attach the completion
// before launching.
class log_writing_event_handler_t final : public process::process_event_handler_t {
public:
    using completion_type = completion_t<void(boost::system::error_code, std::int32_t)>;

    // Creates or truncates the log (0644); throws "Failed to open ..." when it
    // cannot.
    explicit log_writing_event_handler_t(const std::filesystem::path& log_path);

    void set_completion(completion_type completion) { slot_.attach(std::move(completion)); }

    void on_launch_failed(const boost::system::error_code& error) override;
    void on_stdout_line(std::string_view line) override { write_line(line); }
    void on_stderr_line(std::string_view line) override { write_line(line); }
    void on_exit(const boost::system::error_code& error, std::int32_t exit_code) override;

private:
    void write_line(std::string_view line);
    void close_log();

    process::completion_slot_t<boost::system::error_code, std::int32_t> slot_;
    vantor::binary_file_sink_t log_;
};

} // namespace halprof
