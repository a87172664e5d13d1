// Loading image-metadata entries into function record maps: entries written
// by the real writer, and damaged files that must fail cleanly.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "analysis/images/function_record_map.hpp"
#include "analysis/images/image_metadata_directory.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec/packed_int.hpp"
#include "core/codec_error.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"
#include "entry_fixture.hpp"
#include "images/function_record_map_builder.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::analysis::images {
namespace {

using testing::a64_symbol;
using testing::entry_root_t;
using testing::gap;
using testing::instruction;
using testing::test_entry_t;
using testing::test_region_t;
using testing::test_symbol_t;

// Runs function_record_map_t::load on entries stored on disk and checks the finished map or the
// way the load stops. The first tests describe an entry as test_entry_t, let entry_root_t::write
// store it and compare the map with values worked out by hand. One test skips the files and calls
// the builder directly. The damage tests take a stored entry, spoil one of its files, in part with
// bytes put together by raw_records_t, and let load_failure turn the outcome into a string.
constexpr std::uint64_t all_ones = ~std::uint64_t{0};

// The caller keeps the predicate and the tracker and can look at them afterwards. A cancelled load
// comes back as a null pointer, not as an exception.
std::unique_ptr<function_record_map_t> load(const image_metadata_location_t& location,
                                            const cancellation_predicate_t& cancellation, warning_tracker_t& warnings)
{
    return function_record_map_t::load(image_instance_uid_t{5}, location, cancellation, warnings);
}

// Nobody cancels this predicate and the warnings vanish with the local tracker, so the map or the
// exception is all a caller sees.
std::unique_ptr<function_record_map_t> load(const image_metadata_location_t& location)
{
    cancellation_predicate_t cancellation;
    warning_tracker_t warnings;
    return load(location, cancellation, warnings);
}

source_line_t line(std::uint64_t file, std::uint32_t number)
{
    return {static_cast<source_file_uid_t>(file), number};
}

// A file that cannot be opened reads as an empty vector instead of raising an error.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncating matters when shorter bytes replace a longer file, since leftover valid data would
// hide the damage. The stream closes on return, so a load that follows sees all of it.
void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(function_record_map_load, header_only_entry)
{
    entry_root_t root;
    test_entry_t entry;
    entry.header.architecture = basic_architecture_t::aarch64;
    // With bit 63 set, a hash that passed through a narrower type on its way to disk and back
    // would come out different.
    entry.header.image_hash = std::uint64_t{1} << 63;
    entry.header.build_id = build_id_t(std::vector<std::uint8_t>{0xab, 0xcd});
    entry.header.absolute_addresses = true;
    const auto location = root.write("libempty.so", entry);
    const auto map = load(location);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->header(), entry.header);
    EXPECT_EQ(map->location(), location);
    EXPECT_TRUE(map->symbols().empty());
    // With no record to set them, both address bounds read all ones, while the file offset end and
    // the slot count read 0.
    EXPECT_EQ(map->min_address(), all_ones);
    EXPECT_EQ(map->max_address_end(), all_ones);
    EXPECT_EQ(map->max_file_offset_end(), 0u);
    EXPECT_EQ(map->instruction_slot_count(), 0u);
    EXPECT_EQ(map->find_record_by_address(0x1000).first, nullptr);
    // Key 0 of the source files is the image itself, which get_source_file
    // does not hand out.
    EXPECT_EQ(map->source_files().count(source_file_uid_t::none), 1u);
    EXPECT_EQ(map->get_source_file(source_file_uid_t::none), nullptr);
}

