/*
 * Turns unwind rules into frame locations, and puts frame records into a form that can be searched
 * by address. The list must first go through resolve_fde_list, which sorts it and leaves its
 * non-empty records disjoint; resolve_fde_overlaps relies on both when it splits the list around a
 * symbol. Within one record, find_fde_row then moves a cursor forward over the rows, so its
 * callers must ask for ascending offsets.
 */
#include "elfdwarf/detail/fdes.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"
#include "elfdwarf/detail/extraction_costs.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using type_t = frame_location_t::type_t;
using kind_t = unwind_rule_t::kind_t;

std::uint64_t saturating_end(std::uint64_t start, std::uint64_t size) noexcept
{
    // ~start is the room left above start, so the test itself cannot overflow: start
    // 0xFFFFFFFFFFFFFFF0 leaves 0xF, and a size of 0x20 gives the highest address instead of
    // wrapping to 0x10.
    return size > ~start ? ~std::uint64_t{0} : start + size;
}

} // namespace

std::optional<frame_registers_t> frame_registers(basic_architecture_t architecture)
{
    switch (architecture) {
    case basic_architecture_t::aarch32:
        return frame_registers_t{11, 0, 14, 4};
    case basic_architecture_t::aarch64:
        return frame_registers_t{29, 0, 30, 8};
    case basic_architecture_t::x86_64:
        // The return address's slot depends on the row (see the FDE reader).
        return frame_registers_t{6, 0, 16, 8};
    case basic_architecture_t::unknown:
        return std::nullopt;
    }
    VANTOR_FAIL("Unexpected basic_architecture_t");
}

frame_location_t cfa_location(const unwind_rule_t& cfa)
{
    if (cfa.kind == kind_t::reg_plus_offset && !cfa.dereference) {
        return {cfa.offset, cfa.register_number, type_t::register_offset};
    }
    return {0, 0, type_t::unknown};
}

frame_location_t frame_location_from_rule(const unwind_rule_t& cfa, const std::optional<unwind_rule_t>& rule,
                                          std::int32_t standard_slot)
{
    if (!rule || !rule->has_rule()) {
        return {0, 0, type_t::same_value};
    }
    // The register was saved at CFA + rule offset. With the CFA at x29 + 16, x30's standard slot 8
    // becomes 8 - 16 = -8, so a rule of CFA - 8 is a frame record slot and another offset a plain
    // CFA offset. The unsigned subtraction wraps where a signed one would be undefined.
    if (rule->kind == kind_t::cfa_plus_offset && rule->dereference) {
        // The slot test is 32-bit, as the offsets are.
        const auto slot_offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(standard_slot) -
                                                           static_cast<std::uint32_t>(cfa.offset));
        return {rule->offset, 0, slot_offset == rule->offset ? type_t::frame_record_slot : type_t::cfa_offset};
    }
    // Here the value is the CFA plus an offset, not something stored there, so the CFA's own
    // register can replace it: register 7 + 16 as CFA and a rule of CFA - 4 give register 7 + 12.
    // The sum is 64-bit so that two 32-bit offsets cannot overflow it.
    if (rule->kind == kind_t::cfa_plus_offset && cfa.kind == kind_t::reg_plus_offset && !cfa.dereference) {
        return {std::int64_t{cfa.offset} + std::int64_t{rule->offset}, cfa.register_number, type_t::register_offset};
    }
    if (rule->kind == kind_t::reg_plus_offset && !rule->dereference) {
        return {rule->offset, rule->register_number, type_t::register_offset};
    }
    return {0, 0, type_t::unknown};
}

void resolve_fde_list(std::vector<fde_record_t>& records)
{
    // Stability matters: among records with the same start, the one added first comes first and
    // keeps its range below.
    std::stable_sort(records.begin(), records.end(),
                     [](const fde_record_t& a, const fde_record_t& b) { return a.start < b.start; });
    const auto last = std::unique(records.begin(), records.end(), [](const fde_record_t& a, const fde_record_t& b) {
        return a.start == b.start && a.size == b.size && a.stack_frame_size == b.stack_frame_size;
    });
    records.erase(last, records.end());

    std::uint64_t covered_to = 0;
    for (auto& record : records) {
        const std::uint64_t end = saturating_end(record.start, record.size);
        // An overlapping record is emptied but stays in the list, and its old end still counts.
        // After 0x100-0x150, a record 0x120-0x220 is emptied, and so is 0x180-0x190, as 0x180 lies
        // below 0x220.
        if (record.start < covered_to) {
            record.size = 0;
            record.rows.clear();
            record.rows.shrink_to_fit();
        }
        covered_to = std::max(covered_to, end);
    }
}

fde_partition_t resolve_fde_overlaps(std::span<const fde_record_t> records, std::uint64_t from_address,
                                     std::uint64_t symbol_address)
{
    VANTOR_ASSERT(from_address <= symbol_address);
    // Each index is the end of a group: records starting below from_address, then the gap, then
    // what reaches the symbol. From 0x100 with symbol 0x200, the records 0xF0-0x100, 0x110-0x130,
    // 0x200-0x240 and 0x300-0x310 give 1, 2 and 3: the second is the gap, the third covers, the
    // fourth is the rest.
    std::size_t before_from = 0;
    std::size_t before_symbol = 0;
    std::size_t overlap_symbol = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const fde_record_t& record = records[i];
        ++extraction_costs().frame_records_walked;
        if (record.size == 0) {
            // Passed with the records around it: left in the rest, the
            // emptied records of one long run were walked again for every
            // function after them.
            overlap_symbol = i + 1;
            continue;
        }
        const std::uint64_t end = saturating_end(record.start, record.size);
        if (record.start < from_address) {
            before_from = before_symbol = overlap_symbol = i + 1;
        } else if (end <= symbol_address) {
            before_symbol = overlap_symbol = i + 1;
        } else if (record.start > symbol_address) {
            break;
        } else {
            overlap_symbol = i + 1;
        }
    }
    VANTOR_ASSERT(before_from <= before_symbol);
    VANTOR_ASSERT(before_symbol <= overlap_symbol);

    fde_partition_t partition;
    partition.gap = records.subspan(before_from, before_symbol - before_from);
    partition.rest = records.subspan(overlap_symbol);
    std::size_t overlap_count = 0;
    // Emptied records may lie in this stretch, so it is searched for the one with a size. The
    // pointer kept refers to the caller's storage.
    for (std::size_t i = before_symbol; i < overlap_symbol; ++i) {
        if (records[i].size != 0) {
            ++overlap_count;
            partition.covering = &records[i];
        }
    }
    VANTOR_ASSERT(((overlap_symbol - before_symbol) == 0) || (overlap_count < 2));
    return partition;
}

const fde_row_t* find_fde_row(std::uint64_t offset, std::uint64_t limit, fde_row_cursor_t& cursor)
{
    // Having no rows left is tested before the current row is read. The cursor never moves back,
    // so an offset below its row finds nothing.
    if (offset >= limit || cursor.left == 0 || cursor.current->address_offset > offset) {
        return nullptr;
    }
    // Offsets come in ascending order, so the cursor may rest on the answer.
    while (cursor.left > 1 && cursor.current[1].address_offset <= offset) {
        // With rows at 0, 4 and 8, offset 6 stops at 4. Of rows with equal offsets the last is
        // taken.
        ++cursor.current;
        --cursor.left;
    }
    return cursor.current;
}

} // namespace vantor::elfdwarf::detail
