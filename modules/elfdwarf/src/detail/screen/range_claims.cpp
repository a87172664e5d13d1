// The address ranges an image's entries claim, counted while the screen
// walks the units, before anything looks an address up: one range list that
// many entries name is read by LLVM's address map and by the inline trees
// once for each of them.

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFAbbreviationDeclaration.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDataExtractor.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugAbbrev.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugInfoEntry.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFFormValue.h>
#include <llvm/DebugInfo/DWARF/DWARFObject.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>

#include "core/types/input_hash.hpp"
#include "dwarf_screen.hpp"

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
        return input_hash_t{}(std::tuple(key.offset, key.address_size, key.rnglists));
    }
};

class range_counter_t {
public:
    // The ranges the unit's entries claim, read from the unit's bytes as
    // LLVM extracts its entries, but without extracting them: the screen
    // holds the unit entry it extracted. None when an entry takes its
    // ranges from one the count cannot read, or once the count passes
    // `limit`.
    std::optional<std::uint64_t> count_unit(llvm::DWARFUnit& unit, std::uint64_t limit)
    {
        start_unit(unit);
        std::uint64_t claimed = 0;
        std::vector<std::uint64_t> borrowing; // inlined subroutines without ranges of their own
        const bool walked = walk_entries(unit, [&](const llvm::DWARFDie& die) {
            const claim_kind_t kind = kind_in_unit(die);
            const std::uint64_t own = own_ranges(die, kind);
            if (own == 0 && kind.inlined) {
                borrowing.push_back(die.getOffset());
            }
            claimed += own;
            return claimed <= limit;
        });
        if (!walked) {
            return std::nullopt;
        }
        if (!borrowing.empty()) {
            // They take the ranges of the declaration they complete, else
            // of their abstract origin, entries of the same unit.
            std::vector<std::uint64_t> offsets;
            walk_entries(unit, [&](const llvm::DWARFDie& die) {
                offsets.push_back(die.getOffset());
                return true;
            });
            for (const std::uint64_t offset : borrowing) {
                const std::optional<std::uint64_t> borrowed = borrowed_ranges(unit, offsets, offset);
                if (!borrowed) {
                    return std::nullopt;
                }
                claimed += *borrowed;
                if (claimed > limit) {
                    return std::nullopt;
                }
            }
        }
        return claimed;
    }

private:
    // The unit's abbreviations' kinds, once per abbreviation set.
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

    // Calls `visit` with each entry but the ends of entry lists, in order,
    // as long as it returns true. False when `visit` stopped the walk.
    // Entries are read by LLVM's own extractFast rather than the entry
    // walker's reader because the count needs their values as LLVM finds
    // them: a DW_AT_ranges offset of DW_FORM_sec_offset is read relocated
    // (relocatable debug files relocate it against .debug_ranges), and so
    // are the references an inline borrows its ranges through.
    template <class visit_t>
    static bool walk_entries(llvm::DWARFUnit& unit, visit_t&& visit)
    {
        const llvm::DWARFDataExtractor data = unit.getDebugInfoExtractor();
        const std::uint64_t end = unit.getNextUnitOffset();
        std::uint64_t offset = unit.getOffset() + unit.getHeaderSize();
        llvm::DWARFDebugInfoEntry entry;
        std::uint64_t depth = 0;
        while (entry.extractFast(unit, &offset, data, end, 0)) {
            const llvm::DWARFAbbreviationDeclaration* abbreviation = entry.getAbbreviationDeclarationPtr();
            if (abbreviation == nullptr) {
                if (depth == 0 || --depth == 0) {
                    break;
                }
                continue;
            }
            if (!visit(llvm::DWARFDie(&unit, &entry))) {
                return false;
            }
            if (abbreviation->hasChildren()) {
                ++depth;
            } else if (depth == 0) {
                break; // a unit entry without children
            }
        }
        return true;
    }

