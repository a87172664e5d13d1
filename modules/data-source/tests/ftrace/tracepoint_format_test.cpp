/*
 * Checks how ftrace format texts become field descriptions, and how those descriptions then read
 * values out of raw record bytes. The first half climbs from the tab-separated line map through
 * single field lines to whole event and page header texts. The second half builds fields with
 * make_field and records with put and put_text, and reads them back, first as variants and then
 * through the typed readers. Broken preconditions are observed as text through assertion_text_of,
 * so those expected strings must match the checks letter by letter. Records are written in host
 * byte order and the expected values assume a little-endian machine.
 */
#include "data-source/ftrace/tracepoint_format.hpp"

#include "core/codec_error.hpp"

#include "assertion_text.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/ftrace_page_writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace vantor::ds::ftrace {
namespace {

using bytes_t = std::vector<std::uint8_t>;

// Besides the usual text, covers absent lines, repeated lines and lines without the usual blanks.
TEST(parse_header_event, reads_widths_and_type_codes_and_ignores_other_lines)
{
    EXPECT_EQ(parse_header_event(vantor::testing::ftrace_header_event_text),
              (tracepoint_header_event_t{5, 27, 32, 29, 30, 31}));
    // Without any line the widths are 0, while the type codes fall back to 29, 30 and 31.
    EXPECT_EQ(parse_header_event(""), (tracepoint_header_event_t{0, 0, 0, 29, 30, 31}));
    // Between lines the later type_len wins, 6 over 5. Within one line it is the first that wins,
    // as the many-keys test further down shows.
    EXPECT_EQ(parse_header_event("\ttype_len : 5 bits\n\n\n\ttype_len : 6 bits\n\tpadding : type == 7\n"),
              (tracepoint_header_event_t{6, 0, 0, 7, 30, 31}));
    EXPECT_EQ(parse_header_event("array:32\ntime_delta: 27bits\n"), (tracepoint_header_event_t{0, 27, 32, 29, 30, 31}));
}

// Two kinds of error are expected: a number that cannot be read is a std::system_error with a
// code, and a line of the wrong shape is an assertion with its text.
TEST(parse_header_event, rejects_hexadecimal_and_foreign_type_codes_and_lines_with_two_keys)
{
    try {
        // 0x1d is 29, the usual code, but only decimal digits are accepted.
        parse_header_event("\tpadding : type == 0x1d\n");
        ADD_FAILURE() << "no error";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::invalid_argument);
    }
    EXPECT_EQ(testing::assertion_text_of([] { parse_header_event("\tpadding : kind == 29\n"); }),
              "invalid header_event type code");
    EXPECT_EQ(testing::assertion_text_of([] { parse_header_event("\ttype_len : 5 bits\tarray : 32 bits\n"); }),
              "field_map.size() < 2");
}

// Builds a field line as the kernel writes it, with its leading tab but without a newline, so
// tests can join several lines or put two declarations on one.
std::string field_line(std::string_view declaration, std::uint32_t offset, std::uint32_t size, int is_signed)
{
    return "\tfield:" + std::string(declaration) + ";\toffset:" + std::to_string(offset) +
           ";\tsize:" + std::to_string(size) + ";\tsigned:" + std::to_string(is_signed) + ";";
}

// Runs one line through the map and the field parser. A line that the parser skips gives an empty
// vector, so callers check the size before they use an element.
std::vector<tracepoint_field_t> parse_line(std::string_view line)
{
    tracepoint_line_map_t map;
    map.assign(line);
    std::vector<tracepoint_field_t> fields;
    parse_format_field_line(map, fields);
    return fields;
}

