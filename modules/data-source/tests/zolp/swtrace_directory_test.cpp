/*
 * Checks how a message declaration becomes a typed argument list and how declarations fill a
 * directory indexed by id. parse_arguments pairs a string of type letters with a comma-separated
 * name list, and directory_builder_t then places entries until finish hands over the directory.
 * Malformed type or name lists are codec failures, while bad field sizes and misplaced ids are
 * assertions, so the tests use a different catcher for each.
 */
#include <gtest/gtest.h>

#include "assertion_text.hpp"
#include "data-source/zolp/swtproto/directory.hpp"
#include "testing/codec_failure.hpp"

namespace vantor::ds::zolp::swtproto {
namespace {

using testing::assertion_text_of;
using testing::codec_failure_of;
using testing::codec_failure_t;

constexpr int zolp_code = static_cast<int>(codec_error_t::invalid_zolp_data);

TEST(swtrace_directory, argument_types_follow_the_field_sizes)
{
    using enum swtrace_type_t;
    const auto narrow = parse_arguments("@tpI", "a, b", 4, 4);
    EXPECT_EQ(narrow,
              (std::vector<swtrace_argument_t>{{u64, "timestamp"}, {u32, "thread_id"}, {u32, "a"}, {u32, "b"}}));
    const auto wide = parse_arguments("@tpI", "a, b", 8, 8);
    EXPECT_EQ(wide, (std::vector<swtrace_argument_t>{{u64, "timestamp"}, {u64, "thread_id"}, {u64, "a"}, {u32, "b"}}));
    const auto all = parse_arguments("ILilFs", "u32,u64,i32,i64,f64,text", 8, 8);
    EXPECT_EQ(all, (std::vector<swtrace_argument_t>{
                       {u32, "u32"}, {u64, "u64"}, {i32, "i32"}, {i64, "i64"}, {f64, "f64"}, {string, "text"}}));
    EXPECT_TRUE(parse_arguments("", "", 8, 8).empty());
    EXPECT_EQ(assertion_text_of([] { parse_arguments("p", "a", 8, 2); }), "Invalid field_size_t");
    EXPECT_EQ(assertion_text_of([] { parse_arguments("t", "", 16, 8); }), "Invalid field_size_t");
}

TEST(swtrace_directory, name_list_errors)
{
    struct case_t {
        const char* types;
        const char* names;
        const char* text; // "" when accepted
    };
    // Blank text after the comma behind the last needed name is tolerated, but a blank between
    // commas is an empty name. With "@" no name is needed, so even a single space is too many. In
    // "Ix" the unknown letter is reported, not the name that is missing for it. Blanks and commas
    // among the type letters are refused like other unknown letters.
    const case_t cases[] = {
        {"I", "a,b", "Too many names received"},
        {"II", "a", "An empty name string was received"},
        {"II", "a,,b", "An empty name string was received"},
        {"II", "a, ,b", "An empty name string was received"},
        {"II", "a,b,", ""},
        {"II", "a,b, \t", ""},
        {"@", " ", "Too many names received"},
        {"I", "", "An empty name string was received"},
        {"Ix", "a", "An unexpected type was received"},
        {"I I", "a,b", "An unexpected type was received"},
        {"I,I", "a,b", "An unexpected type was received"},
        {"S", "a", "An unexpected type was received"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.types) + " / " + c.names);
        // A default codec_failure_t means that parsing went through.
        const codec_failure_t expected = *c.text ? codec_failure_t{zolp_code, c.text} : codec_failure_t{};
        EXPECT_EQ(codec_failure_of([&] { parse_arguments(c.types, c.names, 8, 8); }), expected);
    }
}

// Names lose control bytes and spaces at their ends, never the bytes
// of UTF-8 characters.
TEST(swtrace_directory, names_keep_their_utf8_edges)
{
    // Bytes from 0x80 up are negative where char is signed, so trimming by a plain comparison with
    // the space would eat the edges of these names. Spaces inside a name stay. Hex escapes run on
    // over following hex digits, so a letter from a to f must not come right after one.
    const auto arguments = parse_arguments("III", " \x01Z\xC3\xA4hler\xC3\xBC\n,\xC3\xA9,\t x y \x20", 8, 8);
    ASSERT_EQ(arguments.size(), 3u);
    EXPECT_EQ(arguments[0].name, "Z\xC3\xA4hler\xC3\xBC");
    EXPECT_EQ(arguments[1].name, "\xC3\xA9");
    EXPECT_EQ(arguments[2].name, "x y");
    const auto leading_high = parse_arguments("I", "\x80name", 8, 8);
    EXPECT_EQ(leading_high[0].name, "\x80name");
}

directory_entry_t entry(std::uint32_t id, std::string name)
{
    // With id 0 and an empty name this equals a default directory_entry_t, which the builder
    // cannot tell from a free place.
    return {id, std::move(name), "", {}};
}

TEST(swtrace_directory, entries_are_placed_by_id)
{
    directory_builder_t builder(3);
    builder.add_entry(entry(2, "two"));
    builder.add_entry(entry(0, "zero"));
    EXPECT_EQ(assertion_text_of([&] { builder.add_entry(entry(3, "three")); }), "e.id < entries.size()");
    EXPECT_EQ(assertion_text_of([&] { builder.add_entry(entry(2, "again")); }),
              "entries[e.id] == directory_entry_t {}");
    builder.add_entry(entry(1, "one"));
    // The two refused entries are not counted: three accepted ones bring 3 down to 0.
    EXPECT_EQ(builder.remaining(), 0u);
    const directory_t directory = std::move(builder).finish();
    ASSERT_EQ(directory.entries.size(), 3u);
    EXPECT_EQ(directory.entries[0].name, "zero");
    EXPECT_EQ(directory.entries[1].name, "one");
    EXPECT_EQ(directory.entries[2].name, "two");
    EXPECT_TRUE(directory.is_declared(2));
    // Asking for an id past the end is allowed and answers false.
    EXPECT_FALSE(directory.is_declared(3));
}

// A declaration equal to the default entry looks undeclared and may be
// declared over; the id it leaves out stays undeclared.
TEST(swtrace_directory, a_default_declaration_can_be_declared_over)
{
    directory_builder_t builder(2);
    // Both declarations go to id 0, so the count of 2 is used up while id 1 gets nothing.
    builder.add_entry(entry(0, ""));
    builder.add_entry(entry(0, "zero"));
    const directory_t directory = std::move(builder).finish();
    EXPECT_EQ(directory.entries[0].name, "zero");
    EXPECT_TRUE(directory.is_declared(0));
    EXPECT_FALSE(directory.is_declared(1));
}

} // namespace
} // namespace vantor::ds::zolp::swtproto