    // The ranges an inlined subroutine without any of its own claims.
    std::optional<std::uint64_t> borrowed_ranges(llvm::DWARFUnit& unit, const std::vector<std::uint64_t>& offsets,
                                                 std::uint64_t offset)
    {
        llvm::DWARFDebugInfoEntry entry;
        if (!entry_at(unit, offsets, offset, entry)) {
            return 0;
        }
        const llvm::DWARFDie die(&unit, &entry);
        llvm::DWARFDebugInfoEntry linked;
        const std::optional<bool> declaration = linked_entry(unit, offsets, die, llvm::dwarf::DW_AT_specification, linked);
        if (!declaration || !*declaration) {
            return declaration ? std::optional<std::uint64_t>(0) : std::nullopt;
        }
        const llvm::DWARFDie declared(&unit, &linked);
        if (const std::uint64_t count = own_ranges(declared, kind_in_unit(declared)); count > 0) {
            return count;
        }
        const std::optional<bool> origin = linked_entry(unit, offsets, die, llvm::dwarf::DW_AT_abstract_origin, linked);
        if (!origin) {
            return std::nullopt;
        }
        const llvm::DWARFDie original(&unit, &linked);
        return *origin ? own_ranges(original, kind_in_unit(original)) : 0;
    }

    // The entry a reference names: false when there is none (as LLVM finds
    // none), none when it lies outside the unit.
    static std::optional<bool> linked_entry(llvm::DWARFUnit& unit, const std::vector<std::uint64_t>& offsets,
                                            const llvm::DWARFDie& die, llvm::dwarf::Attribute attribute,
                                            llvm::DWARFDebugInfoEntry& linked)
    {
        const std::optional<llvm::DWARFFormValue> value = die.find(attribute);
        if (!value) {
            return false;
        }
        std::optional<std::uint64_t> offset;
        if (const std::optional<std::uint64_t> relative = value->getAsRelativeReference()) {
            offset = unit.getOffset() + *relative;
        } else if (const std::optional<std::uint64_t> absolute = value->getAsDebugInfoReference()) {
            offset = absolute;
        } else if (!value->getAsSignatureReference()) {
            return false; // a supplementary file's, never read
        }
        if (!offset || *offset < unit.getOffset() || *offset >= unit.getNextUnitOffset()) {
            return std::nullopt;
        }
        return entry_at(unit, offsets, *offset, linked);
    }

    // The entry that begins at `offset`, as LLVM finds entries by offset.
    static bool entry_at(llvm::DWARFUnit& unit, const std::vector<std::uint64_t>& offsets, std::uint64_t offset,
                         llvm::DWARFDebugInfoEntry& entry)
    {
        if (!std::binary_search(offsets.begin(), offsets.end(), offset)) {
            return false;
        }
        const llvm::DWARFDataExtractor data = unit.getDebugInfoExtractor();
        return entry.extractFast(unit, &offset, data, unit.getNextUnitOffset(), 0) &&
               entry.getAbbreviationDeclarationPtr() != nullptr;
    }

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

    // The ranges LLVM gives for the entry's own attributes.
    std::uint64_t own_ranges(const llvm::DWARFDie& die, claim_kind_t kind)
    {
        if (kind.low_and_high) {
            return 1;
        }
        return kind.ranges ? list_length(die) : 0;
    }

    // Claims that no budget holds, for a list the count cannot place.
    static constexpr std::uint64_t unknown_claims = std::numeric_limits<std::uint64_t>::max() / 4;

    // Each list is read once, by where it lies; an attribute that names no
    // list claims nothing.
    std::uint64_t list_length(const llvm::DWARFDie& die)
    {
        llvm::DWARFUnit& unit = *die.getDwarfUnit();
        const std::optional<llvm::DWARFFormValue> value = die.find(llvm::dwarf::DW_AT_ranges);
        if (!value) {
            return 0;
        }
        std::optional<std::uint64_t> offset = value->getAsSectionOffset();
        if (!offset) {
            // A form that gives no offset (a constant, in DWARF 4): LLVM's
            // DWARFDie::getAddressRanges reads the offset it does not have
            // all the same, so where its list lies is not known.
            return unknown_claims;
        }
        if (value->getForm() == llvm::dwarf::DW_FORM_rnglistx) {
            offset = unit.getRnglistOffset(static_cast<std::uint32_t>(*offset));
        } else if (offset && unit.getVersion() <= 4) {
            // DWARFUnit::extractRangeList reads a DWARF 4 list at the unit
            // entry's DW_AT_rnglists_base past the offset, modulo 2^64.
            *offset += llvm::dwarf::toSectionOffset(unit.getUnitDIE().find(llvm::dwarf::DW_AT_rnglists_base), 0);
        }
        if (!offset) {
            return 0;
        }
        const list_key_t key{unit.getVersion() >= 5, *offset, unit.getAddressByteSize()};
        cached_length_t& cached = lengths_[list_key_hash_t{}(key) % lengths_.size()];
        if (!cached.known || !(cached.key == key)) {
            cached = {key, count_list(unit, *offset), true};
        }
        return cached.length;
    }

