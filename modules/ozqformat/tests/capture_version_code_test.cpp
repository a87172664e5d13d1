/*
 * Checks how a 32-bit protocol number becomes a packed version code, which numbers are supported,
 * and how codes are compared with a version to switch features on or off. Negative numbers mark
 * development builds and travel as their unsigned 32-bit form, so the tests write them signed and
 * convert them on the way in. Tables cover the borders between classes first; the comparison and
 * atrace tests then build on those codes. The last test runs a separate Python version of the same
 * rules and compares its output with the C++ results word by word.
 */
#include "ozqformat/capture/capture_version_code.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "assertion_text.hpp"
#include "temporary_directory.hpp"

namespace vantor::ozqformat {
namespace {

using class_t = capture_version_class_t;

// The conversion wraps modulo 2^32, as a negative protocol does in a capture: -980 becomes
// 4294966316.
std::uint32_t bits(std::int64_t protocol)
{
    return static_cast<std::uint32_t>(protocol);
}

TEST(capture_version_code, bit_fields)
{
    // Fields filled to the top show any overlap with a neighbour. From the lowest bit there are 3
    // bits of class, 13 of major, 8 of minor, 8 of patch and 32 of extra. The patch is 254 and not
    // 255 so that it can be told from the minor version: the bytes read FE and FF.
    const capture_version_code_t code(class_t::development, 8191, 255, 254, 0xFFFFFFFF);
    EXPECT_EQ(code.raw(), 0xFFFFFFFF'FEFF'FFFBu);
    EXPECT_EQ(capture_version_code_t(class_t::release, 9, 6, 5, 0).raw(), (5u << 24) | (6u << 16) | (9u << 3) | 4u);
    EXPECT_EQ(capture_version_code_t(class_t::unrecognised_large, 0, 0, 0, 100000).raw(), (100000ull << 32) | 1u);
    const auto decoded = capture_version_code_t::from_raw(code.raw());
    EXPECT_EQ(decoded.version_class(), class_t::development);
    EXPECT_EQ(decoded.major_version(), 8191u);
    EXPECT_EQ(decoded.minor_version(), 255u);
    EXPECT_EQ(decoded.patch_version(), 254u);
    EXPECT_EQ(decoded.extra(), 0xFFFFFFFFu);
    // A default code has class 0, so it counts as unrecognised until it is given a version.
    EXPECT_EQ(capture_version_code_t().version_class(), class_t::unrecognised);
}

TEST(capture_version_code, classes_of_protocol_numbers)
{
    struct case_t {
        std::int64_t protocol;
        capture_version_code_t expected;
    };
    // The rows sit on both sides of each border. 250 is 5.25.0, 251 to 259 are unrecognised, and
    // 260 alone is read as 5.25.2. From 600 the digits are the version: 965 is 9.6.5. Negative
    // numbers split at 100,000: -300980 is build 3 of 9.8.0, and -2147483648 is build 21474 with
    // the rest 83648, so 836.4.8. Below 750 that rest is no version, and unrecognised codes keep
    // the whole number in extra.
    const std::vector<case_t> cases{
        {0, {class_t::unrecognised, 0, 0, 0, 0}},
        {1, {class_t::legacy, 5, 1, 0, 0}},
        {23, {class_t::legacy, 5, 23, 0, 0}},
        {24, {class_t::unrecognised, 0, 0, 0, 24}},
        {229, {class_t::unrecognised, 0, 0, 0, 229}},
        {230, {class_t::legacy, 5, 23, 0, 0}},
        {231, {class_t::legacy, 5, 23, 1, 0}},
        {250, {class_t::legacy, 5, 25, 0, 0}},
        {251, {class_t::unrecognised, 0, 0, 0, 251}},
        {259, {class_t::unrecognised, 0, 0, 0, 259}},
        {260, {class_t::legacy, 5, 25, 2, 0}},
        {599, {class_t::unrecognised, 0, 0, 0, 599}},
        {600, {class_t::release, 6, 0, 0, 0}},
        {880, {class_t::release, 8, 8, 0, 0}},
        {965, {class_t::release, 9, 6, 5, 0}},
        {1005, {class_t::release, 10, 0, 5, 0}},
        {99999, {class_t::release, 999, 9, 9, 0}},
        {100000, {class_t::unrecognised_large, 0, 0, 0, 100000}},
        {2147483647, {class_t::unrecognised_large, 0, 0, 0, 2147483647}},
        {-1, {class_t::unrecognised, 0, 0, 0, 4294967295}},
        {-749, {class_t::unrecognised, 0, 0, 0, bits(-749)}},
        {-750, {class_t::development, 7, 5, 0, 0}},
        {-980, {class_t::development, 9, 8, 0, 0}},
        {-300980, {class_t::development, 9, 8, 0, 3}},
        {-2147483648, {class_t::development, 836, 4, 8, 21474}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        const auto code = make_capture_version_code(bits(c.protocol));
        EXPECT_EQ(code.version_class(), c.expected.version_class());
        EXPECT_EQ(code.major_version(), c.expected.major_version());
        EXPECT_EQ(code.minor_version(), c.expected.minor_version());
        EXPECT_EQ(code.patch_version(), c.expected.patch_version());
        EXPECT_EQ(code.extra(), c.expected.extra());
    }
}

TEST(capture_version_code, supported_protocols)
{
    // Releases are supported from 8.8.0 up to but not including 9.7.0, so 880 and 969 pass while
    // 879 and 970 fail. Among development versions it is exactly 9.8.0, with any build number:
    // -980 and -200980 pass, -981 does not. A positive 980 is a release and fails.
    const std::map<std::int64_t, bool> cases{
        {879, false}, {880, true},     {949, true},   {950, true},   {969, true},     {970, false},
        {980, false}, {-980, true},    {-981, false}, {-979, false}, {-100980, true}, {-200980, true},
        {231, false}, {100000, false}, {0, false},    {-1, false},   {899, true},     {900, true},
    };
    for (const auto& [protocol, supported] : cases) {
        EXPECT_EQ(check_protocol_version(bits(protocol)), supported) << protocol;
    }
}

TEST(capture_version_code, comparisons)
{
    // 929 is release 9.2.9, one patch below 9.3.0. A negative result means that the code is older
    // than the version asked for.
    const auto release = make_capture_version_code(929);
    EXPECT_TRUE(release.compare(9, 3, 0) < 0);
    EXPECT_TRUE(release.compare(9, 2, 9) == 0);
    EXPECT_TRUE(release.compare(8, 8, 0) > 0);
    // Minor and patch count mod 256; the build number of a development code
    // takes no part.
    EXPECT_TRUE(release.compare(9, 2 + 256, 9 + 512) == 0);
    EXPECT_TRUE(make_capture_version_code(bits(-300980)).compare(9, 8, 0) == 0);

    // 0, 24 and -1 are unrecognised and 100000 is unrecognised_large. None of them has a place in
    // the order, so both "older than" and "at least" are false. Code that gates a feature can't
    // replace one test with the negation of the other.
    for (const std::int64_t protocol : {0, 24, 100000, -1}) {
        const auto code = make_capture_version_code(bits(protocol));
        const auto order = code.compare(9, 3, 0);
        EXPECT_EQ(order, std::partial_ordering::unordered) << protocol;
        EXPECT_FALSE(order < 0);
        EXPECT_FALSE(order >= 0);
    }

    // compare_protocol also takes the major version mod 256.
    const auto development = make_capture_version_code(bits(-2147483648));
    xml::captured_protocol_t protocol;
    protocol.protocol = bits(-2147483648);
    EXPECT_TRUE(development.compare(836, 4, 8) == 0);
    // 836 mod 256 is 68, and the capture's own major version 836 is above that, so the result is
    // greater where compare() finds equality. Adding 1024 changes nothing, as 1860 mod 256 is 68
    // too.
    EXPECT_TRUE(compare_protocol(protocol, 836, 4, 8) > 0);
    EXPECT_TRUE(compare_protocol(protocol, 836 + 1024, 4, 8) > 0);
    protocol.protocol = 965;
    EXPECT_TRUE(compare_protocol(protocol, 9 + 256, 6, 5) == 0);
}

TEST(capture_version_code, a_corrupt_class_fails_every_gate)
{
    // Three bits can hold 0 to 7 but the classes end at 4. from_raw takes the other values without
    // complaint; it is compare() that refuses them. The major version 9 makes the code look
    // ordinary apart from its class.
    for (const std::uint64_t version_class : {5u, 6u, 7u}) {
        const auto code = capture_version_code_t::from_raw(version_class | (9u << 3));
        EXPECT_EQ(testing::assertion_text_of([&] { (void)code.compare(9, 3, 0); }), "Invalid capture_version_class_t")
            << version_class;
    }
}

// A record with nothing but a name, to show that is_atrace_enabled doesn't depend on the full
// counter record.
struct named_counter_t {
    std::string name;
};
// is_atrace_enabled reads names through this function, found by the type of its argument, so it
// must stay in the same namespace as named_counter_t. The view points into the counter and is
// valid no longer than it.
std::string_view counter_name_of(const named_counter_t& counter)
{
    return counter.name;
}

TEST(capture_version_code, atrace_below_9_3_or_by_counter)
{
    const auto protocol = [](std::int64_t number) {
        xml::captured_protocol_t record;
        record.protocol = bits(number);
        return record;
    };
    const std::map<int, named_counter_t> none;
    // The name must match exactly: capitals, an added character and a shortened name must not
    // switch atrace on.
    const std::map<int, named_counter_t> near_misses{{1, {"ATRACE_ENABLE"}}, {2, {"atrace_enable2"}}, {3, {"atrace"}}};
    const std::map<int, named_counter_t> named{{1, {"cycles"}}, {7, {"atrace_enable"}}};
    // 929 is 9.2.9, still below 9.3.0, so atrace is on without any counter. From 930 on it takes
    // the counter.
    EXPECT_TRUE(is_atrace_enabled(none, protocol(929)));
    EXPECT_FALSE(is_atrace_enabled(none, protocol(930)));
    EXPECT_FALSE(is_atrace_enabled(near_misses, protocol(930)));
    EXPECT_TRUE(is_atrace_enabled(named, protocol(930)));
    // -920 is development version 9.2.0. Development codes go through the same version test as
    // releases.
    EXPECT_TRUE(is_atrace_enabled(none, protocol(-920)));
    // Unrecognised versions depend on the counters alone.
    EXPECT_FALSE(is_atrace_enabled(none, protocol(0)));
    EXPECT_TRUE(is_atrace_enabled(named, protocol(100000)));

    // The captured counter records the capture properties hold.
    std::map<std::uint32_t, capture_counter_attributes_t> captured;
    // The same check with another key type and the real counter record, whose other fields keep
    // their defaults.
    captured[4].common.counter_name = "atrace_enable";
    EXPECT_TRUE(is_atrace_enabled(captured, protocol(960)));
}

// An independent recomputation of the rules in Python, over every protocol
// from 0 to 100,000, from -1,000,000 to 0, and around +-2^31: two native
// 64-bit words each, (protocol as u32) << 1 | supported, and the raw code.
constexpr const char* reference_script = R"(
import sys
from array import array

def make(cls, major, minor, patch, extra):
    return cls | (major & 0x1FFF) << 3 | (minor & 0xFF) << 16 | (patch & 0xFF) << 24 | extra << 32

def code(n):
    signed = n - (1 << 32) if n >= 1 << 31 else n
    if 1 <= n <= 23:
        return make(2, 5, n, 0, 0)
    if 230 <= n <= 250:
        return make(2, 5, n // 10, n % 10, 0)
    if n == 260:
        return make(2, 5, 25, 2, 0)
    if 600 <= n <= 99999:
        return make(4, n // 100, n // 10 % 10, n % 10, 0)
    if signed > 99999:
        return make(1, 0, 0, 0, n)
    if signed >= 0:
        return make(0, 0, 0, 0, n)
    version, build = (-signed) % 100000, (-signed) // 100000
    if version < 750:
        return make(0, 0, 0, 0, n)
    return make(3, version // 100, version // 10 % 10, version % 10, build)

def supported(c):
    triple = (c >> 3 & 0x1FFF, c >> 16 & 0xFF, c >> 24 & 0xFF)
    if c & 7 == 4:
        return (8, 8, 0) <= triple < (9, 7, 0)
    return c & 7 == 3 and triple == (9, 8, 0)

numbers = list(range(0, 100001)) + list(range(-1000000, 1))
numbers += [2**31 - 2, 2**31 - 1, -2**31, -2**31 + 1, -2**31 + 2, 2**32 - 1, 2**32 - 2]
words = array("Q")
for signed in numbers:
    n = signed % (1 << 32)
    c = code(n)
    words.append(n << 1 | supported(c))
    words.append(c)
sys.stdout.buffer.write(words.tobytes())
)";

TEST(capture_version_code, agrees_with_a_python_recomputation)
{
    const char* python = "/usr/bin/python3";
    // The comparison needs an interpreter; without one the test is skipped, not failed, and the
    // tables above still cover the borders.
    if (!std::filesystem::exists(python)) {
        GTEST_SKIP() << "no " << python;
    }
    testing::temporary_directory_t directory;
    testing::write_text_file(directory / "reference.py", reference_script);
    // The quotes keep a temporary path with blanks in it together as one shell argument.
    const std::string command = std::string(python) + " '" + (directory / "reference.py").string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    // The size is even so that a full read ends between two pairs. fread comes back short only at
    // the end of the output or on an error, so an odd count means that the script was cut off.
    std::vector<std::uint64_t> words(2 * 4096);
    std::size_t entries = 0;
    std::size_t mismatches = 0;
    while (const std::size_t count = std::fread(words.data(), sizeof(std::uint64_t), words.size(), pipe)) {
        ASSERT_EQ(count % 2, 0u);
        for (std::size_t i = 0; i < count; i += 2, ++entries) {
            // The first word of a pair holds the protocol above its lowest bit and the supported
            // flag in it: 965 arrives as 1931, which is 965 * 2 + 1. The second word is the whole
            // raw code.
            const auto protocol = static_cast<std::uint32_t>(words[i] >> 1);
            const bool supported = (words[i] & 1) != 0;
            const auto code = make_capture_version_code(protocol);
            // The counter is raised on a mismatch alone, because && comes after the comparison.
            // Ten are printed to keep the output readable, and the rest still count towards the
            // total below.
            if ((code.raw() != words[i + 1] || check_protocol_version(protocol) != supported) && ++mismatches <= 10) {
                ADD_FAILURE() << "protocol " << protocol << ": code " << code.raw() << " vs " << words[i + 1]
                              << ", supported " << check_protocol_version(protocol) << " vs " << supported;
            }
        }
    }
    // An empty or shortened output would otherwise pass with no mismatches. The exit status
    // catches a script that failed, and the entry count below catches one that stopped early.
    EXPECT_EQ(::pclose(pipe), 0);
    // 0 to 100,000 is 100,001 numbers, -1,000,000 to 0 is 1,000,001, and seven lie at the edges of
    // 32 bits. 0 is in both ranges and is counted twice.
    EXPECT_EQ(entries, 100001u + 1000001u + 7u);
    EXPECT_EQ(mismatches, 0u);
}

} // namespace
} // namespace vantor::ozqformat