// Each expected field reads: type text, then value type, element count, element size and
// signedness, then name and offset.
TEST(parse_format_field_line, classifies_declarations)
{
    using enum tracepoint_value_type_t;
    // The element size follows from the whole size and the count: "short pair[3]" with 6 bytes is
    // 3 elements of 2. TASK_COMM_LEN is no number, so that array stays one block of 16 bytes of
    // type other. A char of 1 byte is a character, but one of 4080 bytes is other. A __data_loc
    // field describes the 4-byte location word, not the data it points to, and empty brackets
    // without __data_loc mean text up to the end of the record.
    const struct {
        std::string line;
        tracepoint_field_t expected;
    } cases[] = {
        {field_line("unsigned short common_type", 0, 2, 0),
         {"unsigned short", {integer, 1, 2, false}, "common_type", 0}},
        {field_line("char comm[16]", 8, 16, 0), {"char", {character, 16, 1, false}, "comm", 8}},
        {field_line("int values[4]", 8, 16, 1), {"int", {integer, 4, 4, true}, "values", 8}},
        {field_line("short pair[3]", 8, 6, 1), {"short", {integer, 3, 2, true}, "pair", 8}},
        {field_line("u8 mac[6]", 2, 6, 0), {"u8", {integer, 6, 1, false}, "mac", 2}},
        {field_line("char comm[TASK_COMM_LEN]", 8, 16, 0), {"char", {other, 1, 16, false}, "comm", 8}},
        {field_line("u64 none[0]", 8, 0, 0), {"u64", {other, 1, 0, false}, "none", 8}},
        {field_line("__data_loc char[] name", 8, 4, 0), {"char[]", {dynamic_location, 1, 4, false}, "name", 8}},
        {field_line("__data_loc u64[] addrs", 24, 4, 0), {"u64[]", {dynamic_location, 1, 4, false}, "addrs", 24}},
        {field_line("char buf[]", 16, 0, 0), {"char", {trailing_string, 1, 0, false}, "buf", 16}},
        {field_line("bool flag", 16, 1, 0), {"bool", {boolean, 1, 1, false}, "flag", 16}},
        {field_line("bool flags[2]", 16, 2, 0), {"bool", {boolean, 2, 1, false}, "flags", 16}},
        {field_line("char c", 16, 1, 1), {"char", {character, 1, 1, true}, "c", 16}},
        {field_line("unsigned char c", 16, 1, 0), {"unsigned char", {integer, 1, 1, false}, "c", 16}},
        {field_line("char data", 16, 4080, 0), {"char", {other, 1, 4080, false}, "data", 16}},
        {field_line("void * callsite", 16, 8, 0), {"void *", {integer, 1, 8, false}, "callsite", 16}},
        {field_line(" u64 timestamp", 0, 8, 0), {"u64", {integer, 1, 8, false}, "timestamp", 0}},
        {field_line("struct x blob", 4, 12, 0), {"struct x", {other, 1, 12, false}, "blob", 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto fields = parse_line(c.line);
        // Must stop the test on a wrong count, because the next line reads the first element.
        ASSERT_EQ(fields.size(), 1u);
        EXPECT_EQ(fields[0], c.expected);
    }
}

// The kernel declares some dynamic locations without brackets; the text we
// build from would make them fail "(!is_dataloc) || is_dynarray" and end the
// decoding of a valid capture.
TEST(parse_format_field_line, a_bracketless_data_loc_declaration_is_a_dynamic_location)
{
    // The type text stays "cpumask_t", without brackets. Only missing brackets are tolerated: a
    // fixed length, as in "__data_loc char[16]", is still rejected in the next test.
    const auto fields = parse_line(field_line("__data_loc cpumask_t cpumask", 8, 4, 0));
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0], (tracepoint_field_t{
                             "cpumask_t", {tracepoint_value_type_t::dynamic_location, 1, 4, false}, "cpumask", 8}));
}

TEST(parse_format_field_line, rejects_inconsistent_declarations_and_skips_incomplete_lines)
{
    // No whole element size times 4 makes 15, and none times 32 makes 16, so both arrays
    // contradict their own size.
    EXPECT_EQ(testing::assertion_text_of([] { parse_line(field_line("int values[4]", 8, 15, 1)); }),
              "(unit_count * unit_size) == size");
    EXPECT_EQ(testing::assertion_text_of([] { parse_line(field_line("int values[32]", 8, 16, 1)); }),
              "(unit_count * unit_size) == size");
    EXPECT_EQ(testing::assertion_text_of([] { parse_line(field_line("__data_loc char[16] name", 8, 4, 0)); }),
              "(!is_dataloc) || is_dynarray");
    // A line without its signed or its field key is passed over silently, whereas a key whose
    // number cannot be read, or is negative, is an error.
    EXPECT_TRUE(parse_line("\tfield:int x;\toffset:0;\tsize:4;").empty());
    EXPECT_TRUE(parse_line("\toffset:0;\tsize:4;\tsigned:0;").empty());
    EXPECT_THROW(parse_line("\tfield:int x;\toffset:zero;\tsize:4;\tsigned:0;"), std::system_error);
    EXPECT_THROW(parse_line("\tfield:int x;\toffset:0;\tsize:-4;\tsigned:0;"), std::system_error);
}

using pieces_t = std::vector<std::pair<std::string_view, std::string_view>>;

// Copies the pairs in line order into a vector that EXPECT_EQ can compare and print. The pairs are
// views, so the text behind them must outlive the result.
pieces_t pieces_of(const tracepoint_line_map_t& map)
{
    return {map.pieces().begin(), map.pieces().end()};
}

// "k0\tk1\t...": `count` distinct keys, each with an empty value.
std::string distinct_keys_line(std::size_t count)
{
    // Each key brings its own leading tab, so two such lines, or one line and another piece, can
    // be joined without the keys running together.
    std::string line;
    for (std::size_t i = 0; i < count; ++i) {
        line += "\tk" + std::to_string(i);
    }
    return line;
}