TEST(function_record_map_load, records_are_sorted_and_keep_their_file_positions)
{
    entry_root_t root;
    test_entry_t entry;
    // The list order is the file order and gives the uids, so c is symbol 1 and z symbol 2. b and
    // a agree in address, size and file offset, which leaves their order to the stability of the
    // sort.
    entry.symbols = {a64_symbol("c", 0x3000, 8, 0x1000), a64_symbol("z", 0x1000, 0, 0x600),
                     a64_symbol("b", 0x2000, 16, 0x800), a64_symbol("a", 0x2000, 16, 0x800)};
    const auto map = load(root.write("libsorted.so", entry));
    ASSERT_NE(map, nullptr);
    std::vector<std::string> order;
    std::vector<std::uint64_t> first_slots;
    for (const auto& record : map->symbols()) {
        order.push_back(record.names.name);
        first_slots.push_back(record.first_slot);
    }
    // Equal addresses keep their file order.
    EXPECT_EQ(order, (std::vector<std::string>{"z", "b", "a", "c"}));
    // Slots are numbered in address order, one per four bytes: z has no bytes and takes none, b
    // takes 0 to 3, a takes 4 to 7 and c takes 8 and 9. z and b share first slot 0, so a first
    // slot alone does not identify a record.
    EXPECT_EQ(first_slots, (std::vector<std::uint64_t>{0, 0, 4, 8}));
    EXPECT_EQ(map->instruction_slot_count(), 10u);
    EXPECT_EQ(map->get_symbol(symbol_uid_t{1})->names.name, "c");
    EXPECT_EQ(map->get_symbol(symbol_uid_t{2})->names.name, "z");
    EXPECT_EQ(map->get_symbol(symbol_uid_t{2})->region_count, 0u);
    // The record without regions leaves the ranges of the one before it.
    const auto c_regions = map->regions_of(*map->get_symbol(symbol_uid_t{1}));
    ASSERT_EQ(c_regions.size(), 1u);
    EXPECT_EQ(c_regions[0].frame_location_ranges.size(), 1u);
    EXPECT_EQ(c_regions[0].source_line_ranges.size(), 1u);
    EXPECT_EQ(map->min_address(), 0x1000u);
    // Both ends are exclusive and come from c: 0x3000 + 8 here and 0x1000 + 8 in the file.
    EXPECT_EQ(map->max_address_end(), 0x3008u);
    EXPECT_EQ(map->max_file_offset_end(), 0x1008u);
    EXPECT_EQ(map->find_record_by_address(0x3004).first->names.name, "c");
    // Of two records ending together, the first in address order answers.
    EXPECT_EQ(map->find_record_by_file_offset(0x80c).first->names.name, "b");
}

