/*
 * Turns address-sorted symbols into ranges, each handed to a callback with one name and its
 * aliases. Symbols at one address, with the labels that follow inside the largest of them, form a
 * group, and its biggest member stands for all. Where that member ends is decided from its own
 * size, the frame record covering it, the next group and the section's end. Frame records left in
 * the gap before it go out first, under names made from their addresses. The last emitted end and
 * the remaining records carry over from group to group.
 */
#include "elfdwarf/detail/symbol_groups.hpp"

#include <algorithm>
#include <vector>

#include "core/assertion_failure.hpp"
#include "elfdwarf/detail/instruction_analysis.hpp"

namespace vantor::elfdwarf::detail {
namespace {

std::uint64_t saturating_end(std::uint64_t start, std::uint64_t size) noexcept
{
    // ~start is the room left above start, so a larger size would wrap: start 0xfffffffffffffff0
    // leaves 0xf, and size 0x20 gives the highest address instead of 0x10.
    return size > ~start ? ~std::uint64_t{0} : start + size;
}

const section_record_t* section_containing(const valid_section_map_t& sections, const section_record_t& preferred,
                                           std::uint64_t address)
{
    if (preferred.contains(address)) {
        return &preferred;
    }
    for (const auto& [index, section] : sections) {
        if (section.contains(address)) {
            return &section;
        }
    }
    return nullptr;
}

} // namespace

void emit_symbol_groups(std::span<const extracted_symbol_t> symbols, const valid_section_map_t& sections,
                        std::span<const fde_record_t> fdes, const std::filesystem::path& image_path,
                        const emit_function_t& emit, const std::function<void()>& after_group)
{
    // Conditions that image bytes decide end this image's extraction only.
    const auto check = [&image_path](bool condition, const std::string& text) {
        if (!condition) {
            throw exception_t(text, image_path);
        }
    };

    std::uint64_t from_address = 0;
    std::span<const fde_record_t> cursor = fdes;
    std::vector<alias_names_t> aliases;
    std::size_t begin = 0;
    while (begin < symbols.size()) {
        const extracted_symbol_t& first = symbols[begin];
        std::size_t matching_address_end = begin + 1;
        std::uint64_t max_size = first.size;
        for (; matching_address_end < symbols.size() && symbols[matching_address_end].address == first.address;
             ++matching_address_end) {
            const extracted_symbol_t& other = symbols[matching_address_end];
            // The message, which holds both names, is made only when it is given.
            if (other.file_offset != first.file_offset) {
                check(false, "Overlapping functions " + std::string(first.name) + " vs " + std::string(other.name));
            }
            max_size = std::max(max_size, other.size);
        }
        // With a size of 0x20 at 0x1000, labels at 0x1008 and 0x101c join the group and one at
        // 0x1020 does not. The first symbol that is no label ends the run. Comparing the distance
        // avoids an address plus size that could wrap.
        std::size_t internal_labels_end = matching_address_end;
        if (max_size != 0) {
            while (internal_labels_end < symbols.size() && symbols[internal_labels_end].is_label &&
                   symbols[internal_labels_end].address >= first.address &&
                   symbols[internal_labels_end].address - first.address < max_size) {
                ++internal_labels_end;
            }
        }
        VANTOR_ASSERT(matching_address_end <= internal_labels_end);
        VANTOR_ASSERT(begin <= matching_address_end);

        // Only a strictly larger size replaces the choice, so among equals the first in the
        // caller's order gives the name.
        std::size_t primary = begin;
        for (std::size_t i = begin + 1; i < internal_labels_end; ++i) {
            if (symbols[i].size > symbols[primary].size) {
                primary = i;
            }
        }
        const extracted_symbol_t& symbol = symbols[primary];

        // A group whose primary begins inside the range emitted last is dropped, names included.
        if (symbol.address >= from_address) {
            const extracted_symbol_t* next =
                internal_labels_end < symbols.size() ? &symbols[internal_labels_end] : nullptr;
            const std::uint64_t section_end = saturating_end(symbol.section.address(), symbol.section.size());
            // The assertion below holds only if the symbols are sorted and the symbol lies in its
            // section.
            const std::uint64_t max_end = next != nullptr ? std::min(next->address, section_end) : section_end;
            VANTOR_ASSERT(max_end >= symbol.address);
            const fde_partition_t partition = resolve_fde_overlaps(cursor, from_address, symbol.address);
            const fde_record_t* covering = partition.covering;
            const std::uint64_t end = saturating_end(symbol.address, symbol.size);

            std::uint64_t emitted_end = 0;
            if (symbol.size != 0) {
                // When record and symbol agree exactly, the next symbol does not cut the range:
                // 0x1000 with size 0x40 ends at 0x1040 even if another begins at 0x1020, and that
                // one is then skipped.
                if (covering != nullptr && covering->start == symbol.address && covering->size == symbol.size) {
                    check(end <= section_end, "symbol_end <= section_end");
                    emitted_end = end;
                } else if (covering != nullptr) {
                    emitted_end = std::min({covering->end(), end, max_end});
                } else if (next != nullptr && saturating_end(next->address, next->size) <= end) {
                    // A next symbol that ends inside this one counts as nested and does not cut
                    // it. For 0x1000 with size 0x100, a next one at 0x1040 of size 0x20 leaves the
                    // end at 0x1100, but one at 0x10f0 of size 0x40 cuts it to 0x10f0.
                    emitted_end = std::min(end, section_end);
                } else {
                    emitted_end = std::min(end, max_end);
                }
            } else if (covering != nullptr && covering->start == symbol.address) {
                check(covering->end() <= section_end, "fde_end <= section_end");
                emitted_end = covering->end();
            } else if (covering != nullptr) {
                // The record began before this sizeless symbol, which gets only the record's
                // remainder, up to the next group at most.
                emitted_end = std::min(covering->end(), max_end);
            } else {
                emitted_end = max_end;
            }
            const std::uint64_t emitted_size = emitted_end - symbol.address;

            // An empty range emits nothing and leaves cursor and from_address alone, so the next
            // group is resolved against the same records.
            if (emitted_size != 0) {
                for (const fde_record_t& record : partition.gap) {
                    if (record.size == 0) {
                        continue;
                    }
                    const section_record_t* section = section_containing(sections, symbol.section, record.start);
                    if (section == nullptr) {
                        continue;
                    }
                    const std::uint64_t section_offset = record.start - section->address();
                    const std::string unknown_name = make_unknown_symbol_name(record.start);
                    const extracted_symbol_t unknown{*section,
                                                     unknown_name,
                                                     {},
                                                     record.start,
                                                     record.size,
                                                     section_offset,
                                                     section_offset + section->file_offset(),
                                                     symbol_type_t::function,
                                                     false,
                                                     false};
                    emit(unknown, record.size, {}, &record);
                }
                // One vector serves every group; its contents change once the next group is
                // emitted.
                aliases.clear();
                for (std::size_t i = begin; i < internal_labels_end; ++i) {
                    if (i != primary) {
                        aliases.push_back({symbols[i].name, symbols[i].unmangled_name});
                    }
                }
                cursor = partition.rest;
                emit(symbol, emitted_size, aliases, covering);
                from_address = emitted_end;
            }
        }
        // Runs for skipped and empty groups too, so its calls count groups, not emitted symbols.
        after_group();
        begin = internal_labels_end;
    }
}

} // namespace vantor::elfdwarf::detail
