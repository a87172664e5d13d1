#include <gtest/gtest.h>

#include <vector>

#include "elfdwarf/detail/dwarf_forms.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using bytes_t = std::vector<std::uint8_t>;

TEST(dwarf_forms, readable_forms_are_the_ones_llvm_reads)
{
    for (const std::uint64_t form : {0x01, 0x03, 0x0e, 0x15, 0x17, 0x21, 0x2c, 0x1f01, 0x1f21}) {
        EXPECT_TRUE(is_readable_form(form)) << form;
    }
    // Reserved, indirect (the form would come from the data), beyond the
    // standard range, and vendor forms LLVM does not take.
    for (const std::uint64_t form : {0x00, 0x02, 0x16, 0x2d, 0x7f, 0x1f03, 0x2001, 0xffff}) {
        EXPECT_FALSE(is_readable_form(form)) << form;
    }
}

TEST(dwarf_forms, abbreviation_tables)
{
    // code 1: compile unit with children, name/string, low_pc/addr, an
    // implicit constant (its value, -3, follows the form); then the end.
    const bytes_t good{0x01, 0x11, 0x01, 0x03, 0x08, 0x11, 0x01, 0x0b, 0x21, 0x7d, 0x00, 0x00, 0x00};
    EXPECT_TRUE(abbreviation_table_is_readable(good, 0));
    bytes_t unknown = good;
    unknown[6] = 0x2d;
    EXPECT_FALSE(abbreviation_table_is_readable(unknown, 0));
    bytes_t indirect = good;
    indirect[4] = 0x16;
    EXPECT_FALSE(abbreviation_table_is_readable(indirect, 0));
    // A table that ends early, or an offset past the section, is the reader's to report.
    EXPECT_TRUE(abbreviation_table_is_readable(bytes_t(good.begin(), good.begin() + 5), 0));
    EXPECT_TRUE(abbreviation_table_is_readable(good, 100));
}

// A DWARF 5 line-table header up to its file names: directory format
// (path, string), `directories` directories, file format (path, `file_form`),
// `files` files.
bytes_t line_header(std::uint64_t file_form, std::uint8_t directories, std::uint8_t files)
{
    bytes_t header{0, 0, 0, 0, 5, 0, 8, 0, 0, 0, 0, 0, 1, 1, 1, 0xfb, 14, 13};
    header.insert(header.end(), 12, 0); // standard opcode lengths
    header.insert(header.end(), {1, 1, 0x08, directories});
    for (std::uint8_t i = 0; i < directories; ++i) {
        header.insert(header.end(), {'d', 0});
    }
    header.insert(header.end(), {1, 1, static_cast<std::uint8_t>(file_form), files});
    header.insert(header.end(), 8, 0);
    header[0] = static_cast<std::uint8_t>(header.size() - 4);
    return header;
}

TEST(dwarf_forms, line_table_headers)
{
    EXPECT_TRUE(line_table_header_is_readable(line_header(0x1f, 2, 2), 0));
    EXPECT_FALSE(line_table_header_is_readable(line_header(0x16, 2, 2), 0));
    EXPECT_FALSE(line_table_header_is_readable(line_header(0x55, 2, 2), 0));
    // Entries that take no bytes, or more entries than bytes are left: the
    // reader would loop over the count for ever.
    EXPECT_FALSE(line_table_header_is_readable(line_header(0x19, 0, 1), 0));
    EXPECT_FALSE(line_table_header_is_readable(line_header(0x0b, 0, 100), 0));
    // Version 4 names no forms.
    bytes_t v4 = line_header(0x55, 2, 2);
    v4[4] = 4;
    EXPECT_TRUE(line_table_header_is_readable(v4, 0));
}

} // namespace
} // namespace vantor::elfdwarf::detail