    // The entries of the list as LLVM's range-list readers read them
    // (relocated), without building the list: every entry, whatever its
    // kind, base-address selections and the list's end included, as the
    // readers build each of them again on every use. What a reader reads
    // before it fails is counted too, or entries naming many lists cut
    // short by the section's end would each cost a read to that end for
    // nothing.
    static std::uint64_t count_list(llvm::DWARFUnit& unit, std::uint64_t offset)
    {
        const llvm::DWARFObject& object = unit.getContext().getDWARFObj();
        const std::uint8_t address_size = unit.getAddressByteSize();
        if (unit.getVersion() >= 5) {
            return count_rnglist(object.getRnglistsSection().Data, offset, address_size, object.isLittleEndian());
        }
        if (address_size != 1 && address_size != 2 && address_size != 4 && address_size != 8) {
            return 0;
        }
        // Pairs of addresses, read relocated as DWARFDebugRangeList::extract
        // reads them: a pair that reads as zeros once relocated ends the
        // list, so the count's end depends on the relocations.
        const llvm::DWARFDataExtractor data(object, object.getRangesSection(), object.isLittleEndian(), address_size);
        llvm::DataExtractor::Cursor cursor(offset);
        std::uint64_t count = 0;
        bool ended = false;
        while (!ended && cursor) {
            const std::uint64_t start = data.getRelocatedAddress(cursor);
            const std::uint64_t end = data.getRelocatedAddress(cursor);
            ended = cursor && start == 0 && end == 0;
            ++count;
        }
        // A list cut short is refused whole, but only after its reader
        // made ranges of what it read: it costs them all the same.
        llvm::consumeError(cursor.takeError());
        return count;
    }

    // A DWARF 5 list, read as it lies by the screens' reader (its entries'
    // sizes, not their values, decide the count, so relocations do not
    // matter): entries of a kind byte and its operands up to
    // DW_RLE_end_of_list, or up to where LLVM's reader fails: cut short, a
    // LEB128 number that does not fit 64 bits, or a kind it does not know.
    // Each counts.
    static std::uint64_t count_rnglist(llvm::StringRef bytes, std::uint64_t offset, std::uint8_t address_size,
                                       bool little_endian)
    {
        dwarf_reader_t reader({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, offset,
                              little_endian);
        const auto uleb = [&] { return reader.uleb().has_value(); };
        const auto address = [&] { return reader.fixed(address_size).has_value(); };
        std::uint64_t count = 0;
        while (!reader.at_end()) {
            ++count;
            bool read = true;
            switch (reader.fixed(1).value_or(llvm::dwarf::DW_RLE_end_of_list)) {
            case llvm::dwarf::DW_RLE_end_of_list:
                return count;
            case llvm::dwarf::DW_RLE_base_addressx:
                read = uleb();
                break;
            case llvm::dwarf::DW_RLE_startx_endx:
            case llvm::dwarf::DW_RLE_startx_length:
            case llvm::dwarf::DW_RLE_offset_pair:
                read = uleb() && uleb();
                break;
            case llvm::dwarf::DW_RLE_base_address:
                read = address();
                break;
            case llvm::dwarf::DW_RLE_start_end:
                read = address() && address();
                break;
            case llvm::dwarf::DW_RLE_start_length:
                read = address() && uleb();
                break;
            default:
                return count;
            }
            if (!read) {
                return count;
            }
        }
        return count;
    }

    std::unordered_map<const llvm::DWARFAbbreviationDeclarationSet*, std::vector<claim_kind_t>> kinds_by_set_;
    const std::vector<claim_kind_t>* kinds_ = nullptr;
    const llvm::DWARFAbbreviationDeclaration* first_ = nullptr;
    // The lengths of lists met lately, by where they lie, so that a list
    // that many entries name in turn is read once. The count's bound does
    // not rest on it: every list read adds its length to the count, which
    // stops at the budget.
    struct cached_length_t {
        list_key_t key;
        std::uint64_t length = 0;
        bool known = false;
    };
    std::vector<cached_length_t> lengths_ = std::vector<cached_length_t>(4096);
};

} // namespace

range_claims_counter_t make_range_claims_counter()
{
    auto counter = std::make_shared<range_counter_t>();
    return [counter](llvm::DWARFUnit& unit, std::uint64_t limit) { return counter->count_unit(unit, limit); };
}

} // namespace vantor::elfdwarf::detail
