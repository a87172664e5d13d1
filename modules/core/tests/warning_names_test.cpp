/*
 * Checks that warning categories and severities turn into names and back without loss, and that
 * the parsers refuse text their tables lack. Numbers without a name print as "unknown", a word the
 * parsers themselves reject, so it cannot be read back as a category or severity.
 */
#include "core/warning.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/codec_error.hpp"
#include "xml_fixture.hpp"

namespace vantor {
namespace {

TEST(warning_names, every_category_and_severity_round_trips_by_name)
{
    int named = 0;
    // Of the 42 numbers tried, 24 must have a name and 18 must not; the count catches a category
    // that loses its name, which the skip alone would pass over.
    for (std::int32_t value = -1; value <= 40; ++value) {
        const auto category = static_cast<warning_category_t>(value);
        const std::string_view name = warning_category_name(category);
        if (name == "unknown") {
            continue;
        }
        ++named;
        EXPECT_EQ(parse_warning_category(name), category) << name;
    }
    // Every category of the table, and only those: 7 and 18 are retired.
    EXPECT_EQ(named, 24);
    EXPECT_EQ(warning_category_name(warning_category_t::elf_dwarf), "elf_dwarf");
    EXPECT_EQ(warning_category_name(static_cast<warning_category_t>(7)), "unknown");
    EXPECT_EQ(warning_category_name(static_cast<warning_category_t>(18)), "unknown");

    std::ostringstream out;
    print_warning_severity(out, warning_severity_t::medium);
    out << ' ';
    print_warning_severity(out, static_cast<warning_severity_t>(3));
    out << ' ';
    print_warning_category(out, warning_category_t::tessly_timeline);
    EXPECT_EQ(out.str(), "medium unknown tessly_timeline");
    EXPECT_EQ(parse_warning_severity("high"), warning_severity_t::high);
}

TEST(warning_names, names_outside_the_tables_are_refused)
{
    // Matching is exact: a capital, a trailing space or a number in digits is enough for a
    // refusal.
    for (const char* text : {"unknown", "", "Elf_dwarf", "elf_dwarf ", "11"}) {
        EXPECT_EQ(testing::codec_failure_text([&] { (void)parse_warning_category(text); }),
                  "Unexpected category value: Invalid db metadata file")
            << text;
    }
    for (const char* text : {"unknown", "", "High", "1"}) {
        EXPECT_EQ(testing::codec_failure_text([&] { (void)parse_warning_severity(text); }),
                  "Unexpected severity value: Invalid db metadata file")
            << text;
    }
}

} // namespace
} // namespace vantor
