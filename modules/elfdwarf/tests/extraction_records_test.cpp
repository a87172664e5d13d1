/*
 * Checks the in-memory steps between parsed ELF/DWARF data and the records kept from it: numbering
 * source files, counting progress, turning line rows into ranges, resolving frame records, and
 * flattening inline trees. The inputs are built by hand through small helpers, so no image is read
 * and each expected value can be worked out on paper. Most steps rewrite or sort a list as a
 * whole, so the tests compare the complete result, including emptied entries and order. Tables of
 * cases stream the case's name into the failure message. Addresses are half-open ranges
 * throughout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "elfdwarf/detail/bounded_demangle.hpp"
#include "elfdwarf/detail/extraction_costs.hpp"
#include "elfdwarf/detail/extraction_records.hpp"
#include "elfdwarf/detail/fdes.hpp"
#include "elfdwarf/detail/inline_subroutines.hpp"
#include "elfdwarf/detail/line_rows.hpp"
#include "elfdwarf/image_progress.hpp"
#include "recording_progress_monitor.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using analysis::images::instruction_family_t;
using type_t = frame_location_t::type_t;
using kind_t = unwind_rule_t::kind_t;

// Stands in for the cancellation callback where a pass has to run to its end;
// cancellation_ends_the_pass supplies the opposite answer.
const auto never = [] { return false; };

TEST(source_file_table, interning_unifies_separators_and_numbers_from_one)
{
    source_file_table_t table;
    EXPECT_EQ(table.intern("src/x\\a.c"), source_file_uid_t{1});
    EXPECT_EQ(table.intern("src/x/a.c"), source_file_uid_t{1});
    // A path that mixes separators shares the number of its forward-slash form, but one with
    // backslashes alone keeps a number of its own. So "src\\a.c" and "src/a.c" are two files here,
    // while "src/x\\a.c" and "src/x/a.c" are one.
    EXPECT_EQ(table.intern("src\\a.c"), source_file_uid_t{2});
    EXPECT_EQ(table.intern("src/a.c"), source_file_uid_t{3});
    EXPECT_EQ(table.intern("src\\x\\a.c"), source_file_uid_t{4});
    EXPECT_EQ(table.intern("src/x\\a.c"), source_file_uid_t{1});
    // Neither the empty path nor "<invalid>" uses up a number or an entry, which is why the table
    // holds four entries after eight calls.
    EXPECT_EQ(table.intern(""), source_file_uid_t::none);
    EXPECT_EQ(table.intern("<invalid>"), source_file_uid_t::none);
    EXPECT_EQ(table.entries().size(), 4u);
    EXPECT_EQ(table.entries().at("src\\a.c"), source_file_uid_t{2});
}

TEST(image_progress, step_counter_maps_steps_into_the_run)
{
    std::vector<std::string> events;
    vantor::testing::recording_progress_monitor_t monitor(events);
    image_progress_t progress(monitor);
    progress.index = 1;
    progress.count = 4;
    // The counter starts with 4 of its 10 steps done, so the one advance below makes it 5: the
    // second of four images is half finished, and 25 + 12 gives 37 in whole numbers.
    image_step_counter_t steps(progress, 10, 4);
    steps.advance();
    EXPECT_EQ(events, (std::vector<std::string>{"percent 37"})); // 1 * 100 / 4 + (5 * 100 / 10) / 4
    steps.set_total(10);
    EXPECT_EQ(events.size(), 1u); // not above the highest sent

    // Whatever the counts say, at most 100 is sent, once, and completes.
    progress.index = 4;
    // With index equal to count the images alone already make 100 percent, and the counter starts
    // at its total. Advancing to 3 of 2 and then shrinking the total to 1 push the sum further
    // over, which must neither send more than 100 nor send "complete" twice.
    image_step_counter_t past(progress, 2, 2);
    past.advance();
    past.set_total(1);
    EXPECT_EQ(events, (std::vector<std::string>{"percent 37", "percent 100", "complete"}));
}

TEST(mapping_symbols, names_announce_families)
{
    // The letter after "$" decides the family, and a suffix such as ".12" is ignored. The "__dl_"
    // prefix is skipped, but any "$" further into a name does not count: "x$x" announces nothing.
    // A bare "$" has no letter to read, with or without the prefix.
    const std::pair<const char*, std::optional<instruction_family_t>> cases[] = {
        {"$x", instruction_family_t::a64},
        {"$c", instruction_family_t::a64},
        {"$a", instruction_family_t::a32},
        {"$d.12", instruction_family_t::data},
        {"__dl_$t", instruction_family_t::thumb},
        {"$t.1", instruction_family_t::thumb},
        {"$", std::nullopt},
        {"$q", std::nullopt},
        {"__dl_$", std::nullopt},
        {"x$x", std::nullopt},
    };
    for (const auto& [name, family] : cases) {
        EXPECT_EQ(mapping_symbol_family(name), family) << name;
    }
}

// All rows built here share one source file, so ranges in these tests split or merge by address,
// line number and sequence end, not by file.
line_row_t row(std::uint64_t address, std::uint64_t line, bool end_sequence = false)
{
    return {address, address, source_file_uid_t{1}, static_cast<std::uint32_t>(line), end_sequence};
}

// Holds just the fields the line tests compare; the defaulted equality is what lets whole vectors
// be compared in one expectation.
struct range_t {
    std::uint64_t start;
    std::uint64_t end;
    std::uint32_t line;
    friend bool operator==(const range_t&, const range_t&) = default;
};

// Takes the rows by value because build_line_ranges rewrites the vector in place, while the case
// table that supplies them is const.
std::vector<range_t> ranges(std::vector<line_row_t> rows)
{
    build_line_ranges(rows, never);
    std::vector<range_t> out;
    for (const auto& r : rows) {
        out.push_back({r.start, r.end, r.line_no});
    }
    return out;
}

TEST(line_rows, rows_become_ranges)
{
    struct case_t {
        const char* name;
        std::vector<line_row_t> rows;
        std::vector<range_t> expected;
    };
    const case_t cases[] = {
        {"same line merges, the last range stays open",
         {row(0x10, 10), row(0x14, 10), row(0x18, 11)},
         {{0x10, 0x18, 10}, {0x18, open_end, 11}}},
        {"a sequence ending in a row of its own leaves an empty last range",
         {row(0x10, 10), row(0x14, 10), row(0x18, 11, true)},
         {{0x10, 0x18, 10}, {0x18, 0x18, 11}}},
        {"at one address the later row wins",
         {row(0x10, 10), row(0x10, 12), row(0x20, 13, true)},
         {{0x10, 0x20, 12}, {0x20, 0x20, 13}}},
        {"line 0 ends the open range",
         {row(0x10, 10), row(0x18, 0), row(0x20, 11, true)},
         {{0x10, 0x18, 10}, {0x20, 0x20, 11}}},
        {"an empty range left by a sequence end is replaced",
         {row(0x10, 10), row(0x18, 10, true), row(0x30, 20), row(0x38, 20, true)},
         {{0x10, 0x18, 10}, {0x30, 0x38, 20}, {0x38, 0x38, 20}}},
        // A row at the address where its own sequence ends covers nothing;
        // it must not reopen a range after the end row.
        {"a row at its own sequence's end covers nothing",
         {row(0x10, 10), row(0x18, 11), row(0x18, 11, true)},
         {{0x10, 0x18, 10}, {0x18, 0x18, 11}}},
        // Unit A (first in .debug_info) begins where unit B's sequence
        // ends; A keeps its line at that address.
        {"another unit's sequence end does not erase a first row",
         {row(0x40, 5), row(0x48, 6, true), row(0x30, 7), row(0x40, 8, true)},
         {{0x30, 0x40, 7}, {0x40, 0x48, 5}, {0x48, 0x48, 6}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ranges(c.rows), c.expected) << c.name;
    }
}

TEST(line_rows, cancellation_ends_the_pass)
{
    std::vector<line_row_t> rows{row(0x10, 1), row(0x20, 2)};
    // The callback asks to stop from its first call, so even a two-row list must reach a check;
    // the pass leaves by exception instead of returning with the rows half rewritten.
    EXPECT_THROW(build_line_ranges(rows, [] { return true; }), cancel_exception_t);
}

// Gives each record one unwind row, so that a test can tell a record that was emptied, rows and
// all, from one that still describes code.
fde_record_t record(std::uint64_t start, std::uint64_t size, std::int32_t stack_frame_size = 0)
{
    return {{{0, {}, {}, {16, 7, type_t::register_offset}}}, start, size, stack_frame_size};
}

TEST(fdes, overlapping_records_are_emptied_and_duplicates_dropped)
{
    // The records are given out of order on purpose: resolving sorts them by start before it looks
    // for overlaps. Of the two equal records at 0 one disappears, so six inputs leave five
    // entries.
    std::vector<fde_record_t> records{record(150, 100), record(0, 100),     record(50, 150),
                                      record(0, 100),   record(300, 10, 8), record(300, 10, 16)};
    resolve_fde_list(records);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
    for (const auto& r : records) {
        extents.emplace_back(r.start, r.size);
    }
    // The emptied [50, 200) still covers up to 200, so [150, 250) goes too;
    // the second record at 300 differs only in its frame size and is emptied.
    EXPECT_EQ(extents,
              (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 100}, {50, 0}, {150, 0}, {300, 10}, {300, 0}}));
    // Index 1 is the record that started at 50. Emptying keeps its start as a place in the list
    // but sets its size to 0 and drops its rows.
    EXPECT_TRUE(records[1].rows.empty());
}

TEST(fdes, partition_against_a_symbol)
{
    // Emptied records take part in no decision.
    const std::vector<fde_record_t> records{record(0x100, 0x10), record(0x120, 0x10), record(0x125, 0),
                                            record(0x130, 0x40), record(0x150, 0),    record(0x180, 0x10)};
    // Previous symbol ended at 0x110, this one starts at 0x140.
    const fde_partition_t partition = resolve_fde_overlaps(records, 0x110, 0x140);
    // The record at 0x100 ends exactly at 0x110, where the previous symbol ended, so it belongs to
    // none of the three parts. The one at 0x120 lies between the symbols and is the gap; the empty
    // one at 0x125 is left out.
    ASSERT_EQ(partition.gap.size(), 1u);
    EXPECT_EQ(partition.gap[0].start, 0x120u);
    // The record [0x130, 0x170) starts before the symbol at 0x140 but contains its first address,
    // so it covers the symbol and is not part of the gap.
    ASSERT_NE(partition.covering, nullptr);
    EXPECT_EQ(partition.covering->start, 0x130u);
    ASSERT_EQ(partition.rest.size(), 1u);
    EXPECT_EQ(partition.rest[0].start, 0x180u);

    // What one call leaves as rest can be fed to the next symbol's call. Here the remaining record
    // starts at 0x180, past a symbol at 0x175, so it neither covers nor fills a gap and stays in
    // the rest.
    const fde_partition_t none = resolve_fde_overlaps(partition.rest, 0x170, 0x175);
    EXPECT_EQ(none.covering, nullptr);
    EXPECT_TRUE(none.gap.empty());
    EXPECT_EQ(none.rest.size(), 1u);
}

TEST(fdes, row_in_force_moves_forward)
{
    // Rows start at offsets 0, 4 and 9, and each holds until the next begins. The CFA offsets 8,
    // 16, 8 tell the middle row from its neighbours.
    const std::vector<fde_row_t> rows{{0, {}, {}, {8, 7, type_t::register_offset}},
                                      {4, {}, {}, {16, 7, type_t::register_offset}},
                                      {9, {}, {}, {8, 7, type_t::register_offset}}};
    // One cursor is shared by all the lookups through the lambda's reference capture, so the
    // offsets below are asked in rising order.
    fde_row_cursor_t cursor{rows.data(), rows.size()};
    const auto cfa_at = [&](std::uint64_t offset) {
        const fde_row_t* found = find_fde_row(offset, 12, cursor);
        return found != nullptr ? found->cfa.offset : -1;
    };
    EXPECT_EQ(cfa_at(0), 8);
    EXPECT_EQ(cfa_at(3), 8);
    EXPECT_EQ(cfa_at(4), 16);
    // Offset 11 is the last one inside the 12-byte record, and it skips past the row at 4 straight
    // to the row at 9.
    EXPECT_EQ(cfa_at(11), 8);
    EXPECT_EQ(cfa_at(12), -1); // at the record's end
    // This cursor has already moved past the first row. Offset 2 comes before its first remaining
    // row at 4, and the search does not go back, so nothing is found.
    fde_row_cursor_t late{rows.data() + 1, rows.size() - 1};
    EXPECT_EQ(find_fde_row(2, 12, late), nullptr);
}

TEST(fdes, frame_locations_from_rules)
{
    // The last field tells the two uses of CFA + offset apart: true means the register was stored
    // at that address, false, as in a case further down, means the register's value is that
    // address.
    const auto at_cfa = [](std::int32_t offset) { return unwind_rule_t{kind_t::cfa_plus_offset, 0, offset, true}; };
    // The CFA is x29 + 16 here, which is the usual shape once an AArch64 function has set up its
    // frame record.
    const unwind_rule_t aarch64_cfa{kind_t::reg_plus_offset, 29, 16, false};
    // Register 7 is the stack pointer in DWARF's x86-64 numbering. At entry just the return
    // address has been pushed, so the CFA is 8 above it.
    const unwind_rule_t x86_entry_cfa{kind_t::reg_plus_offset, 7, 8, false};
    struct case_t {
        const char* name;
        unwind_rule_t cfa;
        std::optional<unwind_rule_t> rule;
        std::int32_t slot;
        frame_location_t expected;
    };
    // A saved register sits in its frame-record slot when slot minus the CFA's offset equals its
    // own offset: 0 - 16 = -16 for the AArch64 frame pointer, 8 - 16 = -8 for its return address,
    // 0 - 8 = -8 at x86-64 entry. Saved at -32 it matches no slot and is a plain CFA offset. A
    // register whose value is CFA - 8 is rewritten against the CFA's register: 29 + 16 - 8 gives
    // offset 8.
    const case_t cases[] = {
        {"AArch64 frame pointer in its frame-record slot",
         aarch64_cfa,
         at_cfa(-16),
         0,
         {-16, 0, type_t::frame_record_slot}},
        {"AArch64 return address in its slot", aarch64_cfa, at_cfa(-8), 8, {-8, 0, type_t::frame_record_slot}},
        {"saved elsewhere", aarch64_cfa, at_cfa(-32), 0, {-32, 0, type_t::cfa_offset}},
        {"x86-64 return address at entry", x86_entry_cfa, at_cfa(-8), 0, {-8, 0, type_t::frame_record_slot}},
        {"no rule", x86_entry_cfa, std::nullopt, 0, {0, 0, type_t::same_value}},
        {"same value", x86_entry_cfa, unwind_rule_t{kind_t::same}, 0, {0, 0, type_t::same_value}},
        {"is CFA + offset",
         aarch64_cfa,
         unwind_rule_t{kind_t::cfa_plus_offset, 0, -8, false},
         0,
         {8, 29, type_t::register_offset}},
        {"register + offset",
         aarch64_cfa,
         unwind_rule_t{kind_t::reg_plus_offset, 19, 4, false},
         0,
         {4, 19, type_t::register_offset}},
        {"an expression", aarch64_cfa, unwind_rule_t{kind_t::dwarf_expression}, 0, {0, 0, type_t::unknown}},
        {"undefined", aarch64_cfa, unwind_rule_t{kind_t::undefined}, 0, {0, 0, type_t::unknown}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(frame_location_from_rule(c.cfa, c.rule, c.slot), c.expected) << c.name;
    }
    EXPECT_EQ(cfa_location(aarch64_cfa), (frame_location_t{16, 29, type_t::register_offset}));
    // An expression cannot be held as a register and an offset, so the CFA becomes unknown and no
    // value is made up for it.
    EXPECT_EQ(cfa_location(unwind_rule_t{kind_t::dwarf_expression}), (frame_location_t{0, 0, type_t::unknown}));
}

TEST(inline_subroutines, registry_gives_one_uid_per_name)
{
    inline_name_registry_t registry;
    inline_name_lookup_t names(registry);
    // Numbers are handed out from 1 in the order names are first met. The placeholder for a
    // missing name takes a number like other names, so repeated nameless subroutines share one.
    EXPECT_EQ(names.get_or_insert("mid"), inlined_subroutine_uid_t{1});
    EXPECT_EQ(names.get_or_insert(inline_name_registry_t::missing_name), inlined_subroutine_uid_t{2});
    EXPECT_EQ(names.get_or_insert("mid"), inlined_subroutine_uid_t{1});
    EXPECT_EQ(names.get_or_insert(inline_name_registry_t::missing_name), inlined_subroutine_uid_t{2});
}

// Past the image's budget a name is kept cut to its first 256 bytes, but it
// is still the name it was cut from: two names that share those bytes, or a
// name that reads as a cut text, are inlines of their own.
TEST(inline_subroutines, names_cut_past_the_budget_stay_as_distinct_as_their_whole_texts)
{
    constexpr std::size_t cut = max_recorded_name_bytes_past_budget;
    const std::string prefix(cut, 'p');
    const std::string one = prefix + std::string(300, 'a');
    const std::string other = prefix + std::string(300, 'b');
    // Contains the whole of "one" as its beginning, so neither the kept bytes nor a comparison
    // over the shorter length can tell the two apart; the length has to count.
    const std::string longer = one + "a";
    struct case_t {
        const char* name;
        std::uint64_t budget; // bytes the image may still copy whole
        std::vector<std::string> met;
        std::vector<unsigned> uids;
        std::vector<std::string> kept; // by uid
        std::uint64_t names_cut;
    };
    // With no budget, "prefix" is still kept whole because it is exactly as long as the cut, so it
    // does not count as cut. Repeats are not counted either: four meetings of two long names give
    // 2. In the last case "one" uses the whole budget, "other" is then cut, and meeting "one"
    // again finds uid 1 without needing budget.
    const std::vector<case_t> cases{
        {"names differing past the cut", 0, {one, other, one, other}, {1, 2, 1, 2}, {prefix, prefix}, 2},
        {"a name that is a longer form of another", 0, {one, longer}, {1, 2}, {prefix, prefix}, 2},
        {"a name of the cut's length after the cut", 0, {one, prefix}, {1, 2}, {prefix, prefix}, 1},
        {"a name of the cut's length before the cut", 0, {prefix, one, prefix}, {1, 2, 1}, {prefix, prefix}, 1},
        {"a name kept whole before the budget ran out", one.size(), {one, other, one}, {1, 2, 1}, {one, prefix}, 1},
    };
    for (const case_t& c : cases) {
        // Everything is built anew for each case, so neither budget nor numbering carries over.
        // Each object is built on the one before, so this order also has them destroyed from the
        // lookup back to the floor.
        demangled_text_floor_t floor;
        floor.left = c.budget;
        name_demangler_t budget(0, &floor);
        inline_name_registry_t registry(&budget);
        inline_name_lookup_t names(registry);
        std::vector<unsigned> uids;
        // Each name met is a string of its own, as the same text in two
        // places of an image's strings is.
        for (const std::string& name : c.met) {
            uids.push_back(static_cast<unsigned>(names.get_or_insert(name)));
        }
        EXPECT_EQ(uids, c.uids) << c.name;
        EXPECT_EQ(std::vector<std::string>(registry.names().begin(), registry.names().end()), c.kept) << c.name;
        EXPECT_EQ(budget.names_cut(), c.names_cut) << c.name;
    }
}

TEST(inline_subroutines, trees_flatten_into_outermost_and_nested_records)
{
    const auto mid = inlined_subroutine_uid_t{1};
    const auto leaf = inlined_subroutine_uid_t{2};
    const auto deep = inlined_subroutine_uid_t{3};
    const auto other = inlined_subroutine_uid_t{4};
    const auto file = source_file_uid_t{1};
    inline_tree_consumer_t consumer;
    // A second outermost subroutine, opened first, sorted after.
    consumer.open({{0x30, 0x40}}, other, inlined_subroutine_uid_t::unknown_name, file, 50);
    // Each close ends the subroutine opened last, so here the consumer is back at the top level
    // before mid is opened.
    consumer.close();
    // mid [0x0, 0x20) at line 10 holds leaf [0x4, 0x10) at line 20, which
    // holds deep [0x8, 0xc) at line 30.
    consumer.open({{0x10, 0x20}, {0x0, 0x10}}, mid, inlined_subroutine_uid_t::unknown_name, file, 10);
    // The third argument names the subroutine that is open at this moment, mid here and leaf for
    // the next call; consumer_checks_its_nesting shows that naming a parent while none is open
    // throws.
    consumer.open({{0x4, 0x10}}, leaf, mid, file, 20);
    consumer.open({{0x8, 0xc}}, deep, leaf, file, 30);
    consumer.close();
    consumer.close();
    consumer.close();
    EXPECT_TRUE(consumer.parent_nodes.empty());

    const std::vector<inline_record_t> records = flatten_inline_tree(consumer);
    using kind = inline_record_kind_t;
    const auto none = inlined_subroutine_uid_t::unknown_name;
    const std::vector<inline_record_t> expected{
        {kind::outermost, 0x0, 0x4, mid, none, file, 10, file, 10},
        {kind::nested, 0x4, 0x8, leaf, mid, file, 20, file, 10},
        {kind::nested, 0x8, 0xc, leaf, mid, file, 20, file, 10}, // depth 2 carries its depth-1 ancestor
        {kind::nested, 0xc, 0x10, leaf, mid, file, 20, file, 10},
        {kind::outermost, 0x10, 0x20, mid, none, file, 10, file, 10},
        {kind::outermost, 0x30, 0x40, other, none, file, 50, file, 50},
    };
    EXPECT_EQ(records, expected);
}

TEST(inline_subroutines, covered_or_straddling_ranges_yield_nothing_of_their_own)
{
    const auto outer = inlined_subroutine_uid_t{1};
    const auto inner = inlined_subroutine_uid_t{2};
    inline_tree_consumer_t consumer;
    consumer.open({{0x0, 0x8}}, outer, inlined_subroutine_uid_t::unknown_name, source_file_uid_t{1}, 3);
    // The inner subroutine takes every byte of the outer one, so nothing is left to record for the
    // outer.
    consumer.open({{0x0, 0x8}}, inner, outer, source_file_uid_t{1}, 4);
    consumer.close();
    consumer.close();
    // Below the symbol: the offsets wrapped and straddle zero.
    consumer.open({{~std::uint64_t{0} - 3, 0x4}}, outer, inlined_subroutine_uid_t::unknown_name, source_file_uid_t{1},
                  5);
    consumer.close();
    const auto records = flatten_inline_tree(consumer);
    // The wrapped range starts at 2^64 - 4 and ends at 4, so its start is above its end; it must
    // add no record to the one from the first tree.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kind, inline_record_kind_t::nested);
    EXPECT_EQ(records[0].inlined_subroutine_uid, inner);
}

// Many children merged into one parent: each child's coverage moves once
// into the larger one, and the parent's range absorbs them in one pass.
TEST(inline_subroutines, coverage_merges_grow_with_the_ranges)
{
    constexpr std::uint64_t children = 2000;
    const auto parent = inlined_subroutine_uid_t{1};
    const auto child = inlined_subroutine_uid_t{2};
    inline_tree_consumer_t consumer;
    consumer.open({{0, 2 * children}}, parent, inlined_subroutine_uid_t::unknown_name, source_file_uid_t{1}, 1);
    for (std::uint64_t i = 0; i < children; ++i) {
        // Each child takes one even address and leaves the next odd one to the parent, so
        // neighbouring children never touch and cannot join into one range.
        consumer.open({{2 * i, 2 * i + 1}}, child, parent, source_file_uid_t{1}, 2);
        consumer.close();
    }
    consumer.close();
    // The counter is a running total that other work may have raised already, so only the
    // difference is judged.
    const std::uint64_t before = extraction_costs().coverage_steps;
    const auto records = flatten_inline_tree(consumer);
    // Allows three steps for each child, 6000 in all. Walking the coverage gathered so far again
    // for each child would take about 2000 * 2000 / 2 steps, or two million, and fail.
    EXPECT_LE(extraction_costs().coverage_steps - before, 3 * children);
    ASSERT_EQ(records.size(), 2 * children);
    for (std::uint64_t i = 0; i < 2 * children; ++i) {
        EXPECT_EQ(records[i].start, i);
        EXPECT_EQ(records[i].end, i + 1);
        EXPECT_EQ(records[i].kind, i % 2 == 0 ? inline_record_kind_t::nested : inline_record_kind_t::outermost);
    }
}

// What an instruction finds among sorted records, found for all addresses
// at once, and a function's part of it.
TEST(inline_subroutines, winning_records_hold_what_each_address_finds)
{
    using kind = inline_record_kind_t;
    // The line number doubles as the uid, so a winner shows which input record it came from.
    // Inside this test the lambda hides the frame-record helper of the same name.
    const auto record = [](std::uint64_t start, std::uint64_t end, std::uint32_t line) {
        return inline_record_t{kind::outermost, start, end, inlined_subroutine_uid_t{line}, {}, {}, line, {}, 0};
    };
    // Sorted by (start, end): at each address the last that holds it wins.
    const std::vector<inline_record_t> records{record(0, 10, 1), record(2, 6, 2), record(2, 6, 3), record(4, 8, 4),
                                               record(12, 14, 5), record(14, 16, 5)};
    const std::vector<inline_record_t> winners{record(0, 2, 1), record(2, 4, 3), record(4, 8, 4), record(8, 10, 1),
                                               record(12, 16, 5)};
    EXPECT_EQ(winning_records(records), winners);

    struct case_t {
        std::uint64_t address;
        std::uint64_t size;
        std::vector<inline_record_t> expected; // as offsets
    };
    // Winners are clipped to the function and shifted by its address: for address 3 and size 6,
    // [4, 8) becomes [1, 5). Address 9 with size 4 keeps the gap between 10 and 12. With the
    // largest size, 15 plus the size wraps round to 14, yet the record must still be found up to
    // its own end.
    const case_t cases[] = {
        {3, 6, {record(0, 1, 3), record(1, 5, 4), record(5, 6, 1)}},
        {10, 2, {}},
        {9, 4, {record(0, 1, 1), record(3, 4, 5)}},
        {15, ~std::uint64_t{0}, {record(0, 1, 5)}},
        {0, 0, {}},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(records_within(winners, c.address, c.size), c.expected) << c.address << "+" << c.size;
    }
}

TEST(inline_subroutines, consumer_checks_its_nesting)
{
    inline_tree_consumer_t consumer;
    EXPECT_THROW(consumer.open({{0, 1}}, inlined_subroutine_uid_t{2}, inlined_subroutine_uid_t{1}, {}, 0),
                 assertion_failure_t);
    // Also shows that the refused open left nothing open behind it.
    EXPECT_THROW(consumer.close(), assertion_failure_t);
}

} // namespace
} // namespace vantor::elfdwarf::detail
