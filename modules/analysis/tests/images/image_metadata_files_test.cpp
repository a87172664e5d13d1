/*
 * Checks the two files of an image-metadata entry from both ends: what the writer puts into
 * functions.bin and opcodes.bin, and what the reader makes of them. Hand-built records go through
 * make_image_metadata_writer to disk and come back through read_entry or as raw bytes. The writer
 * has to be called in nested order, a symbol, then its regions, then the opcodes of a region, and
 * finish ends the entry. Further tests break that order or damage a valid file at chosen bytes and
 * compare the exact error text. The last test fixes the printed forms of small record types.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/images/image_metadata_reader.hpp"
#include "analysis/images/image_metadata_writer.hpp"
#include "core/codec_error.hpp"
#include "image_metadata_test_support.hpp"
#include "temporary_directory.hpp"

namespace vantor::analysis::images {
namespace {

using testing::read_entry;
using vantor::testing::temporary_directory_t;
using type_t = frame_location_t::type_t;

// Gives two lower-case hex digits per byte. get returns an int, 0 to 255 or EOF, so a 0xff byte is
// not taken for the end. A file that cannot be opened gives an empty string.
std::string hex_of_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream hex;
    for (int c = in.get(); c != EOF; c = in.get()) {
        // setw applies to one output only, so it is set again for each byte. With the fill, byte 5
        // becomes 05, which keeps two digits per byte.
        hex << std::hex << std::setw(2) << std::setfill('0') << c;
    }
    return hex.str();
}

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the whole file: opening the stream this way truncates it, so writing a shortened copy
// leaves no tail of the old content.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct entry_files_t {
    // Must stay the first member, because the initialisers of the two paths read it and members
    // are initialised in declaration order.
    temporary_directory_t directory;
    std::filesystem::path functions = directory / "functions.bin";
    std::filesystem::path opcodes = directory / "opcodes.bin";
};

// Encodes to 29 bytes, a length that other tests count on, so changing a field here can move the
// offsets they use as well as the golden hex. The hash has just its top bit set, to exercise the
// full 64-bit width.
image_metadata_header_t golden_header()
{
    image_metadata_header_t header;
    header.architecture = basic_architecture_t::aarch64;
    header.image_hash = std::uint64_t{1} << 63;
    header.target_triple = "aarch64";
    header.image_size = 8;
    header.build_id = build_id_t(std::vector<std::uint8_t>{0xab, 0xcd});
    header.dwarf_processed = true;
    return header;
}

TEST(image_metadata_files, golden_entry_is_byte_exact)
{
    entry_files_t files;
    const std::vector<std::uint8_t> code{1, 2, 3, 4, 5, 6, 7, 8};
    {
        auto writer = make_image_metadata_writer(files.functions, files.opcodes, golden_header());
        symbol_record_t symbol;
        symbol.file_offset = 0x1000;
        symbol.address = 0x1000;
        symbol.size = 8;
        symbol.names.name = "f";
        writer->write_symbol(symbol, code);
        writer->add_region(instruction_family_t::a64, 8);
        // pos counts from the start of the region, and the opcodes must join without a hole: the
        // first ends at 0 + 4 = 4, where the second starts, and that one ends at 8, the size of
        // the region.
        writer->add_opcode({.pos = 0, .size = 4, .valid = true});
        writer->add_opcode({.pos = 4, .size = 4, .valid = true});
        writer->finish();
    }
    // The 63 bytes are 29 of header, 12 for the symbol, 2 for the region and 10 for each of the
    // two instructions.
    EXPECT_EQ(hex_of_file(files.functions), "05028080808080808080807f00000761617263683634000802abcd000180208020080001"
                                            "660000000408030004000000000000000000040000000000000000");
    EXPECT_EQ(file_bytes(files.functions).size(), 63u);
    // A 4-byte header, then the code of the symbol unchanged, 12 bytes in total.
    EXPECT_EQ(hex_of_file(files.opcodes), "010000000102030405060708");
}

TEST(image_metadata_files, entry_round_trips_with_extreme_values)
{
    entry_files_t files;
    image_metadata_header_t header = golden_header();
    header.architecture = basic_architecture_t::x86_64;
    header.debug_file_hash = std::numeric_limits<std::uint64_t>::max();
    header.target_features = "+neon,+v8a";
    header.image_offset = 4096;
    header.image_size = std::numeric_limits<std::uint64_t>::max();
    header.build_id = build_id_t(std::vector<std::uint8_t>(20, 0x5a));
    header.absolute_addresses = true;

    // Every field at its widest, with long names and aliases.
    symbol_record_t big;
    big.file_offset = std::numeric_limits<std::uint64_t>::max();
    big.address = std::uint64_t{1} << 63;
    big.size = 16;
    big.stack_frame_size = std::numeric_limits<std::uint64_t>::max();
    big.names = {std::string(300, 'n'), std::string(200, 'u')};
    big.aliases = {{"a", ""}, {std::string(70, 'b'), "b()"}};
    big.source_line_mapping =
        source_line_t{static_cast<source_file_uid_t>(std::numeric_limits<std::uint64_t>::max()), 0xFFFFFFFFu};

    // Signed offsets get their minimum and maximum, unsigned fields get all bits or just the top
    // bit set. A value that is stored too narrow or read back with the wrong sign then differs
    // from the original.
    opcode_properties_t wide{.pos = 0,
                             .size = 4,
                             .outer_source_line = {static_cast<source_file_uid_t>(~0ull), 0xFFFFFFFFu},
                             .inner_source_line = {static_cast<source_file_uid_t>(1ull << 63), 0x80000000u},
                             .inlined_subroutine_uid = static_cast<inlined_subroutine_uid_t>(~0ull),
                             .cfa = {std::numeric_limits<std::int64_t>::min(), 0xFFFFFFFFu, type_t::register_offset},
                             .frame_pointer = {std::numeric_limits<std::int64_t>::max(), 0, type_t::cfa_offset},
                             .return_address = {-8, 0, type_t::frame_record_slot},
                             .valid = true};
    opcode_properties_t same{.pos = 4, .size = 4, .cfa = {0, 0, type_t::same_value}, .valid = true};

    // With size 0 the symbol counts as covered without a region, so the next write_symbol may
    // follow at once.
    symbol_record_t empty;
    empty.address = 0x2000;
    empty.names = {"zero", ""};

    symbol_record_t mixed;
    mixed.address = 0x3000;
    mixed.file_offset = 0x3000;
    mixed.size = 11;
    mixed.names = {"_Z1gv", "g()"};

    std::vector<std::uint8_t> big_bytes(16, 0xEE);
    std::vector<std::uint8_t> mixed_bytes{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0xFF};
    {
        auto writer = make_image_metadata_writer(files.functions, files.opcodes, header);
        writer->write_symbol(big, big_bytes);
        writer->add_region(instruction_family_t::a64, 8);
        writer->add_opcode(wide);
        writer->add_opcode(same);
        // A data region may stay without opcodes. It is read back as a single opcode that spans
        // its 8 bytes, as the expectation on regions[1] shows.
        writer->add_region(instruction_family_t::data, 8);
        writer->write_symbol(empty, {});
        writer->write_symbol(mixed, mixed_bytes);
        // The three regions of this symbol share its 11 bytes as 3 + 6 + 2. The thumb region
        // starts at byte 3 of the symbol, yet its first opcode has pos 0, since positions are
        // relative to the region.
        writer->add_region(instruction_family_t::other, 3);
        writer->add_opcode({.pos = 0, .size = 1, .valid = false});
        writer->add_opcode({.pos = 1, .size = 2, .valid = true});
        writer->add_region(instruction_family_t::thumb, 6);
        writer->add_opcode({.pos = 0, .size = 2, .valid = true});
        writer->add_opcode({.pos = 2, .size = 4, .valid = true});
        writer->add_region(instruction_family_t::other, 2); // never decoded: one gap
        writer->finish();
    }

    const auto entry = read_entry(files.functions, files.opcodes);
    EXPECT_EQ(entry.header, header);
    ASSERT_EQ(entry.symbols.size(), 3u);

    EXPECT_EQ(entry.symbols[0].record, big);
    // Offsets count from the start of opcodes.bin, so the first symbol sits at 4, behind the
    // header, and the next one at 4 + 16 = 20.
    EXPECT_EQ(entry.symbols[0].opcode_offset, 4u);
    EXPECT_EQ(entry.symbols[0].bytes, big_bytes);
    ASSERT_EQ(entry.symbols[0].regions.size(), 2u);
    EXPECT_EQ(entry.symbols[0].regions[0].record.family, instruction_family_t::a64);
    EXPECT_EQ(entry.symbols[0].regions[0].opcodes, (std::vector<opcode_properties_t>{wide, same}));
    EXPECT_EQ(entry.symbols[0].regions[1].record.family, instruction_family_t::data);
    EXPECT_EQ(entry.symbols[0].regions[1].opcodes, (std::vector<opcode_properties_t>{{.pos = 0, .size = 8}}));

    // A symbol of size 0 adds no bytes: its offset is the next symbol's.
    EXPECT_EQ(entry.symbols[1].record, empty);
    EXPECT_TRUE(entry.symbols[1].regions.empty());
    EXPECT_EQ(entry.symbols[1].opcode_offset, 20u);
    EXPECT_EQ(entry.symbols[2].opcode_offset, 20u);

    const auto& regions = entry.symbols[2].regions;
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[0].opcodes, (std::vector<opcode_properties_t>{{.pos = 0, .size = 1, .valid = false},
                                                                    {.pos = 1, .size = 2, .valid = true}}));
    EXPECT_EQ(regions[1].record.family, instruction_family_t::thumb);
    EXPECT_EQ(regions[1].opcodes.size(), 2u);
    EXPECT_EQ(regions[2].opcodes, (std::vector<opcode_properties_t>{{.pos = 0, .size = 2, .valid = false}}));
    EXPECT_EQ(file_bytes(files.opcodes).size(), 4u + 16u + 11u);
}

TEST(image_metadata_files, a_full_disk_fails_the_entry_when_it_is_finished)
{
    entry_files_t files;
    // /dev/full takes the open and fails every write that reaches it.
    auto writer = make_image_metadata_writer("/dev/full", files.opcodes, golden_header());
    symbol_record_t symbol;
    symbol.size = 4;
    const std::vector<std::uint8_t> code{1, 2, 3, 4};
    // These two calls stand outside EXPECT_THROW, so an exception from them would fail the test:
    // the error has to surface in finish. The region covers all 4 bytes of the symbol, which keeps
    // the nesting checks from throwing first.
    writer->write_symbol(symbol, code);
    writer->add_region(instruction_family_t::other, 4);
    EXPECT_THROW(writer->finish(), std::ios_base::failure);
}

TEST(image_metadata_files, image_without_symbols_holds_headers_only)
{
    entry_files_t files;
    // finish alone, without a symbol, completes an entry that can be read: 29 bytes of header in
    // one file and 4 in the other.
    make_image_metadata_writer(files.functions, files.opcodes, golden_header())->finish();
    EXPECT_EQ(file_bytes(files.functions).size(), 29u);
    EXPECT_EQ(hex_of_file(files.opcodes), "01000000");
    EXPECT_TRUE(read_entry(files.functions, files.opcodes).symbols.empty());
}

// Each case runs the calls up to the one that must throw. The message is compared with the source
// text of the failed condition, so renaming a variable in the writer's assertions means changing
// the strings here too.
TEST(image_metadata_files, writer_rejects_broken_nesting)
{
    const std::vector<std::uint8_t> eight(8);
    symbol_record_t symbol;
    symbol.size = 8;
    struct case_t {
        const char* name;
        std::function<void(image_metadata_writer_t&)> calls;
        const char* text;
    };
    const case_t cases[] = {
        {"bytes of the wrong length", [&](auto& w) { w.write_symbol(symbol, std::span(eight).first(7)); },
         "bytes.size() == to_underlying_type(symbol.size)"},
        {"region past the symbol's end",
         [&](auto& w) {
             w.write_symbol(symbol, eight);
             w.add_region(instruction_family_t::other, 9);
         },
         "(cumulative_region_end_pos_in_symbol + size) <= current_symbol_size"},
        {"symbol not covered",
         [&](auto& w) {
             w.write_symbol(symbol, eight);
             // Covers 4 of the 8 bytes. The gap is noticed when the next symbol starts, not when
             // the region is added, because another region could still fill it.
             w.add_region(instruction_family_t::other, 4);
             w.write_symbol(symbol, eight);
         },
         "cumulative_region_end_pos_in_symbol == current_symbol_size"},
        {"opcode not where the previous ended",
         [&](auto& w) {
             w.write_symbol(symbol, eight);
             w.add_region(instruction_family_t::a64, 8);
             // No opcode has been added yet, so the previous end is 0 and the first opcode has to
             // start there, not at 4.
             w.add_opcode({.pos = 4, .size = 4, .valid = true});
         },
         "cumulative_opcode_end_pos_in_region == properties.pos"},
        {"opcode past the region",
         [&](auto& w) {
             w.write_symbol(symbol, eight);
             w.add_region(instruction_family_t::a64, 8);
             // The position is right, but 0 + 12 runs past the 8 bytes of the region.
             w.add_opcode({.pos = 0, .size = 12, .valid = true});
         },
         "(cumulative_opcode_end_pos_in_region + properties.size) <= current_region_size"},
        {"a64 region closed before it is covered",
         [&](auto& w) {
             w.write_symbol(symbol, eight);
             // An a64 region has to be covered by opcodes. The second add_region closes this one
             // with 0 of its 4 bytes covered, and that is where the assertion fires.
             w.add_region(instruction_family_t::a64, 4);
             w.add_region(instruction_family_t::a64, 4);
         },
         "(cumulative_opcode_end_pos_in_region == current_region_size) || (current_region_can_be_empty && "
         "(cumulative_opcode_end_pos_in_region == symbol_pos_t{0}))"},
        {"other region partly covered",
         [&](auto& w) {
             w.write_symbol(symbol, eight);
             // This family may have no opcodes at all or opcodes for its full size, but nothing in
             // between. Here 4 of 8 bytes are covered when finish closes the region.
             w.add_region(instruction_family_t::other, 8);
             w.add_opcode({.pos = 0, .size = 4, .valid = true});
             w.finish();
         },
         "(cumulative_opcode_end_pos_in_region == current_region_size) || (current_region_can_be_empty && "
         "(cumulative_opcode_end_pos_in_region == symbol_pos_t{0}))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        entry_files_t files;
        // The writer carries its running positions from call to call, so a case needs a new one to
        // start from a clean state.
        auto writer = make_image_metadata_writer(files.functions, files.opcodes, golden_header());
        try {
            c.calls(*writer);
            // Records the failure without throwing, so the remaining cases still run.
            ADD_FAILURE() << "no assertion";
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), c.text);
        }
    }
}

// A valid entry of one symbol with one a64 region of one instruction, as
// bytes to be damaged.
std::vector<std::uint8_t> valid_functions_file(entry_files_t& files)
{
    const std::vector<std::uint8_t> code{1, 2, 3, 4};
    // Besides the returned bytes, this leaves opcodes.bin on disk with 4 bytes of header and 4 of
    // code. The callers go on to use that file as it is.
    auto writer = make_image_metadata_writer(files.functions, files.opcodes, golden_header());
    symbol_record_t symbol;
    symbol.size = 4;
    symbol.names.name = "f";
    writer->write_symbol(symbol, code);
    writer->add_region(instruction_family_t::a64, 4);
    writer->add_opcode({.pos = 0, .size = 4, .cfa = {16, 29, type_t::register_offset}, .valid = true});
    // The file is read back while the writer still exists, so the result depends on finish having
    // put everything on disk.
    writer->finish();
    return file_bytes(files.functions);
}

TEST(image_metadata_files, reader_rejects_damaged_records)
{
    entry_files_t files;
    const std::vector<std::uint8_t> valid = valid_functions_file(files);
    constexpr std::size_t header_size = 29;
    // Symbol record: 00 00 04 00 01 66 00 00 00 04; region: 04 03; then the
    // instruction record, whose tag follows the region.
    constexpr std::size_t tag_at = header_size + 10 + 2;
    // tag_at is 29 + 10 + 2 = 41, and seven one-byte values of the instruction record come before
    // the type, which puts it at 48. The offsets hold only while the values in front of them take
    // one byte each, so larger numbers in valid_functions_file would move them.
    constexpr std::size_t cfa_type_at = tag_at + 7;
    struct case_t {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> damage;
        const char* text;
    };
    // The size cases work against a symbol of 4 bytes. A region of 8 is longer than its symbol.
    // Size 0x40 makes the symbol end at 4 + 64 = 68, past the 8 bytes of opcodes.bin. Offset 1
    // points into the 4-byte header of that file.
    const case_t cases[] = {
        {"version 4", [](auto& b) { b[0] = 4; },
         "image_metadata_reader_t cannot open this file: Invalid version number"},
        {"version 6", [](auto& b) { b[0] = 6; },
         "image_metadata_reader_t cannot open this file: Invalid version number"},
        {"tag 2", [](auto& b) { b[tag_at] = 2; }, "Invalid index for tag list"},
        {"frame location type 5", [](auto& b) { b[cfa_type_at] = 5; }, "Unexpected frame_location_t::type_t"},
        {"cut inside the opcode record", [](auto& b) { b.erase(b.end() - 3, b.end()); },
         "failed to unpack value; chunk too short"},
        {"cut before the region's family byte", [](auto& b) { b.erase(b.begin() + (tag_at - 1), b.end()); },
         "failed to unpack value; chunk too short"},
        {"region past its symbol", [](auto& b) { b[tag_at - 2] = 8; },
         "cumulative_region_end_pos_in_symbol <= symbol_size"},
        {"symbol bytes past opcodes.bin", [](auto& b) { b[header_size + 2] = 0x40; },
         "(file_offset + size) <= mmap.size()"},
        {"symbol bytes in the opcodes header", [](auto& b) { b[header_size + 9] = 1; },
         "file_offset >= file_opcode_reader_writer_header.size()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Damage is applied to a new copy, so one case does not add to another, and opcodes.bin
        // stays intact throughout.
        std::vector<std::uint8_t> damaged = valid;
        c.damage(damaged);
        write_file(files.functions, damaged);
        try {
            read_entry(files.functions, files.opcodes);
            ADD_FAILURE() << "read without error";
        } catch (const std::exception& failure) {
            EXPECT_STREQ(failure.what(), c.text);
        }
    }
}

TEST(image_metadata_files, opcode_range_is_checked_without_overflow)
{
    entry_files_t files;
    valid_functions_file(files);
    const auto reader = file_opcode_reader_t::open(files.opcodes);
    // The file has 8 bytes, so a range from 4 of size 4 ends exactly at its end and is accepted.
    EXPECT_EQ(reader.symbol_bytes(4, 4).size(), 4u);
    // In 64 bits 8 + (2^64 - 4) wraps to 4, and in the next line the largest offset plus 1 wraps
    // to 0. Both sums would seem to lie inside the file, so the range check must not trust a
    // wrapped sum.
    EXPECT_THROW((void)reader.symbol_bytes(8, std::numeric_limits<std::uint64_t>::max() - 3), assertion_failure_t);
    EXPECT_THROW((void)reader.symbol_bytes(std::numeric_limits<std::uint64_t>::max(), 1), assertion_failure_t);
}

TEST(image_metadata_files, opcode_file_needs_its_header)
{
    entry_files_t files;
    // The inputs are an empty file, one a byte short of the 4-byte header, and one with a full
    // header whose first byte is 2 instead of 1.
    for (const auto& bytes :
         {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{1, 0, 0}, std::vector<std::uint8_t>{2, 0, 0, 0, 9}}) {
        write_file(files.opcodes, bytes);
        try {
            (void)file_opcode_reader_t::open(files.opcodes);
            ADD_FAILURE() << "opened " << bytes.size() << " bytes";
        } catch (const codec_exception_t& failure) {
            EXPECT_EQ(failure.code(), codec_error_t::invalid_db_metadata_file);
            EXPECT_EQ(std::string(failure.what()), "\"" + files.opcodes.string() + "\": Invalid db metadata file");
        }
    }
}

} // namespace
} // namespace vantor::analysis::images

namespace vantor::analysis::images {
namespace {

template <class value_t>
std::string text_of(const value_t& value)
{
    std::ostringstream out;
    out << value;
    return out.str();
}

TEST(image_metadata_files, text_forms)
{
    EXPECT_EQ(text_of(source_line_t{}), "{ source_file_uid=<no-source>, line_no=0 }");
    EXPECT_EQ(text_of(source_line_t{source_file_uid_t{3}, 12}), "{ source_file_uid=3, line_no=12 }");
    const std::vector<symbol_names_t> names{{"_Z1fv", "f()"}, {"g", ""}};
    EXPECT_EQ(text_of(names), "[{ name=_Z1fv, unmangled_name=f() }, { name=g, unmangled_name= }]");
    // Only the directory is quoted, and a double quote inside it is preceded by an ampersand. The
    // two names are printed raw, so an empty entry_name leaves nothing after its equals sign.
    EXPECT_EQ(text_of(image_metadata_location_t{"/c/db/image-metadata/a\"b.so", "a\"b.so", ""}),
              "{ metadata_dir=\"/c/db/image-metadata/a&\"b.so\", image_name=a\"b.so, entry_name= }");
    // With an empty entry_name there is no second part, and the flag decides whether the name gets
    // single quotes.
    EXPECT_EQ((image_metadata_location_t{"/x", "libc.so", ""}.display_name(true)), "'libc.so'");
    EXPECT_EQ((image_metadata_location_t{"/x", "libc.so", ""}.display_name(false)), "libc.so");
}

} // namespace
} // namespace vantor::analysis::images
