/*
 * Checks a set of numbered files in one directory that are mapped on demand and read as slices. An
 * index leads to a file path, then to a mapping that is kept, and from there to a part of its
 * bytes. A caller has to ask exists before it maps or slices a file, because an absent or empty
 * file raises an assertion. The range tests compare the text of that assertion, so they also fix
 * which check comes first.
 */
#include "ozqformat/capture/data_mapping_set.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "assertion_text.hpp"
#include "temporary_directory.hpp"

namespace vantor::ozqformat::capture {
namespace {

using testing::temporary_directory_t;
using testing::write_text_file;

using testing::assertion_text_of;

TEST(data_mapping_set, file_names_are_ten_digit_indices)
{
    const data_mapping_set_t files("/captures/run1");
    EXPECT_EQ(files.file_path(0), "/captures/run1/0000000000");
    EXPECT_EQ(files.file_path(7), "/captures/run1/0000000007");
    // The largest 32-bit index has ten digits, so the padded names are all equally long and sort
    // in the order of their indices.
    EXPECT_EQ(files.file_path(4294967295u), "/captures/run1/4294967295");
}

TEST(data_mapping_set, present_files_are_counted_from_zero_without_a_gap)
{
    struct case_t {
        const char* name;
        // An entry "-" makes no file and leaves a gap at its index.
        std::vector<std::string> files; // "" makes an empty file, "/" a directory
        std::uint32_t count;
    };
    const std::vector<case_t> cases{
        {"no first file", {}, 0},
        {"files 0, 1 and 3", {"a", "b", "-", "d"}, 2},
        {"an empty file 1 between two", {"a", "", "c"}, 1},
        {"a directory named 0000000000", {"/"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        temporary_directory_t directory;
        data_mapping_set_t files(directory.path());
        // The position in the list is the file index. For files 0, 1 and 3 the count stops at the
        // gap and gives 2, although file 3 is there.
        for (std::uint32_t i = 0; i < c.files.size(); ++i) {
            if (c.files[i] == "/") {
                std::filesystem::create_directory(files.file_path(i));
            } else if (c.files[i] != "-") {
                write_text_file(files.file_path(i), c.files[i]);
            }
        }
        EXPECT_EQ(files.count(), c.count);
    }
}

TEST(data_mapping_set, absent_files_are_not_mapped)
{
    temporary_directory_t directory;
    data_mapping_set_t files(directory.path());
    write_text_file(files.file_path(0), "frames");
    write_text_file(files.file_path(1), "");
    // File 1 is on disk but has no bytes, and it is treated just like file 2, which was not
    // written.
    EXPECT_FALSE(files.exists(1));
    EXPECT_FALSE(files.exists(2));
    for (const std::uint32_t index : {1u, 2u}) {
        EXPECT_EQ(assertion_text_of([&] { files.get_mapping(index); }),
                  "invalid file index given, exists should be called first");
        EXPECT_EQ(assertion_text_of([&] { files.slice(index, 0, 0); }),
                  "invalid file index given, exists should be called first");
    }
}

TEST(data_mapping_set, each_file_is_mapped_once)
{
    temporary_directory_t directory;
    data_mapping_set_t files(directory.path());
    write_text_file(files.file_path(0), "0123456789");
    const byte_span_t first = files.get_mapping(0);
    ASSERT_EQ(first.size(), 10u);
    // Equal addresses show that the second call returned the kept mapping, and that a slice points
    // into it without a copy.
    EXPECT_EQ(files.get_mapping(0).data(), first.data());
    EXPECT_EQ(files.slice(0, 2, 3).data(), first.data() + 2);
    // Later changes of the directory do not reach a file already mapped.
    std::filesystem::remove(files.file_path(0));
    EXPECT_EQ(files.get_mapping(0).data(), first.data());
}

TEST(data_mapping_set, slices_stay_inside_the_file)
{
    temporary_directory_t directory;
    data_mapping_set_t files(directory.path());
    const std::string bytes = "0123456789abcdef";
    write_text_file(files.file_path(0), bytes);
    const std::uint64_t size = bytes.size();

    // An offset equal to the size is allowed as long as the length is 0.
    const byte_span_t end = files.slice(0, size, 0);
    EXPECT_TRUE(end.empty());
    const byte_span_t middle = files.slice(0, 4, 8);
    EXPECT_EQ(std::string(middle.begin(), middle.end()), "456789ab");
    const byte_span_t whole = files.slice(0, 0, size);
    EXPECT_EQ(whole.size(), size);

    struct case_t {
        std::uint64_t offset;
        std::uint64_t length;
        const char* failure;
    };
    // The file has 16 bytes. Offset 17 fails even with length 0, and 12 + 8 gives 20, which is
    // past the end. In the last row the sum would wrap to 0, so the offset has to be checked
    // before the sum.
    const std::vector<case_t> cases{
        {size + 1, 0, "offset <= mapping.size()"},
        {size - 4, 8, "(offset + length) <= mapping.size()"},
        // offset + length wraps to 4: it must not pass for a range inside.
        {8, UINT64_MAX - 3, "(offset + length) <= mapping.size()"},
        {UINT64_MAX, 1, "offset <= mapping.size()"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(assertion_text_of([&] { files.slice(0, c.offset, c.length); }), c.failure)
            << c.offset << " + " << c.length;
    }
}

} // namespace
} // namespace vantor::ozqformat::capture