TEST(function_record_map_load, regions_ranges_and_slots)
{
    entry_root_t root;
    test_entry_t entry;
    test_symbol_t f;
    f.record.names.name = "f";
    f.record.address = 0x1000;
    f.record.size = 40;
    f.record.stack_frame_size = 16;
    f.record.source_line_mapping = line(3, 10);
    const auto inl = inlined_subroutine_uid_t{9};
    // Regions lie back to back, so 16, 8, 8 and 8 bytes fill the 40 of the record and start at 0,
    // 16, 24 and 32.
    f.regions = {
        // Two equal instructions merge; a gap splits the next equal one off.
        {instruction_family_t::a64,
         16,
         {instruction(4, line(3, 10)), instruction(4, line(3, 10)), gap(4), instruction(4, line(3, 10))}},
        {instruction_family_t::data, 8, {}},
        {instruction_family_t::thumb,
         8,
         {instruction(2, line(3, 7), line(5, 40), inl), instruction(4, line(0, 12), {}, inl), instruction(2)}},
        {instruction_family_t::other, 8, {}},
    };
    entry.symbols = {f, a64_symbol("g", 0x2000, 8, 0x2000)};
    entry.inlines = {{inl, {"inl", "inl()"}}};
    entry.sources = {{"/src/a.c", source_file_uid_t{3}}, {"/src/b.h", source_file_uid_t{5}}};
    const auto map = load(root.write("libregions.so", entry));
    ASSERT_NE(map, nullptr);

    const function_record_t& record = *map->get_symbol(symbol_uid_t{1});
    ASSERT_EQ(record.region_count, 4u);
    const auto regions = map->regions_of(record);
    // The gap is not counted, hence 3 from four entries. It covers 8 to 12, so the equal
    // instruction behind it opens a new range at 12 instead of extending the first.
    EXPECT_EQ(regions[0].instruction_count, 3u);
    EXPECT_EQ(regions[0].source_line_ranges,
              (std::vector<source_line_range_t>{{line(3, 10), {}, 0, 8}, {line(3, 10), {}, 12, 4}}));
    EXPECT_EQ(regions[1].instruction_count, 0u);
    EXPECT_TRUE(regions[1].frame_location_ranges.empty());
    EXPECT_EQ(regions[2].start, 24u);
    EXPECT_EQ(regions[2].instruction_count, 3u);
    // The instructions of 2 and 4 bytes share inl and merge into 0 to 6. The last one has no
    // inline and still gets a range, under unknown_name.
    EXPECT_EQ(regions[2].inlined_subroutine_ranges,
              (std::vector<inlined_subroutine_range_t>{{inl, 0, 6}, {inlined_subroutine_uid_t::unknown_name, 6, 2}}));
    // Slots: 4 of a64, 8 of data, 4 of thumb, 8 of other.
    std::vector<std::uint64_t> first_slots;
    for (const auto& region : regions) {
        first_slots.push_back(region.first_slot);
    }
    // An a64 slot spans 4 bytes and a thumb slot 2, while data and other use one slot per byte. g
    // therefore starts at 4 + 8 + 4 + 8 = 24, and its 8 bytes bring the total to 26.
    EXPECT_EQ(first_slots, (std::vector<std::uint64_t>{0, 4, 12, 16}));
    EXPECT_EQ(map->get_symbol(symbol_uid_t{2})->first_slot, 24u);
    EXPECT_EQ(map->instruction_slot_count(), 26u);
    // Outer lines of any file count; file 0 does not.
    EXPECT_EQ(record.min_line_no, 7u);
    EXPECT_EQ(record.max_line_no, 10u);
    EXPECT_EQ(map->get_inlined_subroutine(inl)->unmangled_name, "inl()");
    EXPECT_EQ(map->get_source_file(source_file_uid_t{5})->path, "/src/b.h");
    EXPECT_EQ(map->find_region(record, 26), &regions[2]);
    // The position counts from the start of the symbol, even in a lookup on a region: 29 is byte 5
    // of the region at 24, inside the inl range.
    EXPECT_EQ(regions[2].find_inlined_subroutine(29)->inlined_subroutine_uid, inl);
}

TEST(function_record_map_load, line_extents_take_outer_lines_of_every_file)
{
    entry_root_t root;
    test_entry_t entry;
    test_symbol_t f = a64_symbol("f", 0x1000, 12, 0);
    f.record.source_line_mapping = line(3, 10);
    f.regions[0].opcodes = {instruction(4, line(3, 7)), instruction(4, line(5, 40)), instruction(4, line(0, 12))};
    test_symbol_t g = a64_symbol("g", 0x2000, 4, 0);
    f.record.file_offset = 0x1000;
    entry.symbols = {f, g};
    const auto map = load(root.write("liblines.so", entry));
    EXPECT_EQ(map->get_symbol(symbol_uid_t{1})->min_line_no, 7u);
    EXPECT_EQ(map->get_symbol(symbol_uid_t{1})->max_line_no, 40u);
    EXPECT_EQ(map->get_symbol(symbol_uid_t{2})->min_line_no, 0u);
    EXPECT_EQ(map->get_symbol(symbol_uid_t{2})->max_line_no, 0u);
}

// Both records hold the same code and must get the same result. The second is the critical one,
// since no later symbol arrives that could trigger its classification.
TEST(function_record_map_load, every_record_is_classified_the_last_included)
{
    entry_root_t root;
    test_entry_t entry;
    // stp x29, x30, [sp, #-16]! / mov x29, sp / ldp x29, x30, [sp], #16 / ret
    const std::vector<std::uint8_t> code{0xfd, 0x7b, 0xbf, 0xa9, 0xfd, 0x03, 0x00, 0x91,
                                         0xfd, 0x7b, 0xc1, 0xa8, 0xc0, 0x03, 0x5f, 0xd6};
    for (const std::uint64_t address : {0x1000, 0x2000}) {
        test_symbol_t symbol = a64_symbol("f" + std::to_string(address), address, 16, address);
        symbol.bytes = code;
        symbol.record.stack_frame_size = 16;
        entry.symbols.push_back(symbol);
    }
    const auto map = load(root.write("libframes.so", entry));
    for (const auto& record : map->symbols()) {
        // The offsets fall on instruction ends: 4 after the stp, 8 after the mov and 12 after the
        // ldp, with the ret filling the rest of the 16 bytes.
        EXPECT_EQ(record.header_footer, (header_footer_t{4, 8, 12, false})) << record.names.name;
    }
}

