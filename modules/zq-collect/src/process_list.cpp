/*
 * Lists the running and sleeping processes found under a proc directory. The scan walks the
 * numeric subdirectories, parses each one's status text into a record, then adds the user name and
 * command line. One text buffer serves both reads, so the status must be parsed before the command
 * line is loaded. Entries that cannot be read, or whose user has no name, are left out, and names
 * and command lines are turned into valid UTF-8 for the result.
 */
#include "zq-collect/process_list.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <optional>
#include <sys/types.h>

#include "core/logging/logging.hpp"

namespace halprof {
namespace {

// The whole of a /proc file (their sizes read as 0, so they are read to the
// end); false when it cannot be opened or read.
bool read_whole_file(const std::filesystem::path& path, std::string& text)
{
    text.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    constexpr std::size_t chunk = 4096;
    bool ok = true;
    while (true) {
        // Each round grows the string by one chunk, reads into the new tail and trims it to what
        // arrived. A short read does not end the loop, only a count of 0 does: 5000 bytes may come
        // as 4096, 904, 0.
        const std::size_t used = text.size();
        text.resize(used + chunk);
        const ssize_t count = ::read(fd, text.data() + used, chunk);
        if (count < 0 && errno == EINTR) {
            // Without this trim the retry would start after the unread chunk and leave 4096 zero
            // bytes in the text.
            text.resize(used);
            continue;
        }
        if (count <= 0) {
            text.resize(used);
            ok = count == 0;
            break;
        }
        text.resize(used + static_cast<std::size_t>(count));
    }
    ::close(fd);
    return ok;
}

// For "State:\tS (sleeping)" index 7 holds 'S', giving 1. Letters other than R and S, and lines
// too short to have one, give 2, which list_processes drops.
std::int32_t state_of(std::string_view line)
{
    constexpr std::size_t letter = 7; // after "State:" and its separator
    if (line.size() <= letter) {
        return 2;
    }
    switch (line[letter]) {
    case 'R':
        return 0;
    case 'S':
        return 1;
    default:
        return 2;
    }
}

// The text of a status line after its label and one separator character.
std::string_view value_after(std::string_view line, std::size_t label_size)
{
    return line.size() > label_size + 1 ? line.substr(label_size + 1) : std::string_view();
}

void read_status(std::string_view text, process_info_t& process)
{
    while (!text.empty()) {
        const std::size_t newline = text.find('\n');
        const std::string_view line = text.substr(0, newline);
        // A last line without '\n' takes all that remains, so the loop ends.
        text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
        if (line.starts_with("Name:")) {
            process.name = value_after(line, 5);
        } else if (line.starts_with("State:")) {
            process.state = state_of(line);
        } else if (line.starts_with("Pid:")) {
            process.pid = value_after(line, 4);
        } else if (line.starts_with("Uid:")) {
            // The first of several ids counts: "Uid:\t1000\t1001" gives "1000". With no separator
            // after it the uid stays empty, and the process is later dropped.
            const std::string_view ids = value_after(line, 4);
            const std::size_t separator = ids.find_first_of(" \t");
            if (separator != std::string_view::npos) {
                process.uid = ids.substr(0, separator);
            }
        }
    }
}

// User names by uid, looked up once per scan: the password database is a
// file read on every lookup.
class user_names_t {
public:
    const std::string& name_of(std::string_view uid_text)
    {
        uid_t uid = 0;
        const auto [end, error] = std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), uid);
        // Empty, non-numeric or overflowing text gets the shared empty name.
        if (error != std::errc() || end == uid_text.data()) {
            return none_;
        }
        const auto found = names_.find(uid);
        if (found != names_.end()) {
            return found->second;
        }
        // The returned reference stays good while later uids are added, since std::map does not
        // move its elements. An empty result is kept too, so an unknown uid is looked up once.
        return names_.emplace(uid, look_up(uid)).first->second;
    }

private:
    static std::string look_up(uid_t uid)
    {
        std::string buffer(1024, '\0');
        passwd entry{};
        passwd* result = nullptr;
        int error = 0;
        while ((error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result)) == ERANGE) {
            buffer.resize(buffer.size() * 2);
        }
        // The name points into the local buffer and must be copied before returning. No error with
        // a null result means that the uid has no entry.
        return error == 0 && result != nullptr && result->pw_name != nullptr ? to_valid_utf8(result->pw_name)
                                                                             : std::string();
    }

    std::map<uid_t, std::string> names_;
    const std::string none_;
};

