// The PID/TID mapping file: a table of small files with the map and the
// warnings each gives, and the real `ps` output of this machine.

#include <cstdlib>
#include <map>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/warning_tracker.hpp"
#include "qerb/analysis/pid_tid_mapping.hpp"
#include "qerb/analysis/qerb_exception.hpp"
#include "testing/qerb_trace_writer.hpp"
#include "temporary_directory.hpp"

namespace vantor::qerb::analysis {
namespace {

using testing::temporary_directory_t;
namespace fixture = vantor::testing::qerb;

// The tests compare these texts in full, so a change of wording in the reader has to be repeated
// here.
constexpr const char* w1 =
    "Failed to open PID/TID mapping file, QERB trace will be processed without PID/TID information.";
constexpr const char* w2 =
    "Failed to read line from PID/TID mapping file, QERB trace will be processed without PID/TID information.";
constexpr const char* w3 = "Failed to read any entries fom PID/TID mapping file.";
constexpr const char* w4 = "PID/TID mapping file header is not in the correct format ('ps -eLww -o pid,tid,comm'), "
                           "QERB trace will be processed without PID/TID information.";
constexpr const char* w5 = "Failed to parse line from PID/TID mapping file.";

// Checks what the mapping file's warnings have in common, so that the case tables need to list
// only the texts. The texts keep the order in which take_all gives them.
std::vector<std::string> warning_texts(warning_tracker_t& warnings)
{
    std::vector<std::string> texts;
    for (const auto& warning : warnings.take_all()) {
        EXPECT_EQ(warning.title, "File Parsing Warning");
        EXPECT_EQ(warning.category, warning_category_t::qerb);
        EXPECT_EQ(warning.severity, warning_severity_t::medium);
        texts.push_back(warning.text);
    }
    return texts;
}

// The blanks after COMMAND are deliberate: the reader has to accept a heading that ps has padded.
const std::string heading = "  PID   TID COMMAND        ";

TEST(pid_tid_mapping, files_and_what_they_give)
{
    // line_end comes last and has a default, so only the CR-LF case has to name it.
    struct file_case_t {
        const char* name;
        std::vector<std::string> lines;
        pid_tid_map_t expected;
        std::vector<std::string> warnings;
        const char* line_end = "\n";
    };
    // The map goes from thread id to process id and name. A process id with no line of its own
    // still gets an entry, with an empty name: "10 11 x" and "10 12 y" give 11, 12 and also 10. A
    // line that does exist supplies the name, even when it follows another thread of that process,
    // as "20 20 main" does. A bad line is skipped and the rest still read, and several bad lines
    // give one warning.
    const file_case_t cases[] = {
        {"heading with a padded command", {heading, " 1234  1234 bash           "}, {{1234, {1234, "bash"}}}, {}},
        // ps pads the last column only for longer names that follow.
        {"real ps lines",
         {"  PID   TID COMMAND", "    1   302 vsock-console", "    1     1 init"},
         {{302, {1, "vsock-console"}}, {1, {1, "init"}}},
         {}},
        {"a name is at most 15 bytes",
         {"1 2 a-very-long-command-name"},
         {{2, {1, "a-very-long-com"}}, {1, {1, ""}}},
         {}},
        {"blanks trimmed, UTF-8 kept", {"5 5 \t h\xC3\xA9llo \t"}, {{5, {5, "h\xC3\xA9llo"}}}, {}},
        {"heading without COMMAND", {"PID TID", "10 11"}, {{11, {10, ""}}, {10, {10, ""}}}, {}},
        {"no heading", {"10 11 x", "10 12 y"}, {{11, {10, "x"}}, {12, {10, "y"}}, {10, {10, ""}}}, {}},
        {"comma heading", {"PID,TID,COMMAND", "10 11 x"}, {}, {w4}},
        {"heading only", {heading}, {}, {w3}},
        {"a line that is not two numbers", {heading, "x 1 a", "7 8 b", "9"}, {{8, {7, "b"}}, {7, {7, ""}}}, {w5}},
        {"only bad lines", {"x", "y"}, {}, {w5, w3}},
        {"CR-LF line ends", {heading, "3 4 sh"}, {{4, {3, "sh"}}, {3, {3, ""}}}, {}, "\r\n"},
        {"main thread named by its own line",
         {"20 21 worker", "20 20 main"},
         {{21, {20, "worker"}}, {20, {20, "main"}}},
         {}},
    };
    const temporary_directory_t directory;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto path = directory / "pidmap.txt";
        {
            // Binary mode keeps the line ends as the case gives them. The inner block closes the
            // stream, so the text is on disk before the reader opens the file, and trunc clears
            // the case before.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            for (const auto& line : test.lines) {
                out << line << test.line_end;
            }
        }
        pid_tid_map_t map;
        warning_tracker_t warnings;
        read_pid_tid_mapping_file(path, map, warnings);
        // Comparing whole maps also catches entries that should not be there.
        EXPECT_EQ(map, test.expected);
        auto expected_warnings = test.warnings;
        // Only the expected side is sorted, so the comparison also relies on the tracker giving
        // its warnings in text order.
        std::sort(expected_warnings.begin(), expected_warnings.end());
        EXPECT_EQ(warning_texts(warnings), expected_warnings);
    }
}

