/*
 * Builds lists of jitted symbols in memory, has write_jitdump_metadata turn them into a metadata
 * entry on disk, and reads that entry back to compare. symbol_list_t owns the code bytes and
 * strings that its symbols refer to, so a list has to outlive the write. written_t holds the
 * directories, calls the writer and reads the entry and its sources.xml. Early tests look at the
 * raw entry, its regions, opcodes and lines, while later ones load it as a function record map or
 * into an image map, as a consumer would.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/images/detail/jitdump_metadata_writer.hpp"
#include "analysis/images/function_record_map.hpp"
#include "analysis/images/image_instance_uid.hpp"
#include "analysis/images/image_map.hpp"
#include "assertion_text.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"
#include "image_metadata_test_support.hpp"
#include "temporary_directory.hpp"

namespace vantor::analysis::images {
namespace {

using jitdump::debug_entry_t;
using jitdump::debug_info_record_t;
using profile::resolved_jitted_symbol_t;

// ELF machine numbers, as they go into elf_machine. The tests expect instruction records for the
// two ARM ones when the code size is a multiple of 4, and an undecoded region for x86-64.
constexpr std::uint32_t aarch64 = 183;
constexpr std::uint32_t aarch32 = 40;
constexpr std::uint32_t x86_64 = 62;
// Address of the first symbol's code. Being nonzero, it keeps addresses and file offsets apart, so
// a mix-up of the two shows in the checks.
constexpr std::uint64_t code_addr = 0x40000;

// Symbols whose code, names and source file names live as long as the list.
struct symbol_list_t {
    // Each buffer and string sits in its own allocation because symbols and debug entries hold
    // views into them. Stored directly in the vectors, short strings would move when a vector
    // grows and leave those views dangling.
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> codes;
    std::vector<std::unique_ptr<std::string>> texts;
    // Room is reserved for 16 symbols. A seventeenth would reallocate the vector and invalidate
    // the references that tests keep from add.
    std::vector<resolved_jitted_symbol_t> symbols;
    // Total size of the code added so far, which is the file offset of the next symbol.
    std::uint64_t next_offset = 0;

    // References handed out by add stay valid.
    symbol_list_t() { symbols.reserve(16); }

    // Moves the value into the list and returns a view that stays valid as long as the list does.
    std::string_view text(std::string value)
    {
        texts.push_back(std::make_unique<std::string>(std::move(value)));
        return *texts.back();
    }

    // Appends a symbol directly behind the previous one, in file offset and in address alike. Its
    // debug information stays unset, and tests fill it in through the returned reference.
    resolved_jitted_symbol_t& add(std::uint32_t machine, std::size_t size, std::string name)
    {
        codes.push_back(std::make_unique<std::vector<std::uint8_t>>(size));
        // A pattern that differs between symbols: the first one's bytes start at 0, the second
        // one's at 16. Up to 16 bytes of code per symbol, neighbours share no value.
        for (std::size_t i = 0; i < size; ++i) {
            (*codes.back())[i] = static_cast<std::uint8_t>(symbols.size() * 16 + i);
        }
        resolved_jitted_symbol_t& symbol = symbols.emplace_back();
        // The size is taken after the append, so uids run 1, 2, 3 in list order, as the writer
        // demands.
        symbol.symbol_uid = symbols.size();
        symbol.file_offset = next_offset;
        symbol.code_address = code_addr + next_offset;
        symbol.elf_machine = machine;
        symbol.name = text(std::move(name));
        symbol.code = *codes.back();
        next_offset += size;
        return symbol;
    }

    // Entries as {offset from the symbol's code, line, discriminator, file}.
    debug_info_record_t lines(const resolved_jitted_symbol_t& symbol,
                              std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::string>> rows)
    {
        // Rows are given relative to the symbol but stored as absolute addresses: for the first
        // symbol, offset 8 becomes 0x40008. The symbol must therefore come from add, which sets
        // its address.
        debug_info_record_t info{symbol.code_address, {}};
        for (auto& [offset, line, discrim, file] : rows) {
            // The file name is copied into the list, since the view in the entry would otherwise
            // refer to the rows, which end with this call.
            info.entries.push_back({symbol.code_address + offset, line, discrim, text(file)});
        }
        return info;
    }
};

struct written_t {
    vantor::testing::temporary_directory_t root;
    // The parent levels do not exist yet, and the constructor makes just the image directory.
    // Creating the path down to the entry is left to the writer.
    std::filesystem::path directory = root / "report-new" / "samples" / "jitdump";
    std::filesystem::path image = root / "jitdumps";

    written_t() { std::filesystem::create_directories(image); }

    // Passes the symbols on exactly as they are in the list, so a test can break their order
    // first. The default hash 0x1234 is the value that the loading tests compare with.
    void write(const symbol_list_t& list, const inline_name_table_t& inlines = {}, std::uint64_t hash = 0x1234) const
    {
        image_metadata_header_t header;
        header.image_hash = hash;
        header.absolute_addresses = true;
        write_jitdump_metadata(directory, image, list.symbols, inlines, header);
    }

    [[nodiscard]] testing::read_entry_t entry() const { return testing::read_entry(directory); }

    // Turns the uid-to-file table round so that tests can look up uids by name. The entry for no
    // file is left out, so an empty map means that no real source was written.
    [[nodiscard]] std::map<std::string, source_file_uid_t> sources() const
    {
        std::map<std::string, source_file_uid_t> by_name;
        for (const auto& [uid, file] : read_sources_xml(directory / "sources.xml")) {
            if (uid != source_file_uid_t::none) {
                by_name.emplace(file.path, uid);
            }
        }
        return by_name;
    }
};

// Per instruction: {outer line, inner line, inlined subroutine}.
using instruction_lines_t = std::tuple<source_line_t, source_line_t, std::uint64_t>;

// Flattens the regions of a symbol into one row per instruction, in code order. It suits decoded
// code only: a gap record of another size fails the check on 4 bytes.
std::vector<instruction_lines_t> instruction_lines(const testing::read_symbol_t& symbol)
{
    std::vector<instruction_lines_t> lines;
    for (const testing::read_region_t& region : symbol.regions) {
        for (const opcode_properties_t& opcode : region.opcodes) {
            EXPECT_EQ(opcode.size, 4u);
            lines.emplace_back(opcode.outer_source_line, opcode.inner_source_line,
                               static_cast<std::uint64_t>(opcode.inlined_subroutine_uid));
        }
    }
    return lines;
}

source_line_t at(std::uint64_t file, std::uint32_t line)
{
    return {static_cast<source_file_uid_t>(file), line};
}

TEST(jitdump_metadata_writer, an_empty_list_writes_an_entry_without_symbols)
{
    const written_t written;
    const inline_name_table_t inlines = {{inlined_subroutine_uid_t{4}, {"JS:inlined", ""}}};
    written.write({}, inlines, 77);
    const testing::read_entry_t entry = written.entry();
    // The header still carries the hash that was passed in, even with no symbols to describe.
    EXPECT_EQ(entry.header.image_hash, 77u);
    EXPECT_TRUE(entry.symbols.empty());
    // With no symbols the file is still written, but it is just 4 bytes long.
    EXPECT_EQ(std::filesystem::file_size(written.directory / "opcodes.bin"), 4u);
    EXPECT_TRUE(written.sources().empty());
    // The inline table is written as given, whether or not a symbol refers to it.
    EXPECT_EQ(read_inlines_xml(written.directory / "inlines.xml"), inlines);
}

TEST(jitdump_metadata_writer, symbols_out_of_order_are_refused)
{
    // Two ways to break the numbering: a first uid that is not 1, and a uid that repeats. A list
    // of one symbol can thus be refused as well.
    for (const std::vector<std::uint64_t>& uids : {std::vector<std::uint64_t>{2}, std::vector<std::uint64_t>{1, 1}}) {
        const written_t written;
        symbol_list_t list;
        for (const std::uint64_t uid : uids) {
            // Overwrites the uid that add assigned, which would have been accepted.
            list.add(aarch64, 8, "f").symbol_uid = uid;
        }
        EXPECT_EQ(vantor::testing::assertion_text_of([&] { written.write(list); }),
                  "The vector of resolved jit symbols is not sorted");
    }
}

// Code of A64 or A32 that is no whole number of instructions is one
// undecoded region, like code of any other machine.
TEST(jitdump_metadata_writer, odd_sized_code_is_one_undecoded_region)
{
    const written_t written;
    symbol_list_t list;
    // 10 and 6 bytes are no multiples of 4, while the last symbol's 8 bytes make two A32
    // instructions.
    list.add(aarch64, 10, "a64 odd");
    list.add(x86_64, 10, "x86");
    list.add(aarch32, 6, "thumb-like");
    list.add(aarch32, 8, "a32");
    written.write(list);
    const testing::read_entry_t entry = written.entry();
    ASSERT_EQ(entry.symbols.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(entry.symbols[i].record.names.name);
        ASSERT_EQ(entry.symbols[i].regions.size(), 1u);
        EXPECT_EQ(entry.symbols[i].regions[0].record.family, instruction_family_t::other);
        // The single region spans the whole symbol, so no trailing bytes are cut off.
        EXPECT_EQ(entry.symbols[i].regions[0].record.size, entry.symbols[i].record.size);
        // One gap covers the region: no instruction records.
        ASSERT_EQ(entry.symbols[i].regions[0].opcodes.size(), 1u);
        EXPECT_FALSE(entry.symbols[i].regions[0].opcodes[0].valid);
    }
    EXPECT_EQ(entry.symbols[3].regions[0].record.family, instruction_family_t::a32);
    EXPECT_EQ(entry.symbols[3].regions[0].opcodes.size(), 2u);
    // Undecoded code keeps its bytes in the entry unchanged.
    EXPECT_EQ(entry.symbols[1].bytes, *list.codes[1]);
    // The first symbol took 10 bytes, so the second starts at offset 10 and address 0x4000a;
    // neither is rounded up to an instruction boundary.
    EXPECT_EQ(entry.symbols[1].record.file_offset, 10u);
    EXPECT_EQ(entry.symbols[1].record.address, code_addr + 10);
}

TEST(jitdump_metadata_writer, lines_of_the_symbol_and_of_each_instruction)
{
    const written_t written;
    symbol_list_t list;
    resolved_jitted_symbol_t& same_file = list.add(aarch64, 16, "same file");
    // Lines go down here, 10 and then 7, so the symbol's line shows whether the first or the
    // lowest entry is taken.
    same_file.debug_info = list.lines(same_file, {{0, 10, 0, "a.js"}, {8, 7, 0, "a.js"}});
    resolved_jitted_symbol_t& two_files = list.add(aarch64, 8, "two files");
    two_files.debug_info = list.lines(two_files, {{0, 30, 0, "b.js"}, {4, 2, 0, "c.js"}});
    resolved_jitted_symbol_t& none = list.add(aarch64, 4, "no debug information");
    (void)none;
    written.write(list);

    const auto sources = written.sources();
    // Uids are handed out from 1 in the order in which the files first appear in the debug
    // entries.
    EXPECT_EQ(sources,
              (std::map<std::string, source_file_uid_t>{
                  {"a.js", source_file_uid_t{1}}, {"b.js", source_file_uid_t{2}}, {"c.js", source_file_uid_t{3}}}));
    const testing::read_entry_t entry = written.entry();
    EXPECT_EQ(entry.symbols[0].record.source_line_mapping, at(1, 7));
    EXPECT_EQ(entry.symbols[1].record.source_line_mapping, at(2, 30));
    EXPECT_EQ(entry.symbols[2].record.source_line_mapping, at(0, 0));
    EXPECT_EQ(instruction_lines(entry.symbols[0]),
              (std::vector<instruction_lines_t>{
                  {at(1, 10), {}, 0}, {at(1, 10), {}, 0}, {at(1, 7), {}, 0}, {at(1, 7), {}, 0}}));
    EXPECT_EQ(instruction_lines(entry.symbols[1]),
              (std::vector<instruction_lines_t>{{at(2, 30), {}, 0}, {at(3, 2), {}, 0}}));
    EXPECT_EQ(instruction_lines(entry.symbols[2]), (std::vector<instruction_lines_t>{{{}, {}, 0}}));
}

// A discriminator d names inlined code whose subroutine is d + 1:
// the debug entry's line is the inner line, in the inlined code, and the
// extra entries give the outer line, the call site in the function. Entries
// of inlined code do not place the symbol.
TEST(jitdump_metadata_writer, inlined_code_carries_its_subroutine_and_both_lines)
{
    const written_t written;
    const inline_name_table_t inlines = {{inlined_subroutine_uid_t{4}, {"JS:inlined", ""}}};
    symbol_list_t list;
    resolved_jitted_symbol_t& with_extra = list.add(aarch64, 16, "with extra");
    with_extra.debug_info = list.lines(with_extra, {{0, 20, 0, "f.js"}, {4, 21, 3, "f.js"}, {12, 5, 3, "f.js"}});
    with_extra.extra_debug_info = list.lines(with_extra, {{4, 90, 0, "g.js"}, {8, 91, 0, "g.js"}});
    resolved_jitted_symbol_t& no_extra = list.add(aarch64, 8, "without extra");
    no_extra.debug_info = list.lines(no_extra, {{0, 20, 3, "f.js"}, {4, 22, 0, "f.js"}});
    resolved_jitted_symbol_t& unknown = list.add(aarch64, 8, "unknown subroutine");
    // Discriminator 6 leads to subroutine 7, which the table lacks.
    unknown.debug_info = list.lines(unknown, {{0, 40, 6, "f.js"}});
    unknown.extra_debug_info = list.lines(unknown, {{4, 77, 0, "h.js"}});
    written.write(list, inlines);

    const auto sources = written.sources();
    const std::uint64_t f = 1;
    EXPECT_EQ(static_cast<std::uint64_t>(sources.at("g.js")), 2u);
    const std::uint64_t g = 2;
    const std::uint64_t h = static_cast<std::uint64_t>(sources.at("h.js"));
    const testing::read_entry_t entry = written.entry();
    // Only the entry of discriminator 0 counts for the symbol, with extra
    // debug information; without it, every entry counts.
    EXPECT_EQ(entry.symbols[0].record.source_line_mapping, at(f, 20));
    EXPECT_EQ(entry.symbols[1].record.source_line_mapping, at(f, 20));
    EXPECT_EQ(instruction_lines(entry.symbols[0]),
              (std::vector<instruction_lines_t>{
                  {at(f, 20), {}, 0}, {at(g, 90), at(f, 21), 4}, {at(g, 91), at(f, 21), 4}, {at(g, 91), at(f, 5), 4}}));
    // Without extra entries there is no call site to report, so the debug entry's line goes into
    // the outer place, the inner one stays empty and the subroutine is still set.
    EXPECT_EQ(instruction_lines(entry.symbols[1]),
              (std::vector<instruction_lines_t>{{at(f, 20), {}, 4}, {at(f, 22), {}, 0}}));
    // Subroutine 7 is not in the table: no inlined subroutine, and the
    // innermost line known stands as the function's.
    EXPECT_EQ(instruction_lines(entry.symbols[2]),
              (std::vector<instruction_lines_t>{{at(f, 40), {}, 0}, {at(h, 77), {}, 0}}));
}

// Instructions before the first entry belong to no entry, so they
// take no discriminator, and so no inlined subroutine.
TEST(jitdump_metadata_writer, instructions_before_the_first_entry_are_not_inlined)
{
    const written_t written;
    const inline_name_table_t inlines = {{inlined_subroutine_uid_t{4}, {"JS:inlined", ""}}};
    symbol_list_t list;
    resolved_jitted_symbol_t& symbol = list.add(aarch64, 12, "late entries");
    // The first debug entry starts at offset 8, whereas the extra entry below covers the code from
    // offset 0.
    symbol.debug_info = list.lines(symbol, {{8, 12, 3, "f.js"}});
    symbol.extra_debug_info = list.lines(symbol, {{0, 60, 0, "g.js"}});
    written.write(list, inlines);
    EXPECT_EQ(instruction_lines(written.entry().symbols[0]),
              (std::vector<instruction_lines_t>{{{}, {}, 0}, {{}, {}, 0}, {at(2, 60), at(1, 12), 4}}));
}

// The entry loads as the jitted code image's function record map: symbols by
// address and file offset, their lines and inlined subroutines per
// instruction as the debug and extra entries give them.
TEST(jitdump_metadata_writer, the_entry_loads_as_a_function_record_map)
{
    const written_t written;
    const inline_name_table_t inlines = {{inlined_subroutine_uid_t{4}, {"JS:inlined", ""}}};
    symbol_list_t list;
    resolved_jitted_symbol_t& first = list.add(aarch64, 16, "JS:*first /app/a.js:1:1");
    first.debug_info = list.lines(first, {{0, 3, 0, "/app/a.js"}, {4, 4, 3, "/app/a.js"}, {8, 6, 0, "/app/a.js"}});
    first.extra_debug_info = list.lines(first, {{4, 50, 0, "/app/b.js"}});
    // Seven bytes put the third symbol at offset 23 and address 0x40017, so the lookups below also
    // meet a start that is not aligned to 4.
    list.add(x86_64, 7, "Builtin:odd");
    resolved_jitted_symbol_t& third = list.add(aarch64, 8, "JS:~third");
    third.debug_info = list.lines(third, {{0, 9, 0, "/app/c.js"}});
    written.write(list, inlines);

    const cancellation_predicate_t never;
    warning_tracker_t warnings;
    const auto map = function_record_map_t::load(image_instance_uid_t::jitdump,
                                                 {written.directory, "<jitted-code>", ""}, never, warnings);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->symbols().size(), 3u);
    EXPECT_EQ(map->header().image_hash, 0x1234u);
    for (std::size_t i = 0; i < list.symbols.size(); ++i) {
        const resolved_jitted_symbol_t& symbol = list.symbols[i];
        // One byte into the code, so the lookup has to find the symbol by its range and not by its
        // exact start.
        const auto [record, offset] = map->find_record_by_address(symbol.code_address + 1);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->names.name, symbol.name);
        EXPECT_EQ(static_cast<std::uint64_t>(record->uid), symbol.symbol_uid);
        EXPECT_EQ(offset, 1u);
        // Address and file offset must lead to the same record object, hence the comparison of
        // pointers.
        EXPECT_EQ(map->find_record_by_file_offset(symbol.file_offset).first, record);
    }
    EXPECT_EQ(*map->get_inlined_subroutine(inlined_subroutine_uid_t{4}), (symbol_names_t{"JS:inlined", ""}));

    // Per instruction of the first symbol, what its debug entries say.
    const function_record_t& record = *map->get_symbol(symbol_uid_t{1});
    const auto file_of = [&](source_file_uid_t uid) { return map->get_source_file(uid)->path; };
    const std::vector<std::tuple<std::string, std::uint32_t, std::uint64_t>> expected = {
        {"/app/a.js", 3, 0}, {"/app/b.js", 50, 4}, {"/app/a.js", 6, 0}, {"/app/a.js", 6, 0}};
    // Positions count from the start of the symbol in steps of one instruction, so pos 4 is
    // compared with expected[1].
    for (std::uint64_t pos = 0; pos < 16; pos += 4) {
        SCOPED_TRACE(pos);
        const region_t* region = map->find_region(record, pos);
        ASSERT_NE(region, nullptr);
        EXPECT_EQ(region->family, instruction_family_t::a64);
        const source_line_range_t* lines = region->find_source_lines(pos);
        ASSERT_NE(lines, nullptr);
        const inlined_subroutine_range_t* inlined = region->find_inlined_subroutine(pos);
        const auto& [file, line, inline_uid] = expected[pos / 4];
        EXPECT_EQ(file_of(lines->outer_source_line.source_file_uid), file);
        EXPECT_EQ(lines->outer_source_line.line_no, line);
        // Code that is not inlined has no range, so null is compared as subroutine 0.
        EXPECT_EQ(inlined ? static_cast<std::uint64_t>(inlined->inlined_subroutine_uid) : 0, inline_uid);
        if (inline_uid != 0) {
            // The debug entry's line is the line inside the inlined code.
            EXPECT_EQ(file_of(lines->inner_source_line.source_file_uid), "/app/a.js");
            EXPECT_EQ(lines->inner_source_line.line_no, 4u);
        }
    }
    EXPECT_EQ(map->find_region(*map->get_symbol(symbol_uid_t{2}), 0)->family, instruction_family_t::other);
}

// A loaded report whose image records name the jitted code takes the entry
// into its image map, provided the stored hash is the entry's.
// Found by the jitdump fuzz target: a debug entry whose file name is empty
// made a sources.xml that its reader refuses, so the entry never loaded.
TEST(jitdump_metadata_writer, a_debug_entry_without_a_file_name_places_its_code_nowhere)
{
    const written_t written;
    symbol_list_t list;
    resolved_jitted_symbol_t& symbol = list.add(aarch64, 8, "JS:*nameless");
    // The nameless entry covers the first instruction and the named one the second, so a good
    // entry next to a bad one is checked too.
    symbol.debug_info = list.lines(symbol, {{0, 3, 0, ""}, {4, 7, 0, "/app/a.js"}});
    written.write(list);

    const cancellation_predicate_t never;
    warning_tracker_t warnings;
    const auto map = function_record_map_t::load(image_instance_uid_t::jitdump,
                                                 {written.directory, "<jitted-code>", ""}, never, warnings);
    ASSERT_NE(map, nullptr);
    // The empty name uses up no uid: /app/a.js gets 1 although it comes second.
    EXPECT_EQ(written.sources(), (std::map<std::string, source_file_uid_t>{{"/app/a.js", source_file_uid_t{1}}}));
    const std::vector<instruction_lines_t> lines = instruction_lines(written.entry().symbols.at(0));
    // Stops the test here if the count is wrong, since the next lines index into the vector.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(std::get<0>(lines[0]), source_line_t{}) << "no file, no line";
    EXPECT_EQ(std::get<0>(lines[1]), at(1, 7));
}

TEST(jitdump_metadata_writer, a_loaded_report_takes_the_entry_by_its_hash)
{
    const written_t written;
    symbol_list_t list;
    list.add(aarch64, 16, "JS:*first /app/a.js:1:1");
    written.write(list);
    const image_metadata_location_t location{written.directory, std::string(jitted_code_image_name), ""};

    const cancellation_predicate_t never;
    warning_tracker_t warnings;
    // The image map that the entry is to be added to. It is passed in as const, and the result
    // arrives separately in loaded.
    const auto const_map = load_image_map(capture_directory_t{written.root.path()}, {}, {}, warnings, never);
    ASSERT_NE(const_map, nullptr);
    // The first hash is the one written above and the second is off by one, so just the comparison
    // of hashes decides between the two outcomes.
    for (const std::uint64_t stored_hash : {0x1234u, 0x1235u}) {
        std::unique_ptr<image_map_t> loaded;
        image_map_t::add_metadata_images(
            loaded, warnings, const_map, make_image_map_mutable_state(),
            {{image_instance_uid_t::jitdump, {std::string(jitted_code_image_name), "", stored_hash}}}, location, never);
        if (stored_hash != 0x1234u) {
            // A hash that differs is no error: the call returns normally and loaded stays null, so
            // callers must test it before use.
            EXPECT_EQ(loaded, nullptr);
            continue;
        }
        ASSERT_NE(loaded, nullptr);
        const function_record_map_t* map = loaded->get_function_record_map(image_instance_uid_t::jitdump);
        ASSERT_NE(map, nullptr);
        // Eight bytes into the only symbol, which shows that the added map answers lookups with
        // the entry's own addresses.
        const auto [record, offset] = map->find_record_by_address(list.symbols[0].code_address + 8);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->names.name, "JS:*first /app/a.js:1:1");
        EXPECT_EQ(offset, 8u);
    }
}

} // namespace
} // namespace vantor::analysis::images