// A piece is split at its first colon, so "a:b:c" has the value "b:c". Stripping takes control
// characters as well as blanks, which leaves "z" of the piece with \x01 and \x02 around it.
TEST(tracepoint_line_map, splits_at_tabs_strips_and_keeps_the_first_of_a_key)
{
    const struct {
        std::string_view line;
        pieces_t expected;
    } cases[] = {
        {"\t\t name : a;b; \tname:second\tkeyonly\t offset :\t", {{"name", "a;b"}, {"keyonly", ""}, {"offset", ""}}},
        {"", {}},
        {"\t\t", {}},
        {"a:1\ta:2\ta:3", {{"a", "1"}}},
        // The first piece wins even when its value is empty.
        {"k\tk:v", {{"k", ""}}},
        {"a:1\tb:2\ta :3\t b:4;;", {{"a", "1"}, {"b", "2"}}},
        // Blank pieces and pieces without a key share the empty key.
        {":x\t \t:y", {{"", "x"}}},
        // One final ";" goes, after the stripping; a second stays.
        {"x: v ;;\ty:w; ", {{"x", "v ;"}, {"y", "w"}}},
        {"a:b:c\t\x01z\x02:\x1f\x20", {{"a", "b:c"}, {"z", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.line)));
        tracepoint_line_map_t map;
        map.assign(c.line);
        EXPECT_EQ(pieces_of(map), c.expected);
        // The list of pieces and the lookup are checked separately, so that a piece that is stored
        // but cannot be found is noticed.
        for (const auto& [key, value] : c.expected) {
            EXPECT_EQ(map.find(key), value) << key;
        }
        EXPECT_FALSE(map.find("missing"));
    }

    // A map reused for a shorter line holds only that line's pieces.
    tracepoint_line_map_t map;
    // A map never assigned finds nothing, not even the empty key that blank pieces would have put
    // there.
    EXPECT_FALSE(map.find(""));
    // 300 distinct keys and a second k7. The size stays 300 and k7 keeps its empty first value
    // instead of "again".
    const std::string long_line = distinct_keys_line(300) + "\tk7:again";
    map.assign(long_line);
    EXPECT_EQ(map.size(), 300u);
    EXPECT_EQ(map.find("k7"), "");
    EXPECT_EQ(map.find("k299"), "");
    // Reuses a key of the long line with a new value, so that both a leftover value and a leftover
    // key, k299, would be seen.
    map.assign("k7:new");
    EXPECT_EQ(pieces_of(map), (pieces_t{{"k7", "new"}}));
    EXPECT_FALSE(map.find("k299"));
}

// Each key of a line was compared with every key before it: a 160 KB
// header_event line of distinct keys took 13 s. The line's pieces, their
// order and the failures of the parsers stay as they were.
TEST(tracepoint_line_map, a_line_of_many_keys_costs_a_few_comparisons_per_key)
{
    constexpr std::size_t keys = 20000;
    const std::string distinct = distinct_keys_line(keys);
    // Every key comes twice: 40000 pieces of which 20000 are kept, so the repeated half exercises
    // the search for keys already present.
    const std::string twice = distinct + distinct;
    tracepoint_line_map_t map;
    // Counting comparisons rather than time keeps the result the same on a slow machine. The bound
    // is 3 * 2 * 20000 = 120000, against 400 million for keys * keys.
    map.assign(twice);
    ASSERT_EQ(map.size(), keys);
    // Three per piece at most; each piece against all before it made keys * keys.
    EXPECT_LE(map.key_comparisons(), 3 * 2 * keys);
    // Samples the first, middle and last key to show that the order of the line is kept.
    for (const std::size_t i : {std::size_t{0}, keys / 2, keys - 1}) {
        EXPECT_EQ(map.pieces()[i].first, "k" + std::to_string(i));
        EXPECT_EQ(map.find("k" + std::to_string(i)), "");
    }

    // The long line is still refused for its many keys, with the same text as a line of two.
    EXPECT_EQ(testing::assertion_text_of([&] { parse_header_event(distinct + "\n"); }), "field_map.size() < 2");
    std::string one_key;
    for (std::size_t i = 0; i < keys; ++i) {
        // 20000 pieces with the same key and values that run from 1 to 7 and start over. The map
        // keeps the first, "1 bits", so the line counts as having one key and the width is 1.
        one_key += "\ttype_len : " + std::to_string(i % 7 + 1) + " bits";
    }
    EXPECT_EQ(parse_header_event(one_key + "\n").type_len_bits, 1u);
    // Two declarations on one line, with thousands of foreign keys between them. The first field,
    // offset, size and signed win, so one field comes out, "first" at offset 4, and the second
    // declaration leaves no trace.
    const auto fields =
        parse_line(field_line("int first", 4, 4, 1) + "\t" + distinct + field_line("long second", 8, 8, 0));
    EXPECT_EQ(fields,
              (std::vector<tracepoint_field_t>{{"int", {tracepoint_value_type_t::integer, 1, 4, true}, "first", 4}}));
}

