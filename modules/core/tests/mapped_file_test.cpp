/*
 * Tests mapping a file into memory and the conversion of Windows paths to their extended-length
 * form. The mapping constructor takes the caller's location, for its error text, and a pause
 * function that it calls between attempts; the tests pass one that records the wait instead of
 * sleeping. The path conversion gets its view of the system as an argument, so Windows rules can
 * be tested on another platform.
 */
#include "core/mapped_file.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ios>
#include <string>
#include <vector>

#include "temporary_directory.hpp"

namespace vantor {
namespace {

using testing::temporary_directory_t;
using testing::write_text_file;

// Kept at namespace scope because record_pause is passed as a plain function and has no object to
// store into. Nothing here locks it, so mappings must be made on the test's thread.
std::vector<std::chrono::milliseconds> pauses;
void record_pause(std::chrono::milliseconds pause)
{
    pauses.push_back(pause);
}

class mapped_file_test : public ::testing::Test {
protected:
    // The vector outlives each fixture, so pauses left by one test would otherwise show up in the
    // next.
    void SetUp() override { pauses.clear(); }
    temporary_directory_t directory;
};

TEST_F(mapped_file_test, maps_the_whole_file_and_copies_share_it)
{
    const auto path = directory / "data.bin";
    write_text_file(path, "0123456789");
    // Held in an optional so that the first mapping can be destroyed while its copy lives on. The
    // bytes are read only after the reset, which shows that the copy keeps the mapping alive.
    std::optional<mapped_file_t> original(std::in_place, path, source_location_t::current(), &record_pause);
    const mapped_file_t copy = *original;
    original.reset();
    ASSERT_TRUE(copy.is_open());
    const byte_span_t bytes = copy.span();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), "0123456789");
    EXPECT_EQ(copy.size(), 10u);
    copy.prefetch();
    EXPECT_TRUE(pauses.empty());
}

TEST_F(mapped_file_test, an_empty_file_maps_at_once_to_the_empty_span)
{
    const auto path = directory / "empty.bin";
    write_text_file(path, "");
    // mmap refuses a length of zero, so an empty file is a case of its own: it succeeds with a
    // null span and is_open() false. Callers must not take is_open() false as a failure.
    const mapped_file_t mapping(path, source_location_t::current(), &record_pause);
    EXPECT_TRUE(mapping.empty());
    EXPECT_FALSE(mapping.is_open());
    EXPECT_EQ(mapping.span().data(), nullptr);
    EXPECT_EQ(mapping.span().size(), 0u);
    EXPECT_TRUE(pauses.empty());
}

TEST_F(mapped_file_test, an_unmappable_path_fails_after_five_attempts)
{
    struct case_t {
        std::filesystem::path path;
        std::string reason;
    };
    const case_t cases[] = {
        {directory / "missing.bin", "failed opening file: No such file or directory"},
        {directory.path(), "failed mapping file: not a regular file"},
    };
    for (const auto& c : cases) {
        pauses.clear();
        // 20 is the length of the name, and 77 is the line expected at the end of the message.
        const source_location_t caller("modules/x/reader.cpp", 20, 77);
        try {
            const mapped_file_t mapping(c.path, caller, &record_pause);
            ADD_FAILURE() << "mapped " << c.path;
        } catch (const std::ios_base::failure& failure) {
            EXPECT_EQ(failure.code(), std::io_errc::stream);
            // rfind with position 0 matches only at the start. A prefix is compared because the
            // library may add the error code's own text to what().
            EXPECT_EQ(std::string(failure.what())
                          .rfind("Failed to mmap file " + c.path.string() + " after 5 attempts due to " + c.reason +
                                     " @ modules/x/reader.cpp:77",
                                 0),
                      0u)
                << failure.what();
        }
        // Five attempts have four gaps of 200 ms; there is no pause after the last failure.
        EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(200)));
    }
}

TEST_F(mapped_file_test, the_default_caller_is_the_constructing_code)
{
    // The constructor call must stay exactly two lines below this one, since its line number is
    // expected in the message.
    const int line = __LINE__ + 2;
    try {
        const mapped_file_t mapping(directory / "missing.bin", source_location_t::current(), &record_pause);
    } catch (const std::ios_base::failure& failure) {
        EXPECT_NE(
            std::string(failure.what()).find(" @ modules/core/tests/mapped_file_test.cpp:" + std::to_string(line)),
            std::string::npos)
            << failure.what();
    }
}

TEST(extended_length_path, windows_conversion)
{
    // A stand-in for the C runtime's full-path function: current directory
    // C:\work, drive D's current directory D:\dcur, a 260-character buffer.
    const windows_path_environment_t environment{
        [](const std::wstring& path) -> std::optional<std::wstring> {
            std::wstring full;
            // A bare drive stands for that drive's current directory. The over-long "D:" case
            // below can learn D:\dcur only through a shorter query such as this, because its own
            // full path is refused.
            if (path == L"D:") {
                full = L"D:\\dcur";
            } else if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') {
                full = path;
            } else if (path.size() >= 2 && path[1] == L':') {
                full = std::wstring(1, path[0]) + L":\\dcur\\" + path.substr(2);
            } else if (!path.empty() && path[0] == L'\\') {
                full = L"C:" + path;
            } else {
                full = L"C:\\work\\" + path;
            }
            // The 260 characters include the terminator, so 259 is the longest answer. Returning
            // nothing sends the conversion to its own way of making the path absolute.
            if (full.size() >= 260) {
                return std::nullopt;
            }
            return full;
        },
        L"C:\\work",
    };
    // Longer than the buffer by itself, so each path built from it is refused whatever stands in
    // front.
    const std::wstring long_name(300, L'n');
    struct case_t {
        std::wstring path;
        std::wstring expected;
    };
    const case_t cases[] = {
        {L"C:\\data\\x", L"\\\\?\\C:\\data\\x"},
        {L"C:/a/b", L"\\\\?\\C:\\a\\b"},
        {L"rel\\x", L"\\\\?\\C:\\work\\rel\\x"},
        {L"\\\\srv\\share\\x", L"\\\\srv\\share\\x"},
        {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
        {L"//srv/share", L"\\\\srv\\share"},
        {L"abc:def", L"abc:def"}, // first colon at index 3
        {L"D:rel", L"\\\\?\\D:\\dcur\\rel"},
        // Beyond the full-path buffer: made absolute here.
        {L"C:\\" + long_name, L"\\\\?\\C:\\" + long_name},
        {long_name, L"\\\\?\\C:\\work\\" + long_name},
        {L"\\" + long_name, L"\\\\?\\C:\\" + long_name},
        {L"D:" + long_name, L"\\\\?\\D:\\dcur\\" + long_name},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(windows_extended_length_path(c.path, environment), c.expected)
            << std::string(c.path.begin(), c.path.begin() + std::min<std::size_t>(c.path.size(), 20));
    }
    // On this platform the public function returns the path unchanged.
    EXPECT_EQ(to_extended_length_path("/tmp/x"), std::filesystem::path("/tmp/x"));
}

} // namespace
} // namespace vantor
