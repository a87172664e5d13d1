/*
 * Runs the parser of Linux memory map text over hand-written lines, over numbers at the 64-bit
 * limit, over a huge path and over the running process's own map. A shared helper calls the parser
 * until it yields nothing, relying on each call to move the text view past what it has read. The
 * last test compares the result with a second, stream-based reading of the same text.
 */
#include "ozqformat/pass_two/linux_maps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace vantor::ozqformat::pass_two {
namespace {

// The view is taken by value, so the parser advances this copy and the caller's text stays whole.
std::vector<linux_maps_line_t> parse_all(std::string_view text)
{
    const linux_maps_parser_t parser;
    std::vector<linux_maps_line_t> lines;
    while (const auto line = parser.parse_linux_maps(text)) {
        lines.push_back(*line);
    }
    // Without this check, a parser that gave up at a malformed line would look the same as one
    // that reached the end.
    EXPECT_TRUE(text.empty());
    return lines;
}

TEST(parse_linux_maps, executable_lines_only)
{
    // The c000 line is executable yet yields nothing, as it ends right after the inode; the 8000
    // line has a space there and gives an empty path. Padding before a path is dropped, but spaces
    // inside it stay, and the last line needs no newline.
    const std::string text = "7f00-7f80 r-xp 00001000 08:01 1234 /lib/x.so\n"
                             "7f80-7fa0 r--p 00002000 08:01 1234 /lib/x.so\n"
                             "8000-9000 --xs 00000000 00:00 0 \n"
                             "not a maps line\n"
                             "a000-b000 rwxp 0 fe:00 77     /lib/\xC3\xA9 (deleted)\n"
                             "c000-d000 r-xp 0 fe:00 77\n"
                             "e000-f000 r-xp 00000000 00:00 0                          [vdso]";
    EXPECT_THAT(parse_all(text), ::testing::ElementsAre(linux_maps_line_t{0x7f00, 0x7f80, 0x1000, "/lib/x.so"},
                                                        linux_maps_line_t{0x8000, 0x9000, 0, ""},
                                                        linux_maps_line_t{0xa000, 0xb000, 0, "/lib/\xC3\xA9 (deleted)"},
                                                        linux_maps_line_t{0xe000, 0xf000, 0, "[vdso]"}));
    EXPECT_TRUE(parse_all("").empty());
    EXPECT_TRUE(parse_all("\n\n").empty());
}

TEST(parse_linux_maps, hexadecimal_fields_must_fit_64_bits)
{
    // 17 digits with a leading zero still fit.
    EXPECT_THAT(parse_all("0ffffffffffffffff-10 r-xp 0 0:0 0 /a\n"),
                ::testing::ElementsAre(linux_maps_line_t{UINT64_MAX, 0x10, 0, "/a"}));
    // A one and sixteen zeros is 2^64, one more than fits.
    std::string_view text = "10000000000000000-10 r-xp 0 0:0 0 /a\n/b";
    const linux_maps_parser_t parser;
    try {
        parser.parse_linux_maps(text);
        FAIL() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::result_out_of_range);
        EXPECT_THAT(error.what(), ::testing::HasSubstr("10000000000000000"));
    }
}

TEST(parse_linux_maps, a_very_long_path_does_not_exhaust_the_stack)
{
    // The path has 1,048,577 characters, so matching that recursed for each one could overflow the
    // stack.
    const std::string path = "/" + std::string(1 << 20, 'p');
    const auto lines = parse_all("1000-2000 r-xp 0 0:0 0 " + path + "\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].path.size(), path.size());
}

// Our own /proc/self/maps: exactly the lines with "x" as third permission.
TEST(parse_linux_maps, real_proc_self_maps)
{
    std::ifstream in("/proc/self/maps");
    if (!in) {
        GTEST_SKIP() << "no /proc/self/maps";
    }
    // Both readings use this one snapshot, since the process's mappings can change while the test
    // allocates.
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();

    // Independent reading: whitespace-separated fields, the path being the
    // rest of the line.
    struct expected_t {
        std::uint64_t start;
        std::uint64_t end;
        std::uint64_t offset;
        std::string path;
    };
    std::vector<expected_t> expected;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string range;
        std::string permissions;
        std::string offset;
        std::string device;
        std::string inode;
        fields >> range >> permissions >> offset >> device >> inode;
        if (permissions.size() != 4 || permissions[2] != 'x') {
            continue;
        }
        std::string path;
        // With no path left, the read fails and the path stays empty, as the parser reports it.
        std::getline(fields >> std::ws, path);
        const auto dash = range.find('-');
        expected.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                            std::stoull(range.substr(dash + 1), nullptr, 16), std::stoull(offset, nullptr, 16), path});
    }
    // Two empty lists would otherwise agree and prove nothing.
    ASSERT_FALSE(expected.empty());
    const auto parsed = parse_all(text);
    ASSERT_EQ(parsed.size(), expected.size());
    for (std::size_t i = 0; i < parsed.size(); ++i) {
        EXPECT_EQ(parsed[i].start, expected[i].start);
        EXPECT_EQ(parsed[i].end, expected[i].end);
        EXPECT_EQ(parsed[i].offset, expected[i].offset);
        EXPECT_EQ(parsed[i].path, expected[i].path);
    }
}

} // namespace
} // namespace vantor::ozqformat::pass_two