// Keys chosen offline so that a fixed string hash puts them all
// in the first slots of the index make one cluster, which every new key
// probes to its end. Seeded, they spread; the map is the same.
TEST(tracepoint_line_map, keys_clustered_by_a_fixed_hash_still_cost_a_few_comparisons_each)
{
    constexpr std::size_t keys = 4000;
    // The index of a line of `keys` pieces has bit_ceil(2 * keys) slots.
    const std::size_t mask = std::bit_ceil(2 * keys) - 1;
    std::vector<std::string> clustered;
    std::string line;
    for (std::uint64_t i = 0; clustered.size() < keys; ++i) {
        std::string key = "k" + std::to_string(i);
        // Keeps only keys whose unseeded hash falls into the first 500 of the 8192 slots. About
        // one candidate in 16 does, so some 65000 are tried.
        if ((std::hash<std::string_view>{}(key) & mask) < keys / 8) {
            // The value is the key's position in the line, taken before the push_back raises it;
            // the key is used here before it is moved away. The lookups below compare against that
            // number.
            line += "\t" + key + ":" + std::to_string(clustered.size());
            clustered.push_back(std::move(key));
        }
    }
    tracepoint_line_map_t map;
    map.assign(line);
    ASSERT_EQ(map.size(), keys);
    // Probing the fixed hash's cluster made about keys * keys / 2.
    EXPECT_LE(map.key_comparisons(), 3 * keys);
    for (const std::size_t i : {std::size_t{0}, keys / 2, keys - 1}) {
        EXPECT_EQ(map.pieces()[i].first, clustered[i]);
        EXPECT_EQ(map.find(clustered[i]), std::to_string(i));
    }
}

// Covers a whole event text: the blank line between the common and the event's own fields does not
// end the list, and the order of the lines is the order of the fields.
TEST(parse_tracepoint_format, reads_name_id_print_format_and_fields_in_order)
{
    const std::string text =
        "name: sched_switch\nID: 372\nformat:\n" + field_line("unsigned short common_type", 0, 2, 0) + "\n\n" +
        field_line("char prev_comm[16]", 8, 16, 0) + "\n" + field_line("pid_t prev_pid", 24, 4, 1) +
        "\n\nprint fmt: \"prev_comm=%s\", REC->prev_comm\n";
    const auto format = parse_tracepoint_format(text);
    EXPECT_EQ(format.name, "sched_switch");
    EXPECT_EQ(format.id, 372u);
    // The print format keeps its quotes and arguments and loses only the key and the final
    // newline.
    EXPECT_EQ(format.print_format, "\"prev_comm=%s\", REC->prev_comm");
    ASSERT_EQ(format.fields.size(), 3u);
    EXPECT_EQ(format.fields[2].name, "prev_pid");
    // Asserted first because the next line dereferences the pointer.
    ASSERT_NE(find_field(format, "prev_comm"), nullptr);
    EXPECT_EQ(find_field(format, "prev_comm")->offset, 8u);
    // Names are matched whole, so a prefix of prev_comm finds nothing, and that is a null pointer
    // rather than an error.
    EXPECT_EQ(find_field(format, "prev_com"), nullptr);
}

TEST(parse_tracepoint_format, code_25_carries_the_whole_text_when_there_is_no_field)
{
    const std::string text = "name: empty\nID: 5\nformat:\n\tnot a field\nprint fmt: \"\"\n";
    // The plus signs turn the two lambdas into plain function pointers of one type, which the
    // braced list needs to be looped over.
    for (const auto parse :
         {+[](std::string_view t) { parse_tracepoint_format(t); }, +[](std::string_view t) { parse_header_page(t); }}) {
        try {
            parse(text);
            ADD_FAILURE() << "no error";
        } catch (const codec_exception_t& error) {
            EXPECT_EQ(error.code(), codec_error_t::invalid_tracepoint_format);
            // Only the beginning of the message is compared, so anything may follow the text.
            EXPECT_EQ(std::string(error.what()).substr(0, text.size()), text);
        }
    }
}

// The third line does not begin with a tab and is ignored, so four lines give three fields.
TEST(parse_header_page, reads_the_tab_led_field_lines)
{
    const auto fields = parse_header_page("\tfield: u64 timestamp;\toffset:0;\tsize:8;\tsigned:0;\n"
                                          "\tfield: local_t commit;\toffset:8;\tsize:8;\tsigned:1;\n"
                                          "field: int ignored;\toffset:8;\tsize:4;\tsigned:1;\n"
                                          "\tfield: char data;\toffset:16;\tsize:4080;\tsigned:0;\n");
    ASSERT_EQ(fields.size(), 3u);
    EXPECT_EQ(fields[1], (tracepoint_field_t{"local_t", {tracepoint_value_type_t::integer, 1, 8, true}, "commit", 8}));
    EXPECT_EQ(fields[2].type.value_type, tracepoint_value_type_t::other);
}

