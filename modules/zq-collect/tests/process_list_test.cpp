/*
 * Checks the process listing against a made-up /proc in a temporary directory, and the UTF-8
 * repair on its own. Each fake process differs from a normal one in a single respect, so a wrong
 * entry in the result points at the rule that was broken. Names and command lines pass through the
 * same kind of repair that the last test pins byte by byte.
 */
#include "zq-collect/process_list.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "agent_test_support.hpp"

namespace halprof {

// Lets GoogleTest print readable mismatches. It is found by argument-dependent lookup, so it has
// to stay in the namespace of process_info_t and outside the unnamed one.
void PrintTo(const process_info_t& process, std::ostream* out)
{
    *out << '{' << process.pid << ", " << process.uid << ", " << process.username << ", " << process.name << ", \""
         << process.command_line << "\", " << process.state << '}';
}

namespace {

using testing::temporary_directory_t;
using testing::write_text_file;

// A /proc of our own: each process a folder with "status" and, when given,
// "cmdline".
struct fake_proc_t {
    // The size is passed separately because command lines contain NUL bytes, which would end a C
    // string early. A null cmdline creates no file at all, while "" with size 0 creates an empty
    // one.
    void add(const std::string& entry, const std::string& status, const char* cmdline = nullptr,
             std::size_t cmdline_size = 0)
    {
        std::filesystem::create_directory(root / entry);
        write_text_file(root / entry / "status", status);
        if (cmdline != nullptr) {
            write_text_file(root / entry / "cmdline", std::string(cmdline, cmdline_size));
        }
    }

    temporary_directory_t root;
};

// The Uid line carries four ids, as the kernel writes them; all get the same value here. An empty
// uid leaves the line present but without a number.
std::string status_text(const std::string& name, const std::string& state, const std::string& pid,
                        const std::string& uid)
{
    return "Name:\t" + name + "\nUmask:\t0022\nState:\t" + state + "\nTgid:\t" + pid + "\nPid:\t" + pid +
           "\nPPid:\t1\nUid:\t" + uid + "\t" + uid + "\t" + uid + "\t" + uid + "\nGid:\t0\t0\t0\t0\n";
}

// Asks the system for the name of user 0 instead of assuming it, since the listing's user names
// are compared with it.
std::string root_name()
{
    const passwd* entry = ::getpwuid(0);
    return entry != nullptr ? entry->pw_name : "";
}

TEST(process_list, reads_status_and_command_line)
{
    fake_proc_t proc;
    // The literal is split so that "\0" followed by "10" is not read as a longer octal escape. Its
    // 9 bytes are 6 for "sleep" and 3 for "10", each with its NUL; each NUL becomes a space,
    // giving "sleep 10 ".
    proc.add("10", status_text("sleep", "S (sleeping)", "10", "0"),
             "sleep\0"
             "10\0",
             9);
    proc.add("11", status_text("busy", "R (running)", "11", "0"), "busy\0", 5);
    proc.add("12", status_text("kworker/0:1", "S (sleeping)", "12", "0"), "", 0);
    int hidden = 50;
    // None of these states may be listed, only running and sleeping processes. They get the ids 50
    // to 55.
    for (const char* state : {"D (disk sleep)", "Z (zombie)", "T (stopped)", "I (idle)", "t (tracing stop)", ""}) {
        const std::string pid = std::to_string(hidden++);
        proc.add(pid, status_text("hidden", state, pid, "0"), "x\0", 2);
    }
    // Entries 30 to 33 each lack one thing: a state, a known user, a user id, a name. All four are
    // left out, whereas 34, which merely lacks a cmdline file, is kept with an empty command line.
    proc.add("30", "Name:\tnostate\nPid:\t30\nUid:\t0\t0\t0\t0\n", "x\0", 2);
    proc.add("31", status_text("nouser", "S (sleeping)", "31", "4000000000"), "x\0", 2);
    proc.add("32", status_text("nouid", "S (sleeping)", "32", ""), "x\0", 2);
    proc.add("33", status_text("", "S (sleeping)", "33", "0"), "x\0", 2);
    proc.add("34", status_text("nocmd", "S (sleeping)", "34", "0"));
    // Invalid UTF-8 in the name and the arguments.
    proc.add("35", status_text("bad\xff", "S (sleeping)", "35", "0"),
             "a\xff\0"
             "b\xe2\x82\0",
             7);
    // Complete inside, but the folder name is not a number, so it must be skipped; the next entry
    // has a numeric name but is not a folder.
    proc.add("abc", status_text("notapid", "S (sleeping)", "99", "0"), "x\0", 2);
    write_text_file(proc.root / "40", "a file, not a process");

    const std::string root = root_name();
    ASSERT_FALSE(root.empty());
    std::vector<process_info_t> listed = list_processes(proc.root.path());
    // Directory order is unspecified, so sort before comparing. The ids are strings, and comparing
    // them as text works because the expected ones all have two digits.
    std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    // The last field is 0 for running and 1 for sleeping.
    const std::vector<process_info_t> expected = {
        {"10", "0", root, "sleep", "sleep 10 ", 1},
        {"11", "0", root, "busy", "busy ", 0},
        {"12", "0", root, "kworker/0:1", "", 1},
        {"34", "0", root, "nocmd", "", 1},
        {"35", "0", root, "bad\xEF\xBF\xBD", "a\xEF\xBF\xBD b\xEF\xBF\xBD ", 1},
    };
    EXPECT_EQ(listed, expected);
}

TEST(process_list, a_missing_proc_gives_nothing)
{
    temporary_directory_t scratch;
    EXPECT_TRUE(list_processes(scratch / "none").empty());
}

TEST(process_list, utf8_repair)
{
    // U+FFFD, the replacement character, in UTF-8. For the surrogate case below, 0xA0 may not
    // follow 0xED, so 0xED is replaced alone and the two bytes after it one by one, giving three.
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xFF", r},
        {"a\xC3", "a" + r},                  // cut short
        {"\xE2\x82x", r + "x"},              // one replacement for the valid prefix
        {"\xC0\xAF", r + r},                 // overlong
        {"\xED\xA0\x80", r + r + r},         // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\x80\x80", r + r},
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    for (const auto& [text, repaired] : cases) {
        EXPECT_EQ(to_valid_utf8(text), repaired);
    }
}

} // namespace
} // namespace halprof