bool is_decimal(std::string_view text)
{
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The length of the valid UTF-8 sequence at the start of `text`, or 0; for
// an invalid one, `invalid` is the length of its longest valid prefix (at
// least 1), all of which one replacement character stands for.
std::size_t valid_sequence_length(std::string_view text, std::size_t& invalid)
{
    // The text must not be empty, as its first byte is read unchecked.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    // These bounds apply to the second byte only. The narrower ones refuse overlong forms (E0,
    // F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        invalid = 1;
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        // The size test comes first, so a sequence cut off by the end of the text counts as
        // invalid. For E2 82 41 the loop stops at i = 2: two bytes are replaced and the 'A' is
        // kept.
        const bool fits = i < text.size() && byte(i) >= (i == 1 ? low : 0x80) && byte(i) <= (i == 1 ? high : 0xBF);
        if (!fits) {
            invalid = i;
            return 0;
        }
    }
    return length;
}

} // namespace

std::string to_valid_utf8(std::string_view text)
{
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::string valid;
    // Only a first estimate: an invalid byte can become three, so "a\xFFb" grows from 3 bytes to
    // 5.
    valid.reserve(text.size());
    while (!text.empty()) {
        std::size_t invalid = 0;
        const std::size_t length = valid_sequence_length(text, invalid);
        if (length > 0) {
            valid.append(text.substr(0, length));
            text.remove_prefix(length);
        } else {
            valid.append(replacement);
            text.remove_prefix(invalid);
        }
    }
    return valid;
}

std::vector<process_info_t> list_processes(const std::filesystem::path& proc_root)
{
    std::vector<process_info_t> processes;
    std::error_code error;
    if (!std::filesystem::is_directory(proc_root, error)) {
        return processes;
    }
    user_names_t user_names;
    std::string text;
    // The error_code overloads keep a failing directory read from throwing; the scan then ends
    // with what it has so far.
    for (std::filesystem::directory_iterator entries(proc_root, error), end; !error && entries != end;
         entries.increment(error)) {
        const std::filesystem::directory_entry& entry = *entries;
        std::error_code entry_error;
        if (!is_decimal(entry.path().filename().native()) || !entry.is_directory(entry_error)) {
            continue;
        }
        const std::filesystem::path status_path = entry.path() / "status";
        // A process may end during the scan, so a missing or unreadable status just skips it.
        if (!std::filesystem::is_regular_file(status_path, entry_error) || !read_whole_file(status_path, text)) {
            continue;
        }
        process_info_t process;
        read_status(text, process);
        if (!process.uid.empty()) {
            process.username = user_names.name_of(process.uid);
            if (read_whole_file(proc_root / process.pid / "cmdline", text)) {
                // Arguments in cmdline each end with a zero byte: "ls\0-l\0" becomes "ls -l " with
                // a trailing space.
                std::replace(text.begin(), text.end(), '\0', ' ');
                process.command_line = to_valid_utf8(text);
            }
        }
        // The command line is not required: a process whose cmdline is empty or unreadable is
        // still listed.
        if ((process.state == 0 || process.state == 1) && !process.pid.empty() && !process.name.empty() &&
            !process.username.empty()) {
            process.name = to_valid_utf8(process.name);
            processes.push_back(std::move(process));
        }
    }
    VANTOR_LOG(debug) << "System probe for processes complete";
    return processes;
}

} // namespace halprof
