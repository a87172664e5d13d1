#include "qerb/analysis/pid_tid_mapping.hpp"

#include <fstream>
#include <sstream>
#include <string_view>
#include <vector>

#include <boost/regex.hpp>

#include "core/warning_tracker.hpp"
#include "core/xml/xml_text.hpp"
#include "qerb/analysis/qerb_exception.hpp"

namespace vantor::qerb::analysis {

namespace {

constexpr std::size_t max_name_bytes = 15;

// The heading `ps -eLww -o pid,tid,comm` prints, with or without the COMMAND
// column; compiled once for the process.
const boost::regex header_pattern(R"(^\s*PID\s+TID(\s+COMMAND\s{8})?($|\s+).*)", boost::regex::perl);

void warn(warning_tracker_t& warnings, const char* text)
{
    warnings.add_warning("File Parsing Warning", text, warning_severity_t::medium, warning_category_t::qerb);
}

constexpr const char* open_failed = "Failed to open PID/TID mapping file, QERB trace will be processed without "
                                    "PID/TID information.";
constexpr const char* first_line_failed = "Failed to read line from PID/TID mapping file, QERB trace will be "
                                          "processed without PID/TID information.";
constexpr const char* no_entries = "Failed to read any entries fom PID/TID mapping file.";
constexpr const char* bad_header = "PID/TID mapping file header is not in the correct format ('ps -eLww -o "
                                   "pid,tid,comm'), QERB trace will be processed without PID/TID information.";
constexpr const char* bad_line = "Failed to parse line from PID/TID mapping file.";

// One line without its line feed and a carriage return before it.
bool read_line(std::istream& in, std::string& line)
{
    if (!std::getline(in, line)) {
        return false;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

// The COMMAND column: the rest of the line, trimmed, at most 15 bytes (the
// kernel's command names are no longer). `ps` pads the column only when a
// longer name follows, so the width of the heading cannot be relied on.
std::string command_name(std::string_view rest)
{
    auto name = xml::trim_blank(rest);
    if (name.size() > max_name_bytes) {
        name = xml::trim_blank(name.substr(0, max_name_bytes));
    }
    return std::string(name);
}

} // namespace

void read_pid_tid_mapping_file(const std::optional<std::filesystem::path>& path, pid_tid_map_t& map,
                               warning_tracker_t& warnings)
{
    if (!path || path->empty()) {
        return;
    }
    std::ifstream in(*path);
    if (!in.is_open()) {
        warn(warnings, open_failed);
        return;
    }
    std::string line;
    if (!read_line(in, line)) {
        warn(warnings, first_line_failed);
        return;
    }
    if (boost::regex_match(line, header_pattern)) {
        if (!read_line(in, line)) {
            warn(warnings, no_entries);
            return;
        }
    } else if (line.size() >= 3 && line.find("PID") != std::string::npos && line.find("TID") != std::string::npos) {
        warn(warnings, bad_header);
        return;
    }

    std::vector<std::uint64_t> processes;
    std::istringstream fields;
    do {
        fields.clear();
        fields.str(line);
        std::uint64_t process = 0;
        std::uint64_t thread = 0;
        if (!(fields >> process >> thread)) {
            warn(warnings, bad_line);
            continue;
        }
        const auto at = fields.tellg();
        const std::string_view rest =
            at < 0 ? std::string_view() : std::string_view(line).substr(static_cast<std::size_t>(at));
        if (!map.try_emplace(thread, pid_tid_entry_t{process, command_name(rest)}).second) {
            throw qerb_exception_t("Duplicate TID in pidmap.");
        }
        processes.push_back(process);
    } while (read_line(in, line));

    for (const auto process : processes) {
        map.try_emplace(process, pid_tid_entry_t{process, {}});
    }
    if (map.empty()) {
        warn(warnings, no_entries);
    }
}

} // namespace vantor::qerb::analysis
