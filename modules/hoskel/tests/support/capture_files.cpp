/*
 * Writes a capture image to disk, reads back documents from the database directory, runs shell
 * commands and turns backtrace samples into text lines that tests can compare.
 */
#include "support/capture_files.hpp"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace vantor::hoskel::testing {

void capture_files_t::write_capture(const bytes_t& file) const
{
    std::ofstream out(layout.root / "hoskel.raw", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

std::string capture_files_t::document(const std::string& name) const
{
    std::ifstream in(db() / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string run_command(const std::string& command)
{
    std::string output;
    // Standard error is joined to the output so that the exception below can carry the command's
    // own messages.
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    char buffer[65536];
    // Reads to the end of the output before closing, since a command can block on a full pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, n);
    }
    // This is the wait status, not the plain exit code, so an exit code of 1 typically shows as
    // 256.
    if (const int status = ::pclose(pipe); status != 0) {
        throw std::runtime_error("failed (" + std::to_string(status) + "): " + command + "\n" + output);
    }
    return output;
}

void recording_backtrace_writer_t::write_sample(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                                                codec::v1::context_switch_reason_t reason,
                                                const capture::v1::db_frame_t& frame)
{
    std::ostringstream line;
    // std::hex stays in force on a stream, so std::dec restores decimal after the address.
    line << "t=" << time << " core=" << core << " utid=" << static_cast<std::uint64_t>(utid)
         << " reason=" << static_cast<std::uint32_t>(reason) << " pc=0x" << std::hex << frame.address << std::dec
         << " path=" << (frame.path != nullptr ? std::string(frame.path->path) : "-");
    lines_.push_back(line.str());
}

capture::backtrace_writer_factory_t recording_backtraces(std::vector<std::string>& lines)
{
    // The lambda keeps a reference, so the vector must outlive the factory and the writers it
    // makes.
    return [&lines](capture::v1::capture_root_t&) { return std::make_unique<recording_backtrace_writer_t>(lines); };
}

} // namespace vantor::hoskel::testing
