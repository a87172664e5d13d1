// The address ranges an image's entries claim, counted before anything
// looks an address up: one range list that many entries name is read by
// LLVM's address map and by the inline trees once for each of them.

#include <unordered_map>
#include <vector>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFAbbreviationDeclaration.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDataExtractor.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugAbbrev.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFFormValue.h>
#include <llvm/DebugInfo/DWARF/DWARFObject.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>

#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {
namespace {

// How an abbreviation's entries claim ranges.
struct claim_kind_t {
    bool low_and_high = false;
    bool ranges = false;
    bool inlined = false; // may take the ranges of the entry it specifies, or of its origin
};

// A range list by where it is read and how.
struct list_key_t {
    bool rnglists = false;
    std::uint64_t offset = 0;
    std::uint8_t address_size = 0;

    friend bool operator==(const list_key_t&, const list_key_t&) = default;
};
struct list_key_hash_t {
    std::size_t operator()(const list_key_t& key) const noexcept
    {
        return std::hash<std::uint64_t>{}(key.offset) ^ (std::uint64_t{key.address_size} << 1) ^
               static_cast<std::size_t>(key.rnglists);
    }
};

class range_counter_t {
public:
    // Called before the entries of each unit are counted.
    void start_unit(llvm::DWARFUnit& unit)
    {
        kinds_ = nullptr;
        first_ = nullptr;
        const llvm::DWARFAbbreviationDeclarationSet* set = unit.getAbbreviations();
        if (set == nullptr || set->begin() == set->end()) {
            return;
        }
        first_ = &*set->begin();
        const auto [it, inserted] = kinds_by_set_.try_emplace(set);
        if (inserted) {
            for (const auto& declaration : *set) {
                it->second.push_back(kind_of(declaration));
            }
        }
        kinds_ = &it->second;
    }

    // What an entry of the unit claims: its own ranges, or an inlined
    // subroutine without any its specification's, else its abstract
    // origin's.
    std::uint64_t claimed(const llvm::DWARFDie& die)
    {
        const claim_kind_t kind = kind_in_unit(die);
        std::uint64_t count = own_ranges(die, kind);
        if (count > 0 || !kind.inlined) {
            return count;
        }
        const llvm::DWARFDie declaration = die.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_specification);
        if (!declaration.isValid()) {
            return 0;
        }
        count = own_ranges(declaration, kind_anywhere(declaration));
        if (count > 0) {
            return count;
        }
        const llvm::DWARFDie origin = die.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_abstract_origin);
        return origin.isValid() ? own_ranges(origin, kind_anywhere(origin)) : 0;
    }

