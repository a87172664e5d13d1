/*
 * Checks how symbols and frame records are partitioned into emitted functions, and how the bytes
 * of one function are cut into regions and opcodes. The partition tests feed hand-made symbols at
 * small addresses through groups(), which flattens what the emit callback receives into comparable
 * values. The instruction tests go through analyse(), which writes one function into a real pair
 * of metadata files, reads them back and returns the regions, so they cover the written form as
 * well as the cutting. A scripted decoder stands in where the code family has no fixed instruction
 * size.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/images/image_metadata_writer.hpp"
#include "elfdwarf/detail/extraction_costs.hpp"
#include "elfdwarf/detail/instruction_analysis.hpp"
#include "elfdwarf/detail/symbol_groups.hpp"
#include "image_metadata_test_support.hpp"
#include "temporary_directory.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using analysis::images::instruction_family_t;
using analysis::images::opcode_properties_t;
using analysis::images::source_line_t;
using vantor::testing::temporary_directory_t;

// An executable section [0x1000, 0x1100) at file offset 0x1000.
const section_record_t text{nullptr, 1, ".text", 0x1000, 0x100, 0x1000, section_record_t::shf_alloc | 0x4, 1};
// Starts well past the end of .text at 0x1100, so an address such as 0x1800 can lie between two
// symbols and yet in no section.
const section_record_t init{nullptr, 2, ".init", 0x2000, 0x10, 0x2000, section_record_t::shf_alloc | 0x4, 1};

// The address also serves as the file offset, which works because both sections are loaded at an
// address equal to their offset.
extracted_symbol_t function_in(const section_record_t& section, const char* name, std::uint64_t address,
                               std::uint64_t size)
{
    return {section, name, name, address, size, address - section.address(), address, symbol_type_t::function,
            false,   false};
}

extracted_symbol_t function(const char* name, std::uint64_t address, std::uint64_t size)
{
    return function_in(text, name, address, size);
}

// Size 0 marks a symbol without an extent of its own, so its end has to come from a frame record,
// the next symbol or the section. The offset is taken from 0x1000, so labels belong to .text only.
extracted_symbol_t label(const char* name, std::uint64_t address)
{
    return {text, name, name, address, 0, address - 0x1000, address, symbol_type_t::unknown, false, true};
}

// Holds copies of the names and addresses, so a result can be compared after the callback has
// returned and its arguments are gone.
struct emitted_t {
    std::string name;
    std::uint64_t address;
    std::uint64_t size;
    std::vector<std::string> aliases;
    std::int64_t covering_start; // -1 without
    friend bool operator==(const emitted_t&, const emitted_t&) = default;
};

// Used by GoogleTest when a comparison fails. The address prints in hex, but sizes and the
// covering start print in decimal, so a record at 0x1000 shows as 4096.
std::ostream& operator<<(std::ostream& out, const emitted_t& e)
{
    out << "{" << e.name << " @" << std::hex << e.address << std::dec << " size " << e.size << " aliases";
    for (const auto& alias : e.aliases) {
        out << " " << alias;
    }
    return out << " covering " << e.covering_start << "}";
}

// Collects emissions in callback order, and the comparisons depend on that order. The second
// callback counts groups separately from emissions, since a group may emit nothing; the count is
// handed out only if the caller passes a pointer.
std::vector<emitted_t> groups(const std::vector<extracted_symbol_t>& symbols,
                              const std::vector<fde_record_t>& fdes = {}, int* group_count = nullptr)
{
    // The keys repeat the index given to each section record above.
    const valid_section_map_t sections{{1, text}, {2, init}};
    std::vector<emitted_t> out;
    int count = 0;
    emit_symbol_groups(
        symbols, sections, fdes, "img.so",
        [&](const extracted_symbol_t& symbol, std::uint64_t size, std::span<const alias_names_t> aliases,
            const fde_record_t* covering) {
            // The cast makes both branches signed, so a missing covering record becomes -1 and
            // cannot be mistaken for an address.
            emitted_t e{
                std::string(symbol.name), symbol.address, size, {}, covering ? std::int64_t(covering->start) : -1};
            for (const auto& alias : aliases) {
                e.aliases.emplace_back(alias.name);
            }
            out.push_back(e);
        },
        [&] { ++count; });
    if (group_count != nullptr) {
        *group_count = count;
    }
    return out;
}

fde_record_t fde(std::uint64_t start, std::uint64_t size)
{
    return {{}, start, size, 0};
}

// Clipping depends on where the next function ends. With f at [0x1000, 0x1040), a g ending at
// 0x1060 reaches past f, so f is cut to 0x20 bytes; a g ending at 0x1030 lies wholly inside, so f
// keeps 0x40 and g vanishes. Among equal sizes at one address the earlier symbol wins.
TEST(symbol_groups, functions_labels_and_aliases)
{
    struct case_t {
        const char* name;
        std::vector<extracted_symbol_t> symbols;
        std::vector<fde_record_t> fdes;
        std::vector<emitted_t> expected;
    };
    // Symbols and records are listed by ascending address. A record that no symbol claims is
    // emitted only between symbols: [0x1020, 0x1038) falls between f and g and gets a generated
    // name, while 0x3000 lies after the last symbol and yields nothing. A label at 0x1010 inside
    // the record [0x1000, 0x1020) gets the remaining 0x10 bytes.
    const case_t cases[] = {
        {"symbol table and dynamic copy: one group, the first is primary",
         {function("main", 0x1000, 0x20), function("main", 0x1000, 0x20)},
         {},
         {{"main", 0x1000, 0x20, {"main"}, -1}}},
        {"a label inside f becomes its alias, g clips f",
         {function("f", 0x1000, 0x40), label("in_f", 0x1010), function("g", 0x1020, 0x40)},
         {},
         {{"f", 0x1000, 0x20, {"in_f"}, -1}, {"g", 0x1020, 0x40, {}, -1}}},
        {"g wholly inside f: f keeps its size, g emits nothing",
         {function("f", 0x1000, 0x40), label("in_f", 0x1010), function("g", 0x1020, 0x10)},
         {},
         {{"f", 0x1000, 0x40, {"in_f"}, -1}}},
        {"the largest of one address is primary",
         {function("small", 0x1000, 0x8), function("big", 0x1000, 0x10), function("same", 0x1000, 0x10)},
         {},
         {{"big", 0x1000, 0x10, {"small", "same"}, -1}}},
        {"a label alone reaches the section's end", {label("tail", 0x10f0)}, {}, {{"tail", 0x10f0, 0x10, {}, -1}}},
        {"a frame record of the same extent keeps the size",
         {function("f", 0x1000, 0x30), function("g", 0x1020, 0x10)},
         {fde(0x1000, 0x30)},
         {{"f", 0x1000, 0x30, {}, 0x1000}}},
        {"a longer frame record clips at the end, the next symbol or the section",
         {function("f", 0x1000, 0x30)},
         {fde(0x1000, 0x40)},
         {{"f", 0x1000, 0x30, {}, 0x1000}}},
        {"a sizeless symbol takes its frame record's size",
         {label("l", 0x1000), function("g", 0x1080, 0x10)},
         {fde(0x1000, 0x20), fde(0x1080, 0x10)},
         {{"l", 0x1000, 0x20, {}, 0x1000}, {"g", 0x1080, 0x10, {}, 0x1080}}},
        {"a sizeless symbol inside a record ends with it",
         {label("l", 0x1010)},
         {fde(0x1000, 0x20)},
         {{"l", 0x1010, 0x10, {}, 0x1000}}},
        {"a frame record between symbols becomes a function of its own; records after the last do not",
         {function("f", 0x1000, 0x10), function("g", 0x1040, 0x10)},
         {fde(0x1000, 0x10), fde(0x1020, 0x18), fde(0x1040, 0x10), fde(0x3000, 0x8)},
         {{"f", 0x1000, 0x10, {}, 0x1000},
          {"Unknown symbol @ 0x00001020", 0x1020, 0x18, {}, 0x1020},
          {"g", 0x1040, 0x10, {}, 0x1040}}},
        {"a frame record in no valid section is dropped",
         {function("f", 0x1000, 0x10), function_in(init, "h", 0x2000, 0x10)},
         {fde(0x1800, 0x10)},
         {{"f", 0x1000, 0x10, {}, -1}, {"h", 0x2000, 0x10, {}, -1}}},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message, as all cases share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(groups(c.symbols, c.fdes), c.expected);
    }
}

TEST(symbol_groups, every_group_advances_even_when_it_emits_nothing)
{
    int count = 0;
    // Three distinct addresses make three groups, though g lies wholly inside f and the last
    // function has size zero.
    groups({function("f", 0x1000, 0x40), function("g", 0x1020, 0x10), function("zero", 0x1030, 0)}, {}, &count);
    EXPECT_EQ(count, 3);
}

// Records that start inside one long record are emptied; the partition
// walked them all again for every function after them (28,000 such records
// and 15,000 functions: 17.5 s from 1.14 MB).
TEST(symbol_groups, emptied_frame_records_are_walked_once)
{
    constexpr std::uint64_t functions = 200;
    constexpr std::uint64_t emptied = 2000;
    std::vector<fde_record_t> fdes{fde(0x1000, 0x100)};
    for (std::uint64_t i = 0; i < emptied; ++i) {
        // Starts cycle through 0x1001 to 0x10fe, all inside the long record, and the size grows by
        // one per cycle. So no two records are equal: i = 0 gives 0x1001 with size 1, i = 254
        // gives 0x1001 with size 2.
        fdes.push_back(fde(0x1001 + i % 0xfe, 1 + i / 0xfe));
    }
    resolve_fde_list(fdes);
    // Emptied records have to stay in the list; if they were removed, the walk measured below
    // would have nothing to repeat.
    ASSERT_EQ(fdes.size(), 1 + emptied);
    std::vector<std::string> names;
    std::vector<extracted_symbol_t> symbols;
    std::vector<emitted_t> expected;
    // All names are stored before any pointer is taken. A growing vector moves its strings, and
    // short strings keep their characters inside the object, so earlier c_str() results would
    // dangle.
    for (std::uint64_t i = 0; i < functions; ++i) {
        names.push_back("f" + std::to_string(i));
    }
    for (std::uint64_t i = 0; i < functions; ++i) {
        symbols.push_back(function(names[i].c_str(), 0x1000 + i, 1));
        // The long record covers the first; the others lie inside it.
        expected.push_back({names[i], 0x1000 + i, 1, {}, i == 0 ? 0x1000 : -1});
    }
    // The counter keeps running across calls, so only the difference belongs to this partition.
    const std::uint64_t before = extraction_costs().frame_records_walked;
    EXPECT_EQ(groups(symbols, fdes), expected);
    // The bound is 2001 records plus 200 functions, 2201 steps. Walking the emptied records again
    // for each function would take about 400,000.
    EXPECT_LE(extraction_costs().frame_records_walked - before, fdes.size() + functions);
}

TEST(symbol_groups, image_content_failures_skip_the_image)
{
    // Same address and size as a, but another file offset, so the two cannot be aliases of one
    // function.
    extracted_symbol_t moved = function("b", 0x1000, 0x10);
    moved.file_offset = 0x2000;
    const std::pair<std::vector<extracted_symbol_t>, std::vector<fde_record_t>> cases[] = {
        {{function("a", 0x1000, 0x10), moved}, {}},
        {{function("past", 0x10f0, 0x20)}, {fde(0x10f0, 0x20)}},
        {{label("l", 0x10f0)}, {fde(0x10f0, 0x40)}},
    };
    // Matched to the cases by index. The second symbol ends at 0x1110, past the section's end at
    // 0x1100; in the third the label has no size and its record ends at 0x1130.
    const char* texts[] = {"img.so: Overlapping functions a vs b", "img.so: symbol_end <= section_end",
                           "img.so: fde_end <= section_end"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        try {
            groups(cases[i].first, cases[i].second);
            // Reached only when nothing was thrown, which would otherwise pass unnoticed.
            ADD_FAILURE() << texts[i];
        } catch (const exception_t& failure) {
            EXPECT_STREQ(failure.what(), texts[i]);
        }
    }
}

TEST(instruction_analysis, names_and_thumb_cutting)
{
    // Addresses are padded to eight hex digits, and longer ones are printed in full.
    EXPECT_EQ(make_unknown_symbol_name(0x401000), "Unknown symbol @ 0x00401000");
    EXPECT_EQ(make_unknown_symbol_name(0xffffffff12345678), "Unknown symbol @ 0xffffffff12345678");
    // Read as little-endian halfwords: 0x2000 is a two-byte instruction, 0xf000 opens a four-byte
    // one that takes the next halfword, and 0x4770 is two bytes again, so the cut ends exactly at
    // byte 8.
    const std::vector<std::uint8_t> two_four_two{0x00, 0x20, 0x00, 0xf0, 0x00, 0x00, 0x70, 0x47};
    EXPECT_TRUE(is_thumb_stretch_cuttable(two_four_two));
    // 0xe800 opens a four-byte instruction with only two bytes left, so the stretch has no
    // complete cut.
    const std::vector<std::uint8_t> wide_at_end{0x00, 0x20, 0x00, 0xe8};
    EXPECT_FALSE(is_thumb_stretch_cuttable(wide_at_end));
}

// Decodes x86-like bytes: 0x90 is one byte, 0x0f a failure of the reported
// size, anything else a two-byte instruction.
class scripted_decoder_t final : public instruction_decoder_t {
public:
    explicit scripted_decoder_t(std::uint64_t fail_size) : fail_size_(fail_size) {}
    decode_result_t decode(byte_span_t bytes, std::uint64_t) override
    {
        // Counts failures too, so a test can tell how often the caller moved on.
        ++calls;
        if (bytes[0] == 0x0f) {
            return {decode_result_t::status_t::fail, fail_size_};
        }
        // The size ignores how many bytes remain, so test bytes must leave room for a two-byte
        // instruction.
        return {decode_result_t::status_t::success, bytes[0] == 0x90 ? 1u : 2u};
    }
    int calls = 0;

private:
    std::uint64_t fail_size_;
};

struct analysed_t {
    std::vector<analysis::images::testing::read_region_t> regions;
};

// A null mapping means no mapping symbols, and a null decoder suits families cut without one. The
// writer lives in an inner scope and is finished there, so the files are complete before they are
// read back.
analysed_t analyse(const function_code_t& code, section_mapping_symbols_t* mapping, instruction_family_t family,
                   instruction_decoder_t* decoder, std::vector<line_row_t> rows = {},
                   std::vector<inline_record_t> inlines = {}, std::optional<source_line_t> position = std::nullopt)
{
    temporary_directory_t directory;
    {
        auto writer =
            analysis::images::make_image_metadata_writer(directory / "functions.bin", directory / "opcodes.bin", {});
        analysis::images::symbol_record_t record;
        record.address = code.address;
        record.size = code.size;
        // The symbol goes in first; the regions written next belong to it.
        writer->write_symbol(record, code.bytes);
        std::size_t line_cursor = 0;
        opcode_property_source_t properties(code.address, position, inlines, rows, line_cursor, {}, 0);
        write_function_regions(*writer, code, mapping, family, decoder, properties);
        writer->finish();
    }
    return {analysis::images::testing::read_entry(directory.path()).symbols.at(0).regions};
}

std::vector<std::pair<instruction_family_t, std::uint64_t>> layout(const analysed_t& analysed)
{
    std::vector<std::pair<instruction_family_t, std::uint64_t>> out;
    for (const auto& region : analysed.regions) {
        out.emplace_back(region.record.family, region.record.size);
    }
    return out;
}

TEST(instruction_analysis, regions_follow_mapping_symbols_and_alignment)
{
    using family = instruction_family_t;
    const std::vector<std::uint8_t> sixteen(16, 0x11);
    {
        // Passed by non-const pointer, so each case builds its own mapping.
        section_mapping_symbols_t mapping{{{0x1000, family::a64}, {0x1008, family::data}}, 0};
        const auto analysed = analyse({0x1000, 16, sixteen}, &mapping, family::a64, nullptr);
        EXPECT_EQ(layout(analysed),
                  (std::vector<std::pair<family, std::uint64_t>>{{family::a64, 8}, {family::data, 8}}));
        // Eight bytes of A64 at four bytes each.
        EXPECT_EQ(analysed.regions[0].opcodes.size(), 2u);
        EXPECT_EQ(analysed.regions[1].opcodes.size(), 1u); // the one gap of a data region
        EXPECT_FALSE(analysed.regions[1].opcodes[0].valid);
    }
    {
        // Ten bytes cannot be cut into A64 instructions.
        const auto analysed = analyse({0x1000, 10, byte_span_t(sixteen).first(10)}, nullptr, family::a64, nullptr);
        EXPECT_EQ(layout(analysed), (std::vector<std::pair<family, std::uint64_t>>{{family::other, 10}}));
        EXPECT_EQ(analysed.regions[0].opcodes.size(), 1u);
    }
    {
        // Before the section's first mapping symbol: the default family.
        section_mapping_symbols_t mapping{{{0x1008, family::data}}, 0};
        const auto analysed = analyse({0x1000, 16, sixteen}, &mapping, family::a64, nullptr);
        EXPECT_EQ(layout(analysed),
                  (std::vector<std::pair<family, std::uint64_t>>{{family::a64, 8}, {family::data, 8}}));
    }
    {
        // A Thumb function of an A32 image without mapping symbols.
        const std::vector<std::uint8_t> thumb{0x00, 0x20, 0x00, 0xf0, 0x00, 0x00, 0x70, 0x47};
        function_code_t code{0x1000, 8, thumb};
        // The flag overrides the A32 family passed in.
        code.thumb = true;
        const auto analysed = analyse(code, nullptr, family::a32, nullptr);
        EXPECT_EQ(layout(analysed), (std::vector<std::pair<family, std::uint64_t>>{{family::thumb, 8}}));
        std::vector<std::uint64_t> sizes;
        for (const auto& opcode : analysed.regions[0].opcodes) {
            sizes.push_back(opcode.size);
        }
        EXPECT_EQ(sizes, (std::vector<std::uint64_t>{2, 4, 2}));
        // The last halfword opens a four-byte instruction that does not fit, so the whole function
        // falls back to one undecoded region.
        const std::vector<std::uint8_t> cut{0x00, 0x20, 0x00, 0xe8};
        EXPECT_EQ(layout(analyse({0x1000, 4, cut, true}, nullptr, family::a32, nullptr)),
                  (std::vector<std::pair<family, std::uint64_t>>{{family::other, 4}}));
    }
    {
        // A decoder's symbol-start prefix is a region of its own.
        function_code_t code{0x1000, 16, sixteen};
        code.prefix = 4;
        EXPECT_EQ(layout(analyse(code, nullptr, family::a64, nullptr)),
                  (std::vector<std::pair<family, std::uint64_t>>{{family::other, 4}, {family::a64, 12}}));
    }
}

TEST(instruction_analysis, other_code_is_decoded_with_gaps_for_rejected_bytes)
{
    // Cut as 0x90, a rejected 0x0f, 0x48 together with 0x00, and 0x90: sizes 1, 1, 2 and 1 cover
    // all five bytes.
    const std::vector<std::uint8_t> bytes{0x90, 0x0f, 0x48, 0x00, 0x90};
    scripted_decoder_t decoder(1);
    const auto analysed = analyse({0x1000, 5, bytes}, nullptr, instruction_family_t::other, &decoder);
    std::vector<std::pair<std::uint64_t, bool>> opcodes;
    for (const auto& opcode : analysed.regions.at(0).opcodes) {
        opcodes.emplace_back(opcode.size, opcode.valid);
    }
    EXPECT_EQ(opcodes, (std::vector<std::pair<std::uint64_t, bool>>{{1, true}, {1, false}, {2, true}, {1, true}}));
}

TEST(instruction_analysis, a_failure_of_size_zero_still_moves_on)
{
    const std::vector<std::uint8_t> bytes{0x0f, 0x0f, 0x0f};
    // Taken literally, a size of zero would never advance. Each failure must consume one byte,
    // giving three calls and three separate gaps.
    scripted_decoder_t decoder(0);
    const auto analysed = analyse({0x1000, 3, bytes}, nullptr, instruction_family_t::other, &decoder);
    EXPECT_EQ(decoder.calls, 3);
    EXPECT_EQ(analysed.regions.at(0).opcodes.size(), 3u);
}

TEST(instruction_analysis, properties_come_from_lines_and_inline_records)
{
    using analysis::images::inlined_subroutine_uid_t;
    const auto file = source_file_uid_t{1};
    const auto header = source_file_uid_t{2};
    const std::vector<std::uint8_t> code(16, 0);
    // Each row spans four bytes, one A64 instruction, so opcode i matches row i. Rows use absolute
    // addresses, while the inline records below use offsets from the function's start: 0x8 is
    // address 0x1008.
    const std::vector<line_row_t> rows{{0x1000, 0x1004, file, 9},
                                       {0x1004, 0x1008, header, 40},
                                       {0x1008, 0x100c, file, 21},
                                       {0x100c, 0x1010, file, 12}};
    const std::vector<inline_record_t> inlines{
        {inline_record_kind_t::outermost, 0x8, 0xc, inlined_subroutine_uid_t{3}, inlined_subroutine_uid_t{}, file, 14,
         file, 11},
        {inline_record_kind_t::nested, 0xc, 0x10, inlined_subroutine_uid_t{4}, inlined_subroutine_uid_t{3}, header, 41,
         file, 11},
    };
    const auto analysed = analyse({0x1000, 16, code}, nullptr, instruction_family_t::a64, nullptr, rows, inlines,
                                  source_line_t{file, 10});
    const auto& opcodes = analysed.regions.at(0).opcodes;
    ASSERT_EQ(opcodes.size(), 4u);
    // Line 9 lies before the function's line; line 40 is in another file.
    EXPECT_EQ(opcodes[0].outer_source_line, source_line_t{});
    EXPECT_EQ(opcodes[1].outer_source_line, source_line_t{});
    EXPECT_EQ(opcodes[0].inlined_subroutine_uid, inlined_subroutine_uid_t::unknown_name);
    // Inlined at line 11: the inner line is the line row's, the outer the call site.
    EXPECT_EQ(opcodes[2].inlined_subroutine_uid, inlined_subroutine_uid_t{3});
    EXPECT_EQ(opcodes[2].inner_source_line, (source_line_t{file, 21}));
    EXPECT_EQ(opcodes[2].outer_source_line, (source_line_t{file, 11}));
    // Nested: the outermost subroutine's uid and the call site inside it.
    EXPECT_EQ(opcodes[3].inlined_subroutine_uid, inlined_subroutine_uid_t{3});
    EXPECT_EQ(opcodes[3].inner_source_line, (source_line_t{header, 41}));
    EXPECT_EQ(opcodes[3].outer_source_line, (source_line_t{file, 11}));
}

} // namespace
} // namespace vantor::elfdwarf::detail
