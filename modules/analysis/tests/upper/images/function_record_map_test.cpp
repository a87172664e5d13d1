// Lookups of a function record map built from its parts.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/images/function_record_map.hpp"
#include "core/assertion_failure.hpp"

namespace vantor::analysis::images {
namespace {

// Checks the lookups of function_record_map_t on maps put together in memory. Most tests make
// records with this helper, which places the file offset 0x800 below the address, and let map_of
// sort them and call the constructor; the region test calls the constructor itself. Two tests
// compare the answers with a plain search written in the test. Addresses passed in must be at
// least 0x800, or the file offset wraps.
function_record_t record(std::uint64_t uid, std::uint64_t address, std::uint64_t size, std::string name,
                         std::vector<std::string> aliases = {})
{
    function_record_t r;
    r.uid = static_cast<symbol_uid_t>(uid);
    r.address = address;
    r.file_offset = address - 0x800;
    r.size = size;
    r.names.name = std::move(name);
    for (auto& alias : aliases) {
        r.aliases.push_back({std::move(alias), ""});
    }
    return r;
}

// Records in address order, uids as given.
std::unique_ptr<function_record_map_t> map_of(std::vector<function_record_t> records)
{
    // The constructor receives its records in address order. The sort is stable, so the empty
    // record at 0x2000 stays ahead of c, which shares its address.
    std::stable_sort(records.begin(), records.end(),
                     [](const function_record_t& a, const function_record_t& b) { return a.address < b.address; });
    return std::make_unique<function_record_map_t>(
        image_instance_uid_t{7}, image_metadata_location_t{}, image_metadata_header_t{}, std::move(records),
        std::vector<region_t>{}, inline_name_table_t{}, source_file_map_t{}, 0, 0, 0, 0);
}

std::string name_at(const record_lookup_t& found)
{
    return found.first == nullptr ? "-" : found.first->names.name;
}

TEST(function_record_map, address_and_file_offset_lookups)
{
    // A zero-sized record read before the record that starts at its address.
    const auto map = map_of({record(1, 0x1000, 0x40, "a"), record(2, 0x1040, 0xc0, "b"), record(3, 0x2000, 0, "empty"),
                             record(4, 0x2000, 0x100, "c"), record(5, 0x1c00, 0x400, "before_c")});
    struct case_t {
        std::uint64_t value;
        const char* name;
        std::uint64_t offset;
    };
    // Ends are exclusive, so 0x1040 belongs to b and not to a. A hit returns the distance from the
    // start of the record, as in 0x10ff - 0x1040 = 0xbf, and a miss returns the queried value. At
    // 0x2000 before_c has ended and the empty record holds no byte, so c answers.
    const case_t cases[] = {
        {0x0fff, "-", 0x0fff}, {0x1000, "a", 0},        {0x103f, "a", 0x3f},
        {0x1040, "b", 0},      {0x10ff, "b", 0xbf},     {0x1100, "-", 0x1100},
        {0x1bff, "-", 0x1bff}, {0x1c00, "before_c", 0}, {0x2000, "c", 0},
        {0x20ff, "c", 0xff},   {0x2100, "-", 0x2100},   {~std::uint64_t{0}, "-", ~std::uint64_t{0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto by_address = map->find_record_by_address(c.value);
        EXPECT_EQ(name_at(by_address), c.name);
        EXPECT_EQ(by_address.second, c.offset);
        // File offsets run 0x800 below the addresses.
        if (c.value >= 0x800) {
            const auto by_offset = map->find_record_by_file_offset(c.value - 0x800);
            EXPECT_EQ(name_at(by_offset), c.name);
            // A hit gives the same distance as the address lookup; a miss hands back the shifted
            // query.
            EXPECT_EQ(by_offset.second, std::string(c.name) == "-" ? c.value - 0x800 : c.offset);
        }
    }
    // Uids stay file positions; the empty record is found only by uid.
    EXPECT_EQ(map->get_symbol(symbol_uid_t{3})->names.name, "empty");
    EXPECT_EQ(map->get_symbol(symbol_uid_t{5})->names.name, "before_c");
    EXPECT_EQ(map->get_symbol(symbol_uid_t::unknown_symbol), nullptr);
}

TEST(function_record_map, lookups_agree_with_a_sorted_search)
{
    std::mt19937_64 random(20);
    std::vector<function_record_t> records;
    std::uint64_t address = 0x400000;
    for (std::uint64_t uid = 1; uid <= 3000; ++uid) {
        // The address moves past each record, so records never overlap and neither starts nor ends
        // decrease, which the binary search below relies on. Gaps reach 63 bytes and about one
        // record in five is empty.
        address += random() % 3 == 0 ? random() % 64 : 0;
        const std::uint64_t size = random() % 5 == 0 ? 0 : 4 + random() % 200;
        records.push_back(record(uid, address, size, "f" + std::to_string(uid)));
        address += size;
    }
    // Passed as a copy, because records still serves as the reference below. It is already in
    // address order, so the sort in map_of changes nothing.
    const auto map = map_of(records);
    for (int i = 0; i < 20000; ++i) {
        // Queries run from 0x100 below the base to 0xff past the last end, so misses on both sides
        // are drawn too.
        const std::uint64_t q = 0x3fff00 + random() % (address - 0x3fff00 + 0x100);
        // The reference: the first record ending after q, taken when it starts
        // at or before q.
        const auto it =
            std::upper_bound(records.begin(), records.end(), q,
                             [](std::uint64_t v, const function_record_t& r) { return v < r.address + r.size; });
        const function_record_t* expected = it != records.end() && it->address <= q ? &*it : nullptr;
        const auto found = map->find_record_by_address(q);
        ASSERT_EQ(found.first == nullptr ? std::string("-") : found.first->names.name,
                  expected == nullptr ? std::string("-") : expected->names.name)
            << q;
        ASSERT_EQ(found.second, expected == nullptr ? q : q - expected->address);
    }
}

TEST(function_record_map, unique_name_index_drops_names_of_two_addresses)
{
    const auto map =
        map_of({record(1, 0x1000, 8, "f", {"g", "k"}), record(2, 0x2000, 8, "g"), record(3, 0x3000, 8, "h"),
                record(4, 0x3000, 8, "h"), record(5, 0x4000, 8, "k", {"g"}), record(6, 0x5000, 8, "")});
    const auto index = map->build_unique_name_index();
    std::map<std::string, std::uint64_t> sorted(index.begin(), index.end());
    // h stays because both of its records lie at 0x3000. k belongs to 0x1000 and 0x4000 and is
    // dropped; g turns up at three addresses and must not come back with the third. Empty
    // unmangled names are not indexed, or the empty string would have several addresses instead of
    // just 0x5000.
    EXPECT_EQ(sorted, (std::map<std::string, std::uint64_t>{{"", 0x5000}, {"f", 0x1000}, {"h", 0x3000}}));
}

TEST(function_record_map, region_and_range_lookups)
{
    region_t first;
    first.start = 0;
    first.size = 16;
    first.family = instruction_family_t::a64;
    // The ranges cover 0 to 8 and 8 to 12, which leaves the last 4 of the 16 bytes without one.
    first.frame_location_ranges = {{{}, {}, {}, 0, 8},
                                   {{16, 29, frame_location_t::type_t::register_offset}, {}, {}, 8, 4}};
    first.inlined_subroutine_ranges = {{inlined_subroutine_uid_t{4}, 4, 8}};
    region_t second;
    second.start = 16;
    second.size = 8;
    second.family = instruction_family_t::data;
    auto r = record(1, 0x1000, 24, "f");
    r.region_count = 2;
    std::vector<region_t> regions{first, second};
    function_record_map_t map(image_instance_uid_t{7}, {}, {}, {r}, regions,
                              {{inlined_subroutine_uid_t{4}, {"inl", ""}}}, {}, 0, 0, 0, 0);
    const function_record_t& f = map.symbols().front();
    // Compared by pointer, since the lookup must return the map's own regions and not copies.
    // Position 24 is the exclusive end of the record.
    EXPECT_EQ(map.find_region(f, 0), &map.regions()[0]);
    EXPECT_EQ(map.find_region(f, 15), &map.regions()[0]);
    EXPECT_EQ(map.find_region(f, 16), &map.regions()[1]);
    EXPECT_EQ(map.find_region(f, 24), nullptr);

    // Empty regions between and after the others hold no position; each
    // position goes to the one region that holds it, found by its start.
    {
        std::vector<region_t> layout;
        symbol_pos_t start = 0;
        // These sizes give the starts 0, 0, 4, 4, 4, 10 and 12. Three regions start at 4 but only
        // the one of 6 bytes holds that position, so matching on the start alone could pick an
        // empty one.
        for (const std::uint64_t size : {0, 4, 0, 0, 6, 2, 0}) {
            region_t region;
            region.start = start;
            region.size = size;
            layout.push_back(region);
            start += size;
        }
        auto g = record(1, 0x1000, start, "g");
        g.region_count = layout.size();
        const function_record_map_t spans(image_instance_uid_t{7}, {}, {}, {g}, layout, {}, {}, 0, 0, 0, 0);
        const function_record_t& symbol = spans.symbols().front();
        // Runs to 13, past the last byte at 11, to show that the empty region at 12 is not
        // reported.
        for (symbol_pos_t position = 0; position <= start + 1; ++position) {
            const region_t* holding = nullptr;
            for (const region_t& region : spans.regions()) {
                // The start is compared first, so the subtraction cannot go below 0.
                if (holding == nullptr && region.start <= position && position - region.start < region.size) {
                    holding = &region;
                }
            }
            EXPECT_EQ(spans.find_region(symbol, position), holding) << position;
        }
    }

    const region_t& code = map.regions()[0];
    EXPECT_EQ(code.find_frame_locations(0), &code.frame_location_ranges[0]);
    EXPECT_EQ(code.find_frame_locations(11), &code.frame_location_ranges[1]);
    // Bytes after the last instruction hold no range.
    EXPECT_EQ(code.find_frame_locations(12), nullptr);
    // The range starts at 4 and is 8 long, so 3 and 12 are the nearest misses.
    EXPECT_EQ(code.find_inlined_subroutine(3), nullptr);
    EXPECT_EQ(code.find_inlined_subroutine(4)->inlined_subroutine_uid, inlined_subroutine_uid_t{4});
    EXPECT_EQ(code.find_inlined_subroutine(12), nullptr);
    EXPECT_EQ(map.get_inlined_subroutine(inlined_subroutine_uid_t{4})->name, "inl");
    // The reserved uid gives a null pointer, whereas other uids the map does not hold are
    // assertions, as the next test checks.
    EXPECT_EQ(map.get_inlined_subroutine(inlined_subroutine_uid_t::unknown_name), nullptr);
}

TEST(function_record_map, uids_outside_the_map_are_assertions)
{
    const auto map = map_of({record(1, 0x1000, 8, "f")});
    // Yields the assertion text, or an empty string when the call returns normally, so a check
    // that did not fire shows up as a mismatch.
    const auto failure_of = [](auto&& call) -> std::string {
        try {
            call();
        } catch (const assertion_failure_t& failure) {
            return failure.what();
        }
        return "";
    };
    EXPECT_EQ(failure_of([&] { (void)map->get_symbol(symbol_uid_t{2}); }), "it != symbols_by_uid.end()");
    EXPECT_EQ(failure_of([&] { (void)map->get_inlined_subroutine(inlined_subroutine_uid_t{1}); }),
              "it != inlined_subroutines.end()");
    EXPECT_EQ(failure_of([&] { (void)map->get_source_file(source_file_uid_t{1}); }), "it != source_files.end()");
    // A duplicate uid already fails while the map is being built, before any lookup.
    EXPECT_EQ(failure_of([&] { map_of({record(1, 0x1000, 8, "f"), record(1, 0x2000, 8, "g")}); }), "inserted");
}

TEST(function_record_map, empty_maps_find_nothing)
{
    const build_id_t id(std::vector<std::uint8_t>{0xab, 0xcd});
    // The build id goes in by pointer, and a null pointer leaves the header's id empty.
    const auto with_id = function_record_map_t::make_empty(image_instance_uid_t::kernel, "kernel", &id);
    const auto without_id = function_record_map_t::make_empty(image_instance_uid_t{9}, "libx.so", nullptr);
    EXPECT_EQ(with_id->header().build_id, id);
    EXPECT_TRUE(without_id->header().build_id.empty());
    EXPECT_EQ(without_id->location().image_name, "libx.so");
    EXPECT_EQ(without_id->get_image_instance_uid(), image_instance_uid_t{9});
    for (const auto* map : {with_id.get(), without_id.get()}) {
        EXPECT_EQ(map->find_record_by_address(0), (record_lookup_t{nullptr, 0}));
        EXPECT_EQ(map->find_record_by_file_offset(0x1234), (record_lookup_t{nullptr, 0x1234}));
        EXPECT_EQ(map->get_symbol(symbol_uid_t::unknown_symbol), nullptr);
        EXPECT_EQ(map->get_source_file(source_file_uid_t::none), nullptr);
        // Both bounds are 0 here, unlike those of an entry loaded without symbols, which are all
        // ones.
        EXPECT_EQ(map->min_address(), 0u);
        EXPECT_EQ(map->max_address_end(), 0u);
        EXPECT_TRUE(map->build_unique_name_index().empty());
    }
}

TEST(function_record_map, prints_records)
{
    auto r = record(1, 0x1000, 8, "f", {"g"});
    // Replaces the 0x800 set by the helper, so the same value shows the two paddings: 8 hex digits
    // for the file offset and 16 for the address.
    r.file_offset = 0x1000;
    std::ostringstream without_line;
    without_line << r;
    EXPECT_EQ(without_line.str(),
              "{ file_offset=0x00001000, address=0x0000000000001000, size=8, stack_frame_size=0, names={ name=f, "
              "unmangled_name= }, aliases=[{ name=g, unmangled_name= }], source_line_mapping={} }");
    // Without a line the field prints as an empty pair of braces; with one, the line's own braces
    // appear inside that pair.
    r.source_line_mapping = source_line_t{source_file_uid_t{3}, 10};
    std::ostringstream with_line;
    with_line << r;
    EXPECT_TRUE(with_line.str().ends_with("source_line_mapping={{ source_file_uid=3, line_no=10 }} }"))
        << with_line.str();
    std::ostringstream uids;
    // Uids with a name print as that name and others as their number.
    uids << image_instance_uid_t::unknown << " " << image_instance_uid_t::kernel << " " << image_instance_uid_t::jitdump
         << " " << image_instance_uid_t{7};
    EXPECT_EQ(uids.str(), "unknown kernel jitdump 7");
}

} // namespace
} // namespace vantor::analysis::images
