#pragma once

// Capture directories on disk for the walk's tests, the shell commands that
// check what it wrote, and a backtrace writer that records its samples.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/capture_layout.hpp"
#include "hoskel/capture/db_generation_main.hpp"
#include "support/writer.hpp"
#include "temporary_directory.hpp"

namespace vantor::hoskel::testing {

// The documents a complete database holds, state.xml last.
inline const std::vector<std::string> database_documents{
    "devices.xml",  "counters.xml",         "executable_paths.xml", "applications.xml", "kernel-symbols.xml",
    "warnings.xml", "virtual-machines.xml", "summary.txt",          "state.xml"};

struct capture_files_t {
    capture_files_t() { layout.root = directory.path(); }

    void write_capture(const bytes_t& file) const;
    std::filesystem::path db() const { return layout.db_directory(); }
    bool has(const std::string& document) const { return std::filesystem::exists(db() / document); }
    std::string document(const std::string& name) const;

    vantor::testing::temporary_directory_t directory;
    ::vantor::analysis::capture_directory_t layout;
};

// Standard output of a shell command; throws when it fails.
std::string run_command(const std::string& command);

// Every sample as "t=<time> core=<core> utid=<utid> reason=<r> pc=0x<a>
// path=<path or ->", and the close_thread calls as "close t= utid=".
class recording_backtrace_writer_t final : public capture::v1::backtrace_sample_writer_t {
public:
    explicit recording_backtrace_writer_t(std::vector<std::string>& lines) : lines_(lines) {}

    void write_sample(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                      codec::v1::context_switch_reason_t reason, const capture::v1::db_frame_t& frame) override;
    void close_thread(std::int64_t, unique_thread_id_t) override {}
    void close() override { lines_.emplace_back("closed"); }

private:
    std::vector<std::string>& lines_;
};

capture::backtrace_writer_factory_t recording_backtraces(std::vector<std::string>& lines);

} // namespace vantor::hoskel::testing
