// Rows, totals and annotations of a load, the accumulation of one value, and
// the plain report group's cells and slot 5.

#include <gtest/gtest.h>

#include "analysis/images/function_record_map.hpp"
#include "analysis/report/backtrace_report.hpp"
#include "analysis/report/call_stack.hpp"
#include "analysis/report/column_data_accumulator.hpp"
#include "analysis/report/samples_data.hpp"
#include "assertion_text.hpp"

namespace vantor::analysis::report {
namespace {

using profile::backtrace_column_uid_t;
using profile::global_symbol_uid_t;
using vantor::testing::assertion_text_of;

// Tests how sample counts are collected per symbol row, per column total, per instruction slot and
// per call stack node, then handed over as one result. The merge tests append one accumulator to
// another and compare the sums. The annotation test looks up a cursor for a symbol and a position,
// then charges values through it into slot and symbol arrays that hold one element per column.
// Broken preconditions are checked by comparing the assertion's text, so rewording a checked
// condition in the implementation fails these tests.
std::vector<counter_value_t> values(std::initializer_list<std::int64_t> list)
{
    std::vector<counter_value_t> out;
    for (const auto v : list) {
        out.push_back({v});
    }
    return out;
}

// The range is read straight from the pointer with no bounds check, so n must not exceed the
// column count of the accumulator that made the array.
std::vector<counter_value_t> array_values(const insn_slot_counter_values_t::values_t& array, std::size_t n)
{
    return {array.get(), array.get() + n};
}

TEST(column_data_accumulator, rows_and_totals_merge_by_the_vector_rule)
{
    column_data_accumulator_t into(2);
    into.rows[global_symbol_uid_t{7}] = values({1, 2});
    into.totals = values({1, 2});
    column_data_accumulator_t other(2);
    other.rows[global_symbol_uid_t{7}] = values({3, 4});
    other.rows[global_symbol_uid_t{9}] = values({5, 6});
    other.totals = values({8, 10});
    // Row 7 exists on both sides and adds up per column, 1+3 and 2+4, while row 9 exists only in
    // the appended side and arrives unchanged. Totals add the same way: 1+8 and 2+10.
    into.append(std::move(other));
    EXPECT_EQ(into.rows.at(global_symbol_uid_t{7}), values({4, 6}));
    EXPECT_EQ(into.rows.at(global_symbol_uid_t{9}), values({5, 6}));
    EXPECT_EQ(into.totals, values({9, 12}));

    // Asking for zero columns gives a column count of 1 but leaves totals empty, so the count and
    // the size of totals can differ.
    const column_data_accumulator_t none(0);
    EXPECT_TRUE(none.totals.empty());
    EXPECT_EQ(none.n_columns, 1u);
    EXPECT_EQ(annotated_function_data_accumulator_t(0).num_columns, 1u);
    EXPECT_EQ(assertion_text_of([&] { into.append(column_data_accumulator_t(3)); }),
              "n_columns == to_append.n_columns");
    annotated_function_data_accumulator_t annotations(2);
    EXPECT_EQ(assertion_text_of([&] { annotations.append(annotated_function_data_accumulator_t(3)); }),
              "num_columns == to_append.num_columns");
}

// An image with f (uid 1, 0x20 bytes from slot 100: A64 for 8 bytes, then
// Thumb from offset 8) and b (uid 2, a region of an unknown family).
struct image_t {
    // The two definitions below hold pointers into this member, so a copied image_t would still
    // refer to the map of the object it was copied from.
    images::function_record_map_t map;
    symbol_definition_t f;
    symbol_definition_t b;

    static images::function_record_map_t make_map()
    {
        std::vector<images::function_record_t> symbols(2);
        symbols[0].uid = images::symbol_uid_t{1};
        symbols[0].address = 0x1000;
        symbols[0].size = 0x20;
        // Together with region_count this picks a run in the shared regions vector: f owns entries
        // 0 and 1, b owns entry 2.
        symbols[0].first_region = 0;
        symbols[0].region_count = 2;
        symbols[0].first_slot = 100;
        symbols[1].uid = images::symbol_uid_t{2};
        symbols[1].address = 0x2000;
        symbols[1].size = 8;
        symbols[1].first_region = 2;
        symbols[1].region_count = 1;
        std::vector<images::region_t> regions(3);
        // The region covers 8 bytes from offset 0 and has 2 slots of 4 bytes. The Thumb region
        // after it starts at slot 2, relative to the symbol's first slot, and its 0x18 bytes make
        // 12 slots of 2 bytes.
        regions[0] = {0, 8, images::instruction_family_t::a64, 0, 2, {}, {}, {}};
        regions[1] = {8, 0x18, images::instruction_family_t::thumb, 2, 12, {}, {}, {}};
        regions[2] = {0, 8, static_cast<images::instruction_family_t>(7), 0, 8, {}, {}, {}};
        return images::function_record_map_t(images::image_instance_uid_t{5}, {}, {}, std::move(symbols),
                                             std::move(regions), {}, {}, 0x2008, 200, 0x1000, 0x2008);
    }

