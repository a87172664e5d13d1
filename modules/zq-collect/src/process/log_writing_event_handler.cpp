#include "zq-collect/process/log_writing_event_handler.hpp"

#include <exception>

#include "core/logging/logging.hpp"

namespace halprof {

log_writing_event_handler_t::log_writing_event_handler_t(const std::filesystem::path& log_path) : log_(log_path)
{}

void log_writing_event_handler_t::on_launch_failed(const boost::system::error_code& error)
{
    close_log();
    slot_.finish(error, -1);
}

void log_writing_event_handler_t::on_exit(const boost::system::error_code& error, std::int32_t exit_code)
{
    close_log();
    slot_.finish(error, exit_code);
}

// A log that cannot be written (a full disk) must not end the agent, nor the
// run it records: the failure is logged once and the rest of the output is
// dropped.
void log_writing_event_handler_t::write_line(std::string_view line)
{
    if (!log_.is_open()) {
        return;
    }
    try {
        log_.write(line.data(), line.size());
        log_.write("\n", 1);
    } catch (const std::exception& failure) {
        VANTOR_LOG(error) << failure.what();
        // What is still buffered cannot be written either; closing only
        // releases the file.
        try {
            log_.close();
        } catch (const std::exception&) {
        }
    }
}

void log_writing_event_handler_t::close_log()
{
    try {
        log_.close();
    } catch (const std::exception& failure) {
        VANTOR_LOG(error) << failure.what();
    }
}

} // namespace halprof