TEST(function_record_map_load, warnings_are_merged_and_cancellation_stops_after_a_group)
{
    entry_root_t root;
    test_entry_t entry;
    entry.symbols = {a64_symbol("a", 0x1000, 4, 0), a64_symbol("b", 0x2000, 4, 0)};
    entry.warnings = {
        {"Program Image Processing", "stripped", warning_category_t::elf_dwarf, warning_severity_t::medium}};
    const auto location = root.write("libwarned.so", entry);

    warning_tracker_t warnings;
    // A warning already in the tracker must survive the load, so the total expected below is 2:
    // this one and the one from the entry.
    warnings.add_warning({"other", "kept", warning_category_t::misc, warning_severity_t::low});
    cancellation_predicate_t cancelled;
    cancelled.cancel();
    // The load gives up without a map, yet the entry's warnings are expected in the tracker
    // afterwards.
    EXPECT_EQ(load(location, cancelled, warnings), nullptr);
    const auto taken = warnings.take_all();
    EXPECT_EQ(taken.size(), 2u);
    EXPECT_TRUE(taken.contains(entry.warnings.front()));

    // An entry without symbol groups loads whatever the predicate says.
    const auto empty = root.write("libnothing.so", test_entry_t{});
    EXPECT_NE(load(empty, cancelled, warnings), nullptr);
}

TEST(function_record_map_load, builder_checks_what_the_stream_cannot)
{
    // Calling the builder by hand reaches its own region check. In a file, a region past its
    // symbol ends with a different message, as the damaged cases below show.
    function_record_map_builder_t builder(image_instance_uid_t{5}, {}, {}, {}, {});
    symbol_record_t symbol;
    symbol.size = 8;
    symbol.names.name = "f";
    builder.add_symbol(symbol, 4);
    builder.add_region(4, instruction_family_t::a64);
    try {
        // The first region took 4 of the symbol's 8 bytes, so 12 more would end at 16. The message
        // gives the position, the new size and the symbol size.
        builder.add_region(12, instruction_family_t::a64);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(),
                     "add_region_mapping failed due to bounds issue: 4+12<8 for { name=f, unmangled_name= }");
    }
    // A fresh builder keeps this check apart from whatever state the failed call left behind.
    function_record_map_builder_t sizes(image_instance_uid_t{5}, {}, {}, {}, {});
    sizes.add_symbol(symbol, 4);
    sizes.add_region(8, instruction_family_t::a64);
    const std::vector<std::uint8_t> half{0, 0};
    try {
        // Two bytes fit in the region of 8, so the bounds hold and the fixed a64 instruction size
        // of 4 is what objects.
        sizes.add_opcode(instruction(2), half);
        ADD_FAILURE() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "properties.size == instruction_size_t(4)");
    }
}

// --- Damaged files -------------------------------------------------------

// Packed records written byte by byte, for files the writer refuses to make.
struct raw_records_t {
    // Only ever appended to. The writer methods return the object itself, so a chain of calls
    // reads in the field order of the stream and can end at any field.
    std::vector<std::uint8_t> bytes;

