/*
 * Exercises parse_uname_version with fixed texts first, then with the running kernel. Fixed texts
 * go through parse, which turns a string into the pointer and length the parser takes, and the
 * results are compared as whole structs. The live test builds its text from uname and compares the
 * numbers with what run captures from a Python child process, skipping when that prints nothing.
 */
#include "ozqformat/capture/uname_version.hpp"

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

namespace vantor::ozqformat::capture::perfprotocol {
namespace {

uname_version_t parse(const std::string& text)
{
    return parse_uname_version(text.data(), text.size());
}

TEST(parse_uname_version, reads_the_release_numbers_of_the_third_field)
{
    struct case_t {
        std::string text;
        uname_version_t expected;
    };
    // A missing patch number reads as 0, as in 4.19, while a missing minor number gives the
    // default, invalid result.
    const case_t cases[] = {
        {"Linux host 6.1.57-rc2 #1 SMP PREEMPT aarch64", {6, 1, 57, true}},
        {"Linux host 4.19", {4, 19, 0, true}},
        {"Linux\thost\t5.10.0\tx", {5, 10, 0, true}},
        {"Linux host 6", {}},
        {"Linux host", {}},
        {"Linux  host 6.1.0", {}}, // two blanks between the first two fields
        {"Linux host v6.1.0", {}},
        {"Linux host 6.x", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.text), c.expected) << c.text;
    }
    // The text is bounded by its length, not by a zero byte.
    const std::string padded = "Linux host 3.2.1 tail";
    // 16 ends the text right after 3.2.1: 5 + 1 + 4 + 1 + 5 characters.
    EXPECT_EQ(parse_uname_version(padded.data(), 16), (uname_version_t{3, 2, 1, true}));
}

TEST(parse_uname_version, a_number_wider_than_32_bits_throws_out_of_range)
{
    try {
        parse("Linux host 12345678901.1.0");
        ADD_FAILURE() << "an eleven-digit number was read";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::result_out_of_range);
    }
}

std::string run(const char* command)
{
    // A failed popen leaves the pointer null; the loop is then skipped, pclose is not called and
    // the result is empty.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command, "r"), &::pclose);
    std::string output;
    std::array<char, 256> buffer{};
    while (pipe && std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe.get()) != nullptr) {
        output += buffer.data();
    }
    return output;
}

// The running kernel's uname, read by us and by Python's platform module.
TEST(parse_uname_version, the_running_kernel_gives_pythons_numbers)
{
    const std::string expected = run("/usr/bin/python3 -c 'import platform, re; "
                                     "m = re.match(r\"(\\d+)\\.(\\d+)(?:\\.(\\d+))?\", platform.release()); "
                                     "print(m.group(1), m.group(2), m.group(3) or 0)' 2>/dev/null");
    // The command discards stderr, so a script that fails before printing also ends here.
    if (expected.empty()) {
        GTEST_SKIP() << "/usr/bin/python3 is not available";
    }
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const std::string text = std::string(names.sysname) + " " + names.nodename + " " + names.release + " " +
                             names.version + " " + names.machine;
    const uname_version_t version = parse(text);
    ASSERT_TRUE(version.valid) << text;
    // Python's print separates with blanks and ends with a newline, hence the added "\n".
    EXPECT_EQ(std::to_string(version.major) + " " + std::to_string(version.minor) + " " +
                  std::to_string(version.patch) + "\n",
              expected)
        << text;
}

} // namespace
} // namespace vantor::ozqformat::capture::perfprotocol