TEST(pid_tid_mapping, files_that_are_not_read)
{
    const temporary_directory_t directory;
    // Separates having no file from having a bad one: no path or an empty path is silent, while a
    // named file that is missing or empty gives a warning. In all four cases the map stays empty
    // and nothing is thrown.
    struct missing_case_t {
        const char* name;
        std::optional<std::filesystem::path> path;
        std::vector<std::string> warnings;
    };
    // The unnamed stream creates the file and closes it again at the end of the statement.
    std::ofstream(directory / "empty.txt");
    const missing_case_t cases[] = {
        {"none named", std::nullopt, {}},
        {"empty path", std::filesystem::path(), {}},
        {"missing file", directory / "missing.txt", {w1}},
        {"empty file", directory / "empty.txt", {w2}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        pid_tid_map_t map;
        warning_tracker_t warnings;
        read_pid_tid_mapping_file(test.path, map, warnings);
        EXPECT_TRUE(map.empty());
        EXPECT_EQ(warning_texts(warnings), test.warnings);
    }
}

TEST(pid_tid_mapping, a_thread_id_given_twice_fails)
{
    const temporary_directory_t directory;
    const auto path = directory / "pidmap.txt";
    // Thread 5 appears under processes 1 and 2. The map is keyed by thread id alone, so it could
    // keep only one of them.
    fixture::write_pid_tid_file(path, {heading, "1 5 a", "2 5 b"});
    pid_tid_map_t map;
    warning_tracker_t warnings;
    // A try block instead of EXPECT_THROW, because the message is checked as well as the type.
    try {
        read_pid_tid_mapping_file(path, map, warnings);
        ADD_FAILURE() << "no exception";
    } catch (const qerb_exception_t& error) {
        EXPECT_EQ(std::string(error.what()), "Duplicate TID in pidmap.");
    }
}

TEST(pid_tid_mapping, find_pid_tid_entry)
{
    const pid_tid_map_t map = {{7, {3, "x"}}};
    // An ASSERT, since the next line follows the pointer.
    ASSERT_NE(find_pid_tid_entry(map, 7), nullptr);
    EXPECT_EQ(find_pid_tid_entry(map, 7)->process_identifier, 3u);
    EXPECT_EQ(find_pid_tid_entry(map, 8), nullptr);
}

// The command name of every user thread as the kernel shows it, by thread
// id. Kernel threads (no command line) are left out: their workers rename
// themselves as they take work.
std::map<std::uint64_t, std::string> user_thread_names()
{
    std::map<std::uint64_t, std::string> names;
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an empty loop instead of an
    // exception. The same holds for the task directories below, whose process may have ended by
    // then.
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        std::ifstream command_line(process.path() / "cmdline");
        // Covers two cases at once: a kernel thread's empty command line, and entries of /proc
        // that are not processes, where the open fails and peek also gives end of file.
        if (command_line.peek() == std::ifstream::traits_type::eof()) {
            continue;
        }
        for (const auto& task : std::filesystem::directory_iterator(process.path() / "task", error)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            // A thread can end between being listed and being read; it is then left out.
            if (!std::getline(comm, name)) {
                continue;
            }
            name = name.substr(0, 15); // as a name keeps at most 15 bytes
            // The cast matters for UTF-8 names: where char is signed, a byte such as 0xA9 is
            // negative and would be cut off as a blank.
            while (!name.empty() && static_cast<unsigned char>(name.back()) <= 0x20) {
                name.pop_back();
            }
            try {
                // stoull throws on a name that is not a number, and such an entry is skipped.
                // Links like /proc/self lead to the same threads again, which just assigns the
                // name a second time.
                names[std::stoull(task.path().filename().string())] = name;
            } catch (const std::exception&) {
            }
        }
    }
    return names;
}

// The real tool's output: every thread with its process and command name.
// The names of user threads are checked against the kernel's where they
// stayed the same from before the tool ran to after it (other programs come
// and go).
TEST(pid_tid_mapping, ps_output_of_this_machine)
{
    const temporary_directory_t directory;
    const auto path = directory / "pidmap.txt";
    const auto before = user_thread_names();
    // The output goes to a file because that is what the reader takes. Without a working ps the
    // test ends here.
    ASSERT_EQ(std::system(("ps -eLww -o pid,tid,comm > '" + path.string() + "'").c_str()), 0);
    const auto after = user_thread_names();

    pid_tid_map_t map;
    warning_tracker_t warnings;
    read_pid_tid_mapping_file(path, map, warnings);
    EXPECT_TRUE(warnings.take_all().empty());

    std::ifstream in(path);
    std::string line;
    std::getline(in, line); // the heading
    std::size_t threads = 0;
    std::size_t named = 0;
    while (std::getline(in, line)) {
        // Takes the two numbers apart without the reader's help, so the check does not rest on the
        // code under test.
        std::istringstream fields(line);
        std::uint64_t pid = 0;
        std::uint64_t tid = 0;
        ASSERT_TRUE(fields >> pid >> tid) << line;
        ++threads;
        const auto* entry = find_pid_tid_entry(map, tid);
        ASSERT_NE(entry, nullptr) << line;
        EXPECT_EQ(entry->process_identifier, pid) << line;
        const auto was = before.find(tid);
        const auto is = after.find(tid);
        // A thread that started, ended or changed its name between the two snapshots is still
        // checked for its process id, but not for its name.
        if (was != before.end() && is != after.end() && was->second == is->second) {
            EXPECT_EQ(entry->name, was->second) << line;
            ++named;
        }
    }
    // At least this test and ps itself were running when the list was made.
    EXPECT_GT(threads, 1u);
    // Makes sure the name check was not skipped for every thread. This process lives through both
    // snapshots, so its own thread should count.
    EXPECT_GT(named, 0u);
}

} // namespace
} // namespace vantor::qerb::analysis