    raw_records_t& p64(std::uint64_t value)
    {
        // The packed form varies in length, so the buffer has the largest size and only the bytes
        // used are appended.
        std::uint8_t buffer[codec::max_packed_int_size];
        const std::size_t size = codec::pack_packed_int(value, buffer);
        bytes.insert(bytes.end(), buffer, buffer + size);
        return *this;
    }
    raw_records_t& byte(std::uint8_t value)
    {
        bytes.push_back(value);
        return *this;
    }
    raw_records_t& text(const std::string& value)
    {
        // The length goes first and no terminator follows, so an empty text is just a packed 0.
        p64(value.size());
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
    // Version 5 and a header with no strings and no build id.
    static raw_records_t header(std::uint8_t version = 5)
    {
        raw_records_t r;
        // The third packed 0 after the two texts is the build id length; the case with 21 bytes
        // writes the same fields up to that point.
        r.byte(version).p64(2).p64(0).p64(0).text("").text("").p64(0).p64(0).p64(0).byte(0).byte(0);
        return r;
    }
    // A symbol of `size` bytes at opcode offset 4, no names, no line.
    raw_records_t& symbol(std::uint64_t size, std::uint64_t alias_count = 0, std::uint64_t opcode_offset = 4)
    {
        // No alias is written behind the count, so a count above 0 makes the reader take the
        // following bytes for aliases and run out of data.
        p64(0).p64(0x1000).p64(size).p64(0).text("f").text("").p64(alias_count);
        return byte(0).p64(opcode_offset);
    }
    // Nothing is checked here, which lets a case claim more bytes than the symbol has or a family
    // that does not exist.
    raw_records_t& region(std::uint64_t size, std::uint8_t family) { return p64(size).byte(family); }
    raw_records_t& instruction(std::uint64_t size, std::uint8_t frame_type = 0)
    {
        // The leading 0 is the tag that marks an instruction; the cases below expect tag 2 to be
        // refused.
        byte(0).p64(size).p64(0).p64(0).p64(0).p64(0).p64(0);
        return byte(frame_type).byte(0).byte(0);
    }
};

// What a load of the damaged entry ended with: "" for a map.
std::string load_failure(const image_metadata_location_t& location)
{
    // Only the two expected exception types become text. Anything else, such as std::bad_alloc,
    // passes through and fails the calling test.
    try {
        const auto map = load(location);
        // Whatever loaded must also answer lookups.
        for (const auto& record : map->symbols()) {
            (void)map->find_record_by_address(record.address);
            (void)map->find_region(record, 0);
        }
        return "";
    } catch (const codec_exception_t& error) {
        return "codec " + std::to_string(error.code().value());
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
}

// Construction stores a valid entry with one symbol of 8 bytes. A test then spoils a single file
// and leaves the others as written, so the failure can be traced to that file. The loops below
// build a new one per case, so damage does not carry over.
struct damaged_entry_t {
    entry_root_t root;
    image_metadata_location_t location;

    damaged_entry_t()
    {
        test_entry_t entry;
        entry.symbols = {a64_symbol("f", 0x1000, 8, 0)};
        location = root.write("libdamaged.so", entry);
    }
    std::filesystem::path functions() const { return location.metadata_dir / functions_file_name; }
    std::filesystem::path opcodes() const { return location.metadata_dir / opcodes_file_name; }
};

TEST(function_record_map_load, damaged_entries_fail_cleanly)
{
    // Far too large to allocate, yet low enough that adding a small offset does not wrap in 64
    // bits.
    constexpr std::uint64_t huge = std::uint64_t{1} << 62;
    struct case_t {
        const char* name;
        std::vector<std::uint8_t> functions;
        const char* failure;
    };
    // The text pins which check answers first. The opcode of 12 bytes breaks both the region bound
    // of 8 and the a64 size of 4, and the bound must stop it; the one of 2 bytes fits and reaches
    // the size check. A symbol offset of 2^64 - 5 plus 8 bytes would wrap to 3 and must still
    // count as past the end. The symbol at offset 0 has 2 bytes that fit in the file, so it is the
    // header check that refuses it.
    const std::vector<case_t> cases = {
        {"version 4", raw_records_t::header(4).bytes, "codec 26"},
        {"version 6", raw_records_t::header(6).bytes, "codec 26"},
        {"empty functions.bin", {}, "failed to unpack value; chunk too short"},
        {"opcode tag 2", raw_records_t::header().symbol(8).region(8, 3).byte(2).p64(4).bytes,
         "Invalid index for tag list"},
        {"frame location type 5", raw_records_t::header().symbol(8).region(8, 3).instruction(4, 5).bytes,
         "Unexpected frame_location_t::type_t"},
        {"region past its symbol", raw_records_t::header().symbol(8).region(12, 3).bytes,
         "cumulative_region_end_pos_in_symbol <= symbol_size"},
        {"opcode past its region", raw_records_t::header().symbol(8).region(8, 3).instruction(12).bytes,
         "cumulative_opcode_end_pos_in_region <= region.size"},
        {"a64 opcode of 2 bytes", raw_records_t::header().symbol(8).region(8, 3).instruction(2).bytes,
         "properties.size == instruction_size_t(4)"},
        {"family 5", raw_records_t::header().symbol(8).region(4, 3).instruction(4).region(4, 5).byte(1).p64(4).bytes,
         "Invalid family"},
        {"huge symbol", raw_records_t::header().symbol(huge).bytes, "(file_offset + size) <= mmap.size()"},
        {"symbol bytes past the end", raw_records_t::header().symbol(8, 0, all_ones - 4).bytes,
         "(file_offset + size) <= mmap.size()"},
        {"symbol bytes in the header", raw_records_t::header().symbol(2, 0, 0).bytes,
         "file_offset >= file_opcode_reader_writer_header.size()"},
        {"huge alias count", raw_records_t::header().symbol(0, huge).bytes, "failed to unpack value; chunk too short"},
        {"huge name", raw_records_t::header().p64(0).p64(0).p64(0).p64(0).p64(huge).bytes,
         "failed to unpack value; chunk too short"},
        {"build id of 21 bytes",
         raw_records_t().byte(5).p64(2).p64(0).p64(0).text("").text("").p64(0).p64(0).p64(21).bytes,
         "data.size() <= max_payload_size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        damaged_entry_t damaged;
        write_file(damaged.functions(), c.functions);
        // Created after the damaged file is written, to watch the load rather than the
        // preparation. Reserving room for 2^62 aliases before reading them would show up here.
        const vantor::testing::allocation_guard_t guard;
        EXPECT_EQ(load_failure(damaged.location), c.failure);
        EXPECT_LT(guard.largest_allocation(), vantor::testing::allocation_guard_default_bound);
    }
}

TEST(function_record_map_load, damaged_companion_files_fail_with_codec_9)
{
    // functions.bin stays valid in these cases, so the error has to come from the companion file.
    // The foreign opcodes.bin has 8 bytes, so its content is at fault rather than its length.
    const std::vector<std::pair<const char*, std::function<void(const damaged_entry_t&)>>> cases = {
        {"short opcodes.bin",
         [](const damaged_entry_t& e) {
             write_file(e.opcodes(), {1, 0});
         }},
        {"foreign opcodes.bin",
         [](const damaged_entry_t& e) {
             write_file(e.opcodes(), {2, 0, 0, 0, 0, 0, 0, 0});
         }},
        {"empty opcodes.bin", [](const damaged_entry_t& e) { write_file(e.opcodes(), {}); }},
        {"missing inlines.xml",
         [](const damaged_entry_t& e) { std::filesystem::remove(e.location.metadata_dir / "inlines.xml"); }},
        {"sources.xml without a root",
         [](const damaged_entry_t& e) {
             vantor::testing::write_text_file(e.location.metadata_dir / "sources.xml", "<x/>");
         }},
    };
    for (const auto& [name, damage] : cases) {
        SCOPED_TRACE(name);
        damaged_entry_t damaged;
        damage(damaged);
        EXPECT_EQ(load_failure(damaged.location), "codec 9");
    }
}

TEST(function_record_map_load, every_truncation_fails_or_loads_whole_groups)
{
    entry_root_t root;
    test_entry_t entry;
    test_symbol_t f = a64_symbol("f", 0x1000, 8, 0x1000);
    // Alias, line and frame location fill parts of the record that could be empty, so cuts also
    // land inside them.
    f.record.aliases = {{"f_alias", "f_alias()"}};
    f.record.source_line_mapping = line(1, 3);
    f.regions[0].opcodes[1].cfa = {16, 31, frame_location_t::type_t::register_offset};
    entry.symbols = {f, a64_symbol("g", 0x2000, 4, 0x2000)};
    entry.sources = {{"/a.c", source_file_uid_t{1}}};
    const auto location = root.write("libcut.so", entry);
    const auto whole = read_file(location.metadata_dir / functions_file_name);
    std::set<std::size_t> record_counts;
    // The loop stops one byte short of the whole file, so two records must never appear.
    // opcodes.bin keeps its full content, which leaves the short stream as the reason to fail.
    for (std::size_t size = 0; size < whole.size(); ++size) {
        SCOPED_TRACE(size);
        write_file(location.metadata_dir / functions_file_name, {whole.begin(), whole.begin() + size});
        // Only assertion failures are caught, so a cut that raised a codec error would fail the
        // test.
        try {
            const auto map = load(location);
            record_counts.insert(map->symbols().size());
        } catch (const assertion_failure_t& failure) {
            EXPECT_STREQ(failure.what(), "failed to unpack value; chunk too short");
        }
    }
    // Cut after the header and after the first group.
    EXPECT_EQ(record_counts, (std::set<std::size_t>{0, 1}));
}

TEST(function_record_map_load, mutated_entries_never_crash)
{
    entry_root_t root;
    test_entry_t entry;
    for (std::uint64_t i = 0; i < 6; ++i) {
        test_symbol_t symbol = a64_symbol("f" + std::to_string(i), 0x1000 * (i + 1), 16, 0x1000 * i);
        symbol.record.aliases = {{"alias" + std::to_string(i), ""}};
        symbol.record.source_line_mapping = line(1, static_cast<std::uint32_t>(i + 1));
        // The pieces add up to the symbol's 16 bytes, 4 + 4 and then 2 + 4 + 2, so the file is
        // consistent before any mutation.
        symbol.regions = {
            {instruction_family_t::a64, 8, {instruction(4, line(1, 4)), gap(4)}},
            {instruction_family_t::thumb, 8, {instruction(2), instruction(4, line(1, 9)), instruction(2)}}};
        entry.symbols.push_back(symbol);
    }
    entry.sources = {{"/a.c", source_file_uid_t{1}}};
    const auto location = root.write("libfuzz.so", entry);
    const auto functions = location.metadata_dir / functions_file_name;
    const auto valid = read_file(functions);

    // This engine yields the same sequence for a seed on every platform, and plain remainders
    // avoid the library distributions, whose results may differ. A failing round can thus be
    // repeated.
    std::mt19937_64 random(0x5eed);
    int loaded = 0;
    for (int round = 0; round < 800; ++round) {
        // Each round starts again from the valid bytes; otherwise truncations would pile up until
        // hardly anything was left to read.
        std::vector<std::uint8_t> bytes = valid;
        const int mutations = 1 + static_cast<int>(random() % 4);
        for (int m = 0; m < mutations; ++m) {
            const std::size_t at = random() % bytes.size();
            switch (random() % 4) {
            case 0:
                bytes[at] = static_cast<std::uint8_t>(random());
                break;
            case 1:
                bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8));
                break;
            case 2:
                // Inserting shifts the rest by one byte, so the fields behind it are read out of
                // step.
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random()));
                break;
            default:
                // One byte has to stay, because the next mutation takes a remainder by
                // bytes.size(), which must not be 0.
                bytes.resize(std::max<std::size_t>(at, 1));
                break;
            }
        }
        write_file(functions, bytes);
        const vantor::testing::allocation_guard_t guard;
        const std::string failure = load_failure(location);
        loaded += failure.empty() ? 1 : 0;
        // Any failure text is accepted. What must hold is that no single allocation reaches 1 MiB,
        // however large a mutated count or length has become.
        ASSERT_LT(guard.largest_allocation(), std::size_t{1} << 20) << "round " << round << ": " << failure;
    }
    // Some mutations (a changed line or address) still load.
    EXPECT_GT(loaded, 0);
}

} // namespace
} // namespace vantor::analysis::images