private:
    static claim_kind_t kind_of(const llvm::DWARFAbbreviationDeclaration& abbreviation)
    {
        return {abbreviation.findAttributeIndex(llvm::dwarf::DW_AT_low_pc) &&
                    abbreviation.findAttributeIndex(llvm::dwarf::DW_AT_high_pc),
                abbreviation.findAttributeIndex(llvm::dwarf::DW_AT_ranges).has_value(),
                abbreviation.getTag() == llvm::dwarf::DW_TAG_inlined_subroutine};
    }

    // By the entry's place in its unit's abbreviation set.
    claim_kind_t kind_in_unit(const llvm::DWARFDie& die) const
    {
        const llvm::DWARFAbbreviationDeclaration* abbreviation = die.getAbbreviationDeclarationPtr();
        if (abbreviation == nullptr || kinds_ == nullptr) {
            return {};
        }
        const std::ptrdiff_t index = abbreviation - first_;
        if (index >= 0 && static_cast<std::size_t>(index) < kinds_->size()) {
            return (*kinds_)[static_cast<std::size_t>(index)];
        }
        return kind_of(*abbreviation);
    }

    // An entry another names, perhaps in another unit.
    static claim_kind_t kind_anywhere(const llvm::DWARFDie& die)
    {
        const llvm::DWARFAbbreviationDeclaration* abbreviation = die.getAbbreviationDeclarationPtr();
        return abbreviation != nullptr ? kind_of(*abbreviation) : claim_kind_t{};
    }

    // The ranges LLVM gives for the entry's own attributes.
    std::uint64_t own_ranges(const llvm::DWARFDie& die, claim_kind_t kind)
    {
        if (kind.low_and_high) {
            return 1;
        }
        return kind.ranges ? list_length(die) : 0;
    }

    // Each list is read once, by where it lies; an unreadable one claims
    // nothing.
    std::uint64_t list_length(const llvm::DWARFDie& die)
    {
        llvm::DWARFUnit& unit = *die.getDwarfUnit();
        const std::optional<llvm::DWARFFormValue> value = die.find(llvm::dwarf::DW_AT_ranges);
        if (!value) {
            return 0;
        }
        std::optional<std::uint64_t> offset = value->getAsSectionOffset();
        if (offset && value->getForm() == llvm::dwarf::DW_FORM_rnglistx) {
            offset = unit.getRnglistOffset(static_cast<std::uint32_t>(*offset));
        }
        if (!offset) {
            return 0;
        }
        const list_key_t key{unit.getVersion() >= 5, *offset, unit.getAddressByteSize()};
        const auto [it, inserted] = lengths_.try_emplace(key, 0);
        if (inserted) {
            it->second = count_list(unit, *offset);
        }
        return it->second;
    }

    // The entries of the list that LLVM's range-list readers make ranges
    // of, read as they read them (relocated), without building the list;
    // none when they would fail. Tombstones, which they drop, are counted.
    static std::uint64_t count_list(llvm::DWARFUnit& unit, std::uint64_t offset)
    {
        const llvm::DWARFObject& object = unit.getContext().getDWARFObj();
        const std::uint8_t address_size = unit.getAddressByteSize();
        const bool rnglists = unit.getVersion() >= 5;
        if (!rnglists && address_size != 1 && address_size != 2 && address_size != 4 && address_size != 8) {
            return 0;
        }
        const llvm::DWARFDataExtractor data(object, rnglists ? object.getRnglistsSection() : object.getRangesSection(),
                                            object.isLittleEndian(), address_size);
        llvm::DataExtractor::Cursor cursor(offset);
        std::uint64_t count = 0;
        bool ended = false;
        if (!rnglists) {
            // Pairs of addresses up to a pair of zeros; an all-ones start
            // selects a base address.
            const std::uint64_t selector =
                address_size == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * address_size)) - 1;
            while (!ended && cursor) {
                const std::uint64_t start = data.getRelocatedAddress(cursor);
                const std::uint64_t end = data.getRelocatedAddress(cursor);
                ended = cursor && start == 0 && end == 0;
                count += !ended && start != selector ? 1 : 0;
            }
        }
        while (rnglists && !ended && cursor && cursor.tell() < data.size()) {
            switch (data.getU8(cursor)) {
            case llvm::dwarf::DW_RLE_end_of_list:
                ended = true;
                break;
            case llvm::dwarf::DW_RLE_base_addressx:
                data.getULEB128(cursor);
                break;
            case llvm::dwarf::DW_RLE_startx_endx:
            case llvm::dwarf::DW_RLE_startx_length:
            case llvm::dwarf::DW_RLE_offset_pair:
                data.getULEB128(cursor);
                data.getULEB128(cursor);
                ++count;
                break;
            case llvm::dwarf::DW_RLE_base_address:
                data.getRelocatedAddress(cursor);
                break;
            case llvm::dwarf::DW_RLE_start_end:
                data.getRelocatedAddress(cursor);
                data.getRelocatedAddress(cursor);
                ++count;
                break;
            case llvm::dwarf::DW_RLE_start_length:
                data.getRelocatedAddress(cursor);
                data.getULEB128(cursor);
                ++count;
                break;
            default: // an encoding the reader refuses
                return finish(cursor, 0);
            }
        }
        // A list cut short or without its end is refused whole.
        return finish(cursor, ended ? count : 0);
    }

    static std::uint64_t finish(llvm::DataExtractor::Cursor& cursor, std::uint64_t count)
    {
        if (llvm::Error error = cursor.takeError()) {
            llvm::consumeError(std::move(error));
            return 0;
        }
        return count;
    }

    std::unordered_map<const llvm::DWARFAbbreviationDeclarationSet*, std::vector<claim_kind_t>> kinds_by_set_;
    const std::vector<claim_kind_t>* kinds_ = nullptr;
    const llvm::DWARFAbbreviationDeclaration* first_ = nullptr;
    std::unordered_map<list_key_t, std::uint64_t, list_key_hash_t> lengths_;
};

} // namespace

unit_places_t units_over_range_budget(llvm::DWARFContext& context, std::uint64_t budget)
{
    // Counting stops at the budget: the unit that passes it and every unit
    // after it are over, and the count never reads more ranges than the
    // budget and one list.
    range_counter_t counter;
    unit_places_t over;
    std::uint64_t claimed = 0;
    for (const auto& unit : context.info_section_units()) {
        if (claimed <= budget) {
            counter.start_unit(*unit);
            const unsigned entries = unit->getNumDIEs();
            for (unsigned i = 0; i < entries && claimed <= budget; ++i) {
                claimed += counter.claimed(unit->getDIEAtIndex(i));
            }
        }
        if (claimed > budget) {
            over.insert(place_of(*unit));
        }
    }
    return over;
}

} // namespace vantor::elfdwarf::detail
