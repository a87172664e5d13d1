/*
 * Sums counter values per leaf symbol, and per instruction slot and symbol of each image, so that
 * partial results can be merged with append(). find_region() turns a position in a function into a
 * cursor, and the cursor's accumulate() adds to the slot's and the symbol's arrays together. Both
 * sides of a merge must have the same column count, and the merge takes arrays out of the other
 * side.
 */
#include "analysis/report/column_data_accumulator.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "analysis/images/function_record_map.hpp"
#include "analysis/report/call_stack.hpp"
#include "analysis/report/profile_metadata.hpp"
#include "core/assertion_failure.hpp"

namespace vantor::analysis::report {
namespace {

constexpr std::size_t initial_buckets = 8;

// make_unique value-initialises the array, so sums can start with += at once.
insn_slot_counter_values_t::values_t zeros(std::size_t n)
{
    return std::make_unique<counter_value_t[]>(n);
}

// Entry by entry: a new key or an empty array takes other's array, two arrays
// add over n positions.
template <class map_t>
void add_arrays(map_t& into, map_t& from, std::size_t n)
{
    for (auto& [key, values] : from) {
        auto [it, inserted] = into.try_emplace(key);
        if (inserted || it->second == nullptr) {
            it->second = std::move(values);
        } else if (values != nullptr) {
            for (std::size_t i = 0; i < n; ++i) {
                it->second[i] += values[i];
            }
        }
    }
}

// Positions per instruction slot of a region's family.
std::uint64_t slot_unit(images::instruction_family_t family)
{
    switch (family) {
    case images::instruction_family_t::other:
    case images::instruction_family_t::data:
        return 1;
    case images::instruction_family_t::a32:
    case images::instruction_family_t::a64:
        return 4;
    case images::instruction_family_t::thumb:
        return 2;
    }
    VANTOR_FAIL("Invalid family");
}

} // namespace

// A row has at least one column even for n = 0, because row() takes an empty vector as the sign of
// a new row; totals keeps exactly n.
column_data_accumulator_t::column_data_accumulator_t(std::size_t n)
    : rows(initial_buckets), totals(n), n_columns(std::max<std::size_t>(n, 1))
{}

std::vector<counter_value_t>& column_data_accumulator_t::row(profile::global_symbol_uid_t leaf)
{
    auto& values = rows[leaf];
    if (values.empty()) {
        values.resize(n_columns);
    }
    return values;
}

void column_data_accumulator_t::append(column_data_accumulator_t&& other)
{
    VANTOR_ASSERT_MSG(n_columns == other.n_columns, "n_columns == to_append.n_columns");
    for (auto& [uid, values] : other.rows) {
        auto [it, inserted] = rows.try_emplace(uid);
        if (inserted) {
            it->second = std::move(values);
        } else {
            add_counter_values(it->second, values);
        }
    }
    other.rows.clear();
    add_counter_values(totals, other.totals);
}

void annotation_cursor_t::accumulate(std::size_t index, counter_value_t value)
{
    // Leaving before the lookups below keeps slots that only ever got zeros out of the maps.
    if (value.value == 0 || parent == nullptr) {
        return;
    }
    const std::size_t n = parent->num_columns;
    // The first non-zero value finds or creates both arrays, and later ones reuse the spans
    // without a lookup. The spans point into arrays owned by the accumulator, and append() may
    // free those of its argument, so cursors of a merged accumulator must not be used again.
    if (data_span.empty()) {
        auto& image = parent->images[image_uid];
        auto& slot = image.slot_values[slot_index];
        auto& symbol = image.symbol_values[symbol_uid];
        if (slot == nullptr) {
            slot = zeros(n);
        }
        if (symbol == nullptr) {
            symbol = zeros(n);
        }
        data_span = std::span<counter_value_t>(slot.get(), n);
        total_span = std::span<counter_value_t>(symbol.get(), n);
    }
    VANTOR_ASSERT_MSG(!data_span.empty(), "!data_span.empty()");
    VANTOR_ASSERT_MSG(!total_span.empty(), "!total_span.empty()");
    VANTOR_ASSERT_MSG(index < n, "index < parent->num_columns");
    // Adding to both keeps the symbol's array equal to the sum over its slots.
    data_span[index] += value;
    total_span[index] += value;
}

annotated_function_data_accumulator_t::annotated_function_data_accumulator_t(std::size_t n)
    : images(initial_buckets), num_columns(std::max<std::size_t>(n, 1))
{}

annotation_cursor_t annotated_function_data_accumulator_t::find_region(const symbol_definition_t& definition,
                                                                       std::uint64_t pos)
{
    const images::function_record_t* symbol = definition.symbol;
    const images::function_record_map_t* map = definition.function_record_map;
    if (symbol == nullptr || map == nullptr || pos >= symbol->size) {
        return {};
    }
    VANTOR_ASSERT_MSG(symbol->region_count != 0, "region != nullptr");
    const auto& regions = map->regions();
    const images::region_t* region = nullptr;
    for (std::uint64_t i = 0; i < symbol->region_count; ++i) {
        // Region indices come from the image metadata: past the list is a
        // range error, never a read outside it.
        const auto& candidate = regions.at(symbol->first_region + i);
        // Subtracting after the start check avoids an overflow in start + size. With start 16 and
        // size 8, position 23 is inside (7 < 8) and 24 is not.
        if (candidate.start <= pos && pos - candidate.start < candidate.size) {
            region = &candidate;
            break;
        }
    }
    VANTOR_ASSERT_MSG(region != nullptr, "region != nullptr");
    // For an a64 region with start 16 and size 32, position 24 gives offset (24 - 16) / 4 = 2 of 8
    // slots; the slot index adds the first slots of symbol and region to it.
    const std::uint64_t unit = slot_unit(region->family);
    const std::uint64_t offset = (pos - region->start) / unit;
    const std::uint64_t size = region->size / unit;
    // Size rounds down, so a tail shorter than a unit has no slot: with size 6 and unit 4 there is
    // one slot, and position 4 of the region gives offset 1 and an empty cursor.
    if (size == 0 || offset >= size) {
        return {};
    }
    annotation_cursor_t cursor;
    cursor.parent = this;
    cursor.image_uid = map->get_image_instance_uid();
    cursor.symbol_uid = symbol->uid;
    cursor.slot_index = symbol->first_slot + region->first_slot + offset;
    return cursor;
}

void annotated_function_data_accumulator_t::append(annotated_function_data_accumulator_t&& other)
{
    VANTOR_ASSERT_MSG(num_columns == other.num_columns, "num_columns == to_append.num_columns");
    for (auto& [uid, values] : other.images) {
        auto [it, inserted] = images.try_emplace(uid);
        if (inserted) {
            it->second = std::move(values);
            continue;
        }
        add_arrays(it->second.slot_values, values.slot_values, num_columns);
        add_arrays(it->second.symbol_values, values.symbol_values, num_columns);
    }
    other.images.clear();
}

} // namespace vantor::analysis::report