    image_t() : map(make_map())
    {
        f.function_record_map = &map;
        f.symbol = &map.symbols()[0];
        b.function_record_map = &map;
        b.symbol = &map.symbols()[1];
    }
};

TEST(annotated_function_data_accumulator, cursors_charge_the_slot_and_the_symbol)
{
    const image_t image;
    annotated_function_data_accumulator_t annotations(3);

    auto first = annotations.find_region(image.f, 0x4);
    // Position 4 divided by 4 bytes is slot 1 of the region, added to the symbol's first slot 100.
    EXPECT_EQ(first.slot_index, 101u) << "the second A64 instruction";
    first.accumulate(0, counter_value_t{0});
    EXPECT_TRUE(annotations.images.empty()) << "a zero creates nothing";
    first.accumulate(2, counter_value_t{5});
    // This reference is read again after the later append, so the test also relies on append
    // merging into the existing image entry in place.
    const auto& entry = annotations.images.at(images::image_instance_uid_t{5});
    EXPECT_EQ(array_values(entry.slot_values.at(101), 3), values({0, 0, 5}));
    EXPECT_EQ(array_values(entry.symbol_values.at(images::symbol_uid_t{1}), 3), values({0, 0, 5}));

    // Thumb region at 8: position 14 is its fourth 2-byte slot.
    auto second = annotations.find_region(image.f, 14);
    EXPECT_EQ(second.slot_index, 100u + 2 + 3);
    second.accumulate(2, counter_value_t{1});
    // The symbol's array sums over its regions: 5 charged through slot 101 plus 1 through slot
    // 105.
    EXPECT_EQ(array_values(entry.symbol_values.at(images::symbol_uid_t{1}), 3), values({0, 0, 6}));
    EXPECT_EQ(assertion_text_of([&] { second.accumulate(3, counter_value_t{1}); }), "index < parent->num_columns");

    EXPECT_EQ(annotations.find_region(image.f, 0x20).parent, nullptr) << "at the symbol's size";
    EXPECT_EQ(annotations.find_region(symbol_definition_t{}, 0).parent, nullptr) << "no image symbol";
    // Position 0 lies inside b's only region, so the lookup gets as far as the family and asserts
    // there, where an unmatched position just yields a cursor without a parent.
    EXPECT_EQ(assertion_text_of([&] { annotations.find_region(image.b, 0); }), "Invalid family");

    annotated_function_data_accumulator_t more(3);
    auto third = more.find_region(image.f, 0x4);
    third.accumulate(1, counter_value_t{2});
    annotations.append(std::move(more));
    EXPECT_EQ(array_values(entry.slot_values.at(101), 3), values({0, 2, 5}));
}

TEST(accumulate_column_value, adds_into_totals_row_cursor_and_a_non_root_node)
{
    call_stack_t root;
    call_stack_t& node = root.child(global_symbol_uid_t{1});
    node.self_values = values({0, 0, 0});
    std::vector<counter_value_t> totals = values({0, 0, 0});
    std::vector<counter_value_t> row = values({0, 0, 0});
    annotation_cursor_t inert;
    // An invalid column drops the value 9 without an assertion. The row check after the next call
    // shows 7 alone, so the row did not take it either.
    accumulate_column_value(root, totals, row, inert, backtrace_column_uid_t::invalid, 9);
    EXPECT_EQ(totals, values({0, 0, 0}));
    accumulate_column_value(root, totals, row, inert, backtrace_column_uid_t{2}, 7);
    EXPECT_EQ(totals, values({0, 0, 7}));
    EXPECT_EQ(row, values({0, 0, 7}));
    EXPECT_TRUE(root.self_values.empty()) << "a root gains nothing";
    accumulate_column_value(node, totals, row, inert, backtrace_column_uid_t{2}, 7);
    EXPECT_EQ(node.self_values, values({0, 0, 7}));
    // Totals and row both have three elements, so column 3 is out of range for both; the expected
    // text shows that totals is checked first.
    EXPECT_EQ(
        assertion_text_of([&] { accumulate_column_value(node, totals, row, inert, backtrace_column_uid_t{3}, 1); }),
        "index < output_total_values.size()");
    // Column 2 fits the three totals but not this single element, which gets past the first check
    // and reaches the row's own.
    std::vector<counter_value_t> short_row = values({0});
    EXPECT_EQ(assertion_text_of(
                  [&] { accumulate_column_value(node, totals, short_row, inert, backtrace_column_uid_t{2}, 1); }),
              "index < output_row_values.size()");
}

TEST(make_samples_data, moves_the_accumulators_in)
{
    column_data_accumulator_t columns(2);
    columns.rows[global_symbol_uid_t{3}] = values({1, 1});
    call_stack_set_t call_stacks(grouping_set_t{true, false, false});
    call_stacks.get_or_create_root({});
    call_stacks.max_depth = 4;
    annotated_function_data_accumulator_t annotations(2);
    std::optional<samples_data_t> result;
    make_samples_data(result, columns, call_stacks, annotations);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->columns.rows.size(), 1u);
    // Totals was never assigned here, so the two zeros come from constructing the accumulator with
    // two columns.
    EXPECT_EQ(result->columns.totals, values({0, 0}));
    ASSERT_TRUE(result->call_stacks.has_value());
    EXPECT_EQ(result->call_stacks->roots.size(), 1u);
    EXPECT_EQ(result->call_stacks->max_depth, 4u);
    EXPECT_TRUE(result->call_stacks->group_by_values.by_sample_key);
    EXPECT_EQ(result->annotations.num_columns, 2u);
    // The accumulators are passed without std::move yet end up emptied, so a caller must not read
    // its rows or roots after this call.
    EXPECT_TRUE(columns.rows.empty());
    EXPECT_TRUE(call_stacks.roots.empty());
}

} // namespace
} // namespace vantor::analysis::report
