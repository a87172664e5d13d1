/*
 * Writes real files and reads them back, then writes to a device that refuses all data, to pin
 * down when bytes and errors come out. Failure texts are compared by prefix, which leaves the rest
 * of the message open. Buffering decides where an error shows: in the write, in the next call on
 * the sink, in the close, or in the log when only the destructor is left. A sink is closed before
 * its file is read, because bytes may sit in the buffer until then.
 */
#include "core/binary_file_sink.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <ios>
#include <ostream>
#include <string>

#include "recording_log_sink.hpp"
#include "temporary_directory.hpp"

namespace vantor {
namespace {

using testing::read_text_file;
using testing::temporary_directory_t;
using testing::write_text_file;

// Runs the operation and hands back the text of the ios_base::failure it throws. An exception of
// another type is not caught here and ends the calling test.
template <typename function_t>
std::string io_failure_of(function_t&& operation)
{
    try {
        operation();
    } catch (const std::ios_base::failure& failure) {
        EXPECT_EQ(failure.code(), std::io_errc::stream);
        return failure.what();
    }
    return "";
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.rfind(prefix, 0) == 0;
}

std::size_t open_file_descriptors()
{
    // The iterator itself holds a descriptor while it counts. Both counts in a comparison include
    // it, so it cancels out.
    const std::filesystem::directory_iterator entries("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

// Unbuffered, the default buffer, one the writes overflow, and one that holds
// every write until a seek or the close.
TEST(binary_file_sink, truncates_writes_and_patches)
{
    for (const std::size_t buffer_size :
         {std::size_t{0}, binary_file_sink_t::default_buffer_size, std::size_t{3}, std::size_t{1} << 20}) {
        SCOPED_TRACE(buffer_size);
        const temporary_directory_t directory;
        const auto path = directory / "data.db";
        // 25 characters, longer than the 8 of the final result, so a missing truncation would
        // leave a visible tail.
        write_text_file(path, "old contents that must go");
        binary_file_sink_t sink(path, buffer_size);
        EXPECT_TRUE(sink.is_open());
        EXPECT_EQ(sink.write("abcdef", 6), 6u);
        EXPECT_EQ(sink.tell(), 6);
        // From here abcdef becomes aXYdef, then aXYdeZ through the stream at offset 5, then
        // aXYdeZgh. A seek relative to the end has to count bytes that are still in the buffer.
        EXPECT_EQ(sink.seek(1, std::ios_base::beg), 1);
        sink.write("XY", 2);
        EXPECT_EQ(sink.seek(-1, std::ios_base::end), 5);
        sink.stream() << 'Z';
        EXPECT_EQ(sink.seek(0, std::ios_base::end), 6);
        sink.write("gh", 2);
        sink.close();
        EXPECT_FALSE(sink.is_open());
        EXPECT_EQ(read_text_file(path), "aXYdeZgh");
    }
}

TEST(binary_file_sink, a_closed_sink_refuses_everything_but_close)
{
    const temporary_directory_t directory;
    binary_file_sink_t sink(directory / "x");
    sink.close();
    EXPECT_NO_THROW(sink.close());
    EXPECT_TRUE(starts_with(io_failure_of([&] { sink.write("a", 1); }), "stream is closed"));
    EXPECT_TRUE(starts_with(io_failure_of([&] { sink.seek(0, std::ios_base::beg); }), "stream is closed"));
    EXPECT_TRUE(starts_with(io_failure_of([&] { sink.tell(); }), "stream is closed"));
    EXPECT_TRUE(starts_with(io_failure_of([&] { sink.stream(); }), "stream is closed"));
}

TEST(binary_file_sink, moving_hands_over_the_open_file)
{
    const temporary_directory_t directory;
    binary_file_sink_t first(directory / "a");
    first.write("1", 1);
    // The 1 may still be buffered at this point, so buffer and file must move together for the 2
    // to land after it.
    binary_file_sink_t second(std::move(first));
    EXPECT_FALSE(first.is_open());
    second.write("2", 1);
    binary_file_sink_t third(directory / "b");
    // third already has b open. After the assignment, closing it finishes a.
    third = std::move(second);
    third.close();
    EXPECT_EQ(read_text_file(directory / "a"), "12");
    EXPECT_EQ(read_text_file(directory / "b"), "");
}

TEST(binary_file_sink, an_uncreatable_file_names_the_quoted_path)
{
    const temporary_directory_t directory;
    // The parent directory is missing, so the open fails. The path also holds a quote, which the
    // quoted output of std::filesystem::path escapes with an ampersand.
    const auto path = directory / "no such dir" / "a\"b";
    EXPECT_EQ(io_failure_of([&] { binary_file_sink_t sink(path); })
                  .rfind("Failed to open \"" + (directory / "no such dir" / "a&\"b").string() +
                             "\": No such file or directory",
                         0),
              0u);
}

// A full disk must not pass for a complete file (/dev/full fails every write
// with ENOSPC).
TEST(binary_file_sink, write_and_close_failures_are_reported)
{
    ASSERT_TRUE(std::filesystem::exists("/dev/full"));
    const std::string failed = "Failed to write \"/dev/full\"";
    // Taken before the sinks are opened. The same count at the end shows that all four files were
    // released although each close failed.
    const std::size_t descriptors = open_file_descriptors();

    binary_file_sink_t buffered("/dev/full");
    buffered.write("x", 1); // still in the buffer
    EXPECT_TRUE(starts_with(io_failure_of([&] { buffered.close(); }), failed));
    EXPECT_FALSE(buffered.is_open());

    binary_file_sink_t large("/dev/full");
    const std::string block(1 << 20, 'x');
    // One MiB does not fit the default buffer, so it reaches the device during the write and fails
    // there.
    EXPECT_TRUE(starts_with(io_failure_of([&] { large.write(block.data(), block.size()); }), failed));

    // A buffer that takes the whole block fails no write: the close reports it.
    binary_file_sink_t held("/dev/full", 2 * block.size());
    EXPECT_EQ(held.write(block.data(), block.size()), block.size());
    EXPECT_TRUE(starts_with(io_failure_of([&] { held.close(); }), failed));
    EXPECT_FALSE(held.is_open());

    binary_file_sink_t formatted("/dev/full");
    // The insertion itself throws nothing. The stream keeps its failed state, and the next call on
    // the sink turns that into the exception.
    formatted.stream() << block;
    EXPECT_TRUE(starts_with(io_failure_of([&] { formatted.tell(); }), failed));

    // A failed close still releases the file.
    EXPECT_TRUE(starts_with(io_failure_of([&] { large.close(); }), failed));
    EXPECT_TRUE(starts_with(io_failure_of([&] { formatted.close(); }), failed));
    EXPECT_EQ(open_file_descriptors(), descriptors);
}

TEST(binary_file_sink, a_destructor_logs_the_failure_it_cannot_throw)
{
    // Has to exist before the sink is destroyed, since the record is made at the end of the inner
    // scope.
    const testing::recording_log_sink_t log;
    {
        binary_file_sink_t sink("/dev/full");
        sink.write("x", 1);
    }
    const auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::log_level_t::debug);
    EXPECT_EQ(records[0].file, "modules/core/src/binary_file_sink.cpp");
    EXPECT_TRUE(starts_with(records[0].text,
                            "Calling binary_file_sink_t::close() in the dtor caused an exception which was ignored: "
                            "Failed to write \"/dev/full\""))
        << records[0].text;
}

} // namespace
} // namespace vantor