// The offset comes before count and size here, unlike in the struct itself. The type text stays
// empty, so the reading tests describe a field by its layout alone.
tracepoint_field_t make_field(tracepoint_value_type_t type, std::uint32_t offset, std::uint32_t count,
                              std::uint32_t size, bool is_signed = false)
{
    return {"", {type, count, size, is_signed}, "f", offset};
}

// Writes a value at any offset, aligned or not, through memcpy. Callers name the type because it
// sets the width: put<std::uint16_t> writes 2 bytes where the bare literal would be an int of 4.
// Nothing checks the end of the record.
template <typename value_t>
void put(bytes_t& record, std::size_t offset, value_t value)
{
    std::memcpy(record.data() + offset, &value, sizeof value);
}

// Adds no NUL after the text and does not check the end of the record; a test that needs a NUL
// passes it in the view or relies on the zeroed record.
void put_text(bytes_t& record, std::size_t offset, std::string_view text)
{
    std::memcpy(record.data() + offset, text.data(), text.size());
}

// Lays many fields over one record of 48 bytes and reads some of its bytes as several types.
TEST(read_tracepoint_field, decodes_each_value_type)
{
    using enum tracepoint_value_type_t;
    bytes_t record(48, 0);
    put<std::uint16_t>(record, 0, 0x1234);
    put<std::int32_t>(record, 4, -5);
    put_text(record, 8, std::string_view("bash\0\0\0\0\0\0\0\0\0\0\0\0", 16));
    // A location word holds the offset in its low 16 bits and the length in its high 16 bits: here
    // offset 40 and length 5, the bytes of "hello". The next word points at offset 45 with length
    // 3, right behind it.
    put<std::uint32_t>(record, 24, 40 | (5u << 16)); // data_loc "hello"
    put<std::uint32_t>(record, 28, 45 | (3u << 16)); // data_loc "hi\0"
    put<std::int8_t>(record, 32, -2);
    put<std::uint8_t>(record, 33, 1);
    // Overwrites the second half of the 16 text bytes at offset 8, so it must come after them. The
    // character array still reads as "bash" because the text ends at its first NUL, before these
    // bytes.
    put<std::int64_t>(record, 16, -7);
    put_text(record, 40, std::string_view("hellohi\0", 8));

    // The type decides as much as the bytes do: the same four at offset 4 are -5 when signed and
    // 0xFFFFFFFB when not. Two elements of 3 bytes match no integer type and come back as 6 raw
    // bytes. The bools at offset 32 read 0xFE, 1 and 0, so any non-zero byte is true. Fields that
    // do not fit give an empty value, even a bool array of count 0 at the very end.
    const struct {
        const char* what;
        tracepoint_field_t field;
        tracepoint_value_t expected;
    } cases[] = {
        {"unsigned 2-byte", make_field(integer, 0, 1, 2), std::uint16_t{0x1234}},
        {"signed 4-byte", make_field(integer, 4, 1, 4, true), std::int32_t{-5}},
        {"unsigned 4-byte", make_field(integer, 4, 1, 4), std::uint32_t{0xFFFFFFFB}},
        {"signed 8-byte", make_field(integer, 16, 1, 8, true), std::int64_t{-7}},
        {"signed bytes", make_field(integer, 32, 2, 1, true), std::vector<std::int8_t>{-2, 1}},
        {"unsigned byte", make_field(integer, 33, 1, 1), std::uint8_t{1}},
        {"unsigned 2-byte array", make_field(integer, 0, 2, 2), std::vector<std::uint16_t>{0x1234, 0}},
        {"integer of an odd element size", make_field(integer, 0, 2, 3), bytes_t{0x34, 0x12, 0, 0, 0xFB, 0xFF}},
        {"other, several bytes", make_field(other, 8, 1, 3), bytes_t{'b', 'a', 's'}},
        {"other, one byte", make_field(other, 33, 1, 1), std::uint8_t{1}},
        {"bool", make_field(boolean, 33, 1, 1), true},
        {"bools", make_field(boolean, 32, 3, 1), std::vector<bool>{true, true, false}},
        {"character array", make_field(character, 8, 16, 1), std::string("bash")},
        {"dynamic location", make_field(dynamic_location, 24, 1, 4), std::string("hello")},
        {"dynamic location ending in NUL", make_field(dynamic_location, 28, 1, 4), std::string("hi")},
        {"trailing string", make_field(trailing_string, 40, 1, 0), std::string("hellohi")},
        {"field past the record", make_field(integer, 48, 1, 1), std::monostate{}},
        {"field overlapping the end", make_field(integer, 44, 1, 8), std::monostate{}},
        {"bool past the record", make_field(boolean, 48, 0, 1), std::monostate{}},
        {"trailing string at the end", make_field(trailing_string, 48, 1, 0), std::monostate{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_tracepoint_field(c.field, record), c.expected) << c.what;
    }

    const bytes_t sixteen(16, 0);
    // The field would end at 20 in a record of 16. The 4 bytes that are there are not returned as
    // a partial value.
    EXPECT_EQ(read_tracepoint_field(make_field(integer, 12, 1, 8), sixteen), tracepoint_value_t());
}

// Compares the two rules for text: a character field is cut at its first NUL, a dynamic location
// is not.
TEST(read_tracepoint_field, a_character_field_ends_at_its_first_nul)
{
    bytes_t record(16, 0);
    put_text(record, 0, "bash");
    EXPECT_EQ(read_tracepoint_field(make_field(tracepoint_value_type_t::character, 0, 16, 1), record),
              tracepoint_value_t(std::string("bash")));
    // Byte 4 is still NUL, so what lies behind it must not show.
    put_text(record, 5, "junk");
    EXPECT_EQ(read_tracepoint_field(make_field(tracepoint_value_type_t::character, 0, 16, 1), record),
              tracepoint_value_t(std::string("bash")));
    // A dynamic location keeps inner NULs and drops only a final one.
    bytes_t located(12, 0);
    // Offset 4 and length 4: the text follows the location word directly. Of its four bytes only
    // the last NUL goes, and the expected string needs its explicit length of 3 because a literal
    // would end at the inner NUL.
    put<std::uint32_t>(located, 0, 4 | (4u << 16));
    put_text(located, 4, std::string_view("a\0b\0", 4));
    EXPECT_EQ(read_tracepoint_field(make_field(tracepoint_value_type_t::dynamic_location, 0, 1, 4), located),
              tracepoint_value_t(std::string("a\0b", 3)));
}

// Each field here reaches beyond the 64 bytes and must give an empty value, without a read outside
// the record or a large allocation.
TEST(read_tracepoint_field, reads_nothing_outside_the_record_whatever_the_offsets_and_counts)
{
    using enum tracepoint_value_type_t;
    bytes_t record(64, 0xAB);
    put<std::uint32_t>(record, 0, 0xFFFFFFFF); // data_loc offset 0xFFFF, length 0xFFFF
    // Offset 60 plus length 8 is 68, so the start lies inside the record and the end does not. The
    // word after it has offset 64 and length 0, which just fits.
    put<std::uint32_t>(record, 4, 60 | (8u << 16));
    put<std::uint32_t>(record, 8, 64 | (0u << 16));
    // Several sums are chosen to wrap in 32 bits: 0xFFFFFFF8 + 8 and 1 + 0xFFFFFFFF both become 0,
    // which would pass a plain test against the end. The bounds have to be worked out in a wider
    // type.
    const struct {
        const char* what;
        tracepoint_field_t field;
    } cases[] = {
        {"offset near 2^32", make_field(integer, 0xFFFFFFF8, 1, 8)},
        {"count times size 2^31", make_field(integer, 8, 0x10000000, 8)},
        {"count times size near 2^64", make_field(integer, 0, 0xFFFFFFFF, 0xFFFFFFFF)},
        {"character count near 2^32", make_field(character, 1, 0xFFFFFFFF, 1)},
        {"bool count near 2^32", make_field(boolean, 1, 0xFFFFFFFF, 1)},
        {"other bytes near 2^32", make_field(other, 0xFFFFFFFF, 1, 0xFFFFFFFF)},
        {"data_loc word past the record", make_field(dynamic_location, 0xFFFFFFFE, 1, 4)},
        {"data_loc word overlapping the end", make_field(dynamic_location, 62, 1, 4)},
        {"data_loc pointing past the record", make_field(dynamic_location, 0, 1, 4)},
        {"data_loc length past the end", make_field(dynamic_location, 4, 1, 4)},
        {"trailing string offset near 2^32", make_field(trailing_string, 0xFFFFFFFF, 1, 0)},
    };
    // Set up after the table and right before the reads, as the reads are what it is meant to
    // measure.
    testing::allocation_guard_t guard;
    for (const auto& c : cases) {
        EXPECT_EQ(read_tracepoint_field(c.field, record), tracepoint_value_t()) << c.what;
    }
    // A count near 2^32 has to be refused before a buffer is sized from it; returning an empty
    // value afterwards would not be enough.
    EXPECT_LT(guard.largest_allocation(), testing::allocation_guard_default_bound);
    // Zero bytes right at the end are inside the record.
    EXPECT_EQ(read_tracepoint_field(make_field(dynamic_location, 8, 1, 4), record), tracepoint_value_t(std::string()));
}

// All of these fields fit into the 16 bytes, so it is their shape that fails and not the bounds. A
// record that is too short gives an empty value, but a field description that contradicts its type
// is an assertion.
TEST(read_tracepoint_field, asserts_on_fields_no_format_line_yields)
{
    using enum tracepoint_value_type_t;
    const bytes_t record(16, 0);
    const struct {
        tracepoint_field_t field;
        const char* text;
    } cases[] = {
        {make_field(boolean, 0, 1, 2), "tf.type.size == 1"},
        {make_field(character, 0, 1, 2), "tf.type.size == 1"},
        {make_field(dynamic_location, 0, 2, 4), "tf.type.count == 1"},
        {make_field(dynamic_location, 0, 1, 8), "size == 4"},
        {make_field(trailing_string, 0, 2, 0), "tf.type.count == 1"},
        {make_field(trailing_string, 0, 1, 1), "tf.type.size == 0"},
        {make_field(static_cast<tracepoint_value_type_t>(9), 0, 1, 1), "unexpected tracepoint_value_type_t"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testing::assertion_text_of([&] { read_tracepoint_field(c.field, record); }), c.text);
    }
}

// The second argument counts elements, not bytes: index 2 of 16-bit elements is byte 4, which
// holds 3.
TEST(read_integer_element, asserts_that_the_element_lies_inside_the_span)
{
    const std::array<std::uint8_t, 6> bytes{1, 0, 2, 0, 3, 0};
    EXPECT_EQ(read_integer_element<std::uint16_t>(bytes, 2), 3);
    EXPECT_EQ(read_integer_element<std::int32_t>(bytes, 0), 0x20001);
    // Index 3 is byte 6, already the end, so the first check fails. In the next case index 1 of
    // 32-bit elements is byte 4, inside the span, but its end at 8 is not, so the second check
    // fails.
    EXPECT_EQ(testing::assertion_text_of([&] { read_integer_element<std::uint16_t>(bytes, 3); }),
              "offset < bytes.size()");
    EXPECT_EQ(testing::assertion_text_of([&] { read_integer_element<std::uint32_t>(bytes, 1); }),
              "(offset + sizeof(IntType)) <= bytes.size()");
}

// The last argument of the numeric readers permits a change of signedness or kind. Widening
// without loss needs no permission, and narrowing is refused even with it.
TEST(typed_tracepoint_readers, convert_only_what_keeps_the_bits_and_only_when_allowed)
{
    using enum tracepoint_value_type_t;
    bytes_t record(24, 0);
    put<std::uint32_t>(record, 0, 0xFFFFFFFF);
    put<std::uint64_t>(record, 8, std::numeric_limits<std::uint64_t>::max());
    put<std::int8_t>(record, 16, -1);
    // Byte 18 is left at 0 and serves as the NUL character below; bytes 17 and 18 together form
    // the two-character field.
    put_text(record, 17, "x");
    put<std::uint8_t>(record, 19, 1);
    const auto u32 = make_field(integer, 0, 1, 4);
    const auto i32 = make_field(integer, 0, 1, 4, true);
    const auto u64 = make_field(integer, 8, 1, 8);
    const auto i8 = make_field(integer, 16, 1, 1, true);
    const auto one_char = make_field(character, 17, 1, 1);
    const auto nul_char = make_field(character, 18, 1, 1);
    const auto two_chars = make_field(character, 17, 2, 1);
    const auto flag = make_field(boolean, 19, 1, 1);

    using std::nullopt;
    // The same 32 bits: unsigned they do not fit an int32, so nothing comes back until the
    // reinterpretation is allowed, and then they are -1.
    EXPECT_EQ(read_tracepoint_field_as_int32(u32, record, false), nullopt);
    EXPECT_EQ(read_tracepoint_field_as_int32(u32, record, true), -1);
    EXPECT_EQ(read_tracepoint_field_as_int32(i32, record, false), -1);
    // 64 bits do not go into 32, whatever the caller allows.
    EXPECT_EQ(read_tracepoint_field_as_int32(u64, record, true), nullopt);
    EXPECT_EQ(read_tracepoint_field_as_int32(i8, record, false), -1);
    // An int64 holds every uint32, so this needs no permission and keeps the value 4294967295
    // instead of turning into -1.
    EXPECT_EQ(read_tracepoint_field_as_int64(u32, record, false), 0xFFFFFFFF);
    EXPECT_EQ(read_tracepoint_field_as_int64(u64, record, false), nullopt);
    EXPECT_EQ(read_tracepoint_field_as_int64(u64, record, true), -1);
    EXPECT_EQ(read_tracepoint_field_as_uint32(u32, record, false), 0xFFFFFFFFu);
    EXPECT_EQ(read_tracepoint_field_as_uint32(i32, record, false), nullopt);
    EXPECT_EQ(read_tracepoint_field_as_uint32(i32, record, true), 0xFFFFFFFFu);
    EXPECT_EQ(read_tracepoint_field_as_uint32(u64, record, true), nullopt);
    // The field's own bits are kept and the upper ones filled with zeros: -1 in 32 bits becomes
    // 0xFFFFFFFF, and -1 in 8 bits becomes 0xFF, not a number with all 64 bits set.
    EXPECT_EQ(read_tracepoint_field_as_uint64(i32, record, true), 0xFFFFFFFFu);
    EXPECT_EQ(read_tracepoint_field_as_uint64(i8, record, true), 0xFFu);
    EXPECT_EQ(read_tracepoint_field_as_uint64(i8, record, false), nullopt);
    EXPECT_EQ(read_tracepoint_field_as_uint64(u64, record, false), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read_tracepoint_field_as_bool(flag, record, false), true);
    EXPECT_EQ(read_tracepoint_field_as_bool(u32, record, false), nullopt);
    // With permission a number or a single character counts as true when it is not zero; an array
    // of two characters is still refused.
    EXPECT_EQ(read_tracepoint_field_as_bool(u32, record, true), true);
    EXPECT_EQ(read_tracepoint_field_as_bool(one_char, record, false), nullopt);
    EXPECT_EQ(read_tracepoint_field_as_bool(one_char, record, true), true);
    EXPECT_EQ(read_tracepoint_field_as_bool(nul_char, record, true), false);
    EXPECT_EQ(read_tracepoint_field_as_bool(two_chars, record, true), nullopt);
    // The permission does not work in the other direction: a bool is not read as an integer.
    EXPECT_EQ(read_tracepoint_field_as_int32(flag, record, true), nullopt);
    EXPECT_EQ(read_tracepoint_field_as_string(two_chars, record), "x");
    EXPECT_EQ(read_tracepoint_field_as_string(u32, record), nullopt);
    // Offset 24 is the end of the record, so the typed readers return nothing there too.
    EXPECT_EQ(read_tracepoint_field_as_uint32(make_field(integer, 24, 1, 4), record, true), nullopt);
}

// The entire text must be the number. A trailing letter or a 0x prefix gives nothing, rather than
// the digits read so far.
TEST(parse_integer_text, whole_decimal_texts_only)
{
    EXPECT_EQ(parse_int32_text("12"), 12);
    EXPECT_EQ(parse_int32_text("-5"), -5);
    EXPECT_EQ(parse_int32_text(""), std::nullopt);
    EXPECT_EQ(parse_int32_text("12a"), std::nullopt);
    EXPECT_EQ(parse_int32_text("0x10"), std::nullopt);
    // 2147483648 is one more than the largest int32 and so is refused here, yet accepted as an
    // int64. The last case does the same one step past the largest int64.
    EXPECT_EQ(parse_int32_text("2147483648"), std::nullopt);
    EXPECT_EQ(parse_int64_text("2147483648"), 2147483648);
    EXPECT_EQ(parse_int64_text("9223372036854775808"), std::nullopt);
}

// The text is a flat run of tokens; blanks, tabs, commas, equals signs and colons all separate,
// and several in a row count as one.
TEST(for_each_tab_or_comma_field, each_token_is_the_value_of_the_token_before_it)
{
    // In "a b c" the b is both the value of a and a key with the value c. In "a=1,a=2" the later
    // value wins. In "x=a,b" the x gets only "a", and b, the last token, has no successor and
    // stays empty.
    const struct {
        std::string_view text;
        std::vector<std::string_view> keys;
        std::vector<std::string_view> expected;
    } cases[] = {
        {"state=1 cpu_id=2", {"state", "cpu_id"}, {"1", "2"}},
        {"prev_comm=bash prev_pid=5", {"prev_pid"}, {"5"}},
        {"a b c", {"a", "b"}, {"b", "c"}},
        {"a=1,a=2", {"a"}, {"2"}},
        {"a=1\tb:2, c = 3", {"b", "c"}, {"2", "3"}},
        {"x=a,b", {"x", "b"}, {"a", ""}},
        {"a=", {"a"}, {""}},
        {"", {"a"}, {""}},
        {"a==::  5", {"a"}, {"5"}},
    };
    for (const auto& c : cases) {
        // One result for each key, in the order of the keys. Results start out empty and stay so
        // for a key that is not found. They are views into the text, which has to outlive them.
        std::vector<std::string_view> results(c.keys.size());
        for_each_tab_or_comma_field(c.text, c.keys, results);
        EXPECT_EQ(results, c.expected) << c.text;
    }
    // Having no keys and no results is allowed; the call only has to return.
    for_each_tab_or_comma_field("a=1", {}, {});
}

} // namespace
} // namespace vantor::ds::ftrace
