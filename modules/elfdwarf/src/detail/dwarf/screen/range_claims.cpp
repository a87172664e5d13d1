// The address ranges an image's entries claim, counted from what the
// screen's walk of each unit kept (unit_entries.cpp), before anything looks
// an address up: one range list that many entries name is read by LLVM's
// address map and by the inline trees once for each of them.

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFContext.h>
#include <llvm/DebugInfo/DWARF/DWARFDataExtractor.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFFormValue.h>
#include <llvm/DebugInfo/DWARF/DWARFObject.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>

#include "core/types/input_hash.hpp"
#include "dwarf_screen.hpp"

namespace vantor::elfdwarf::detail {
namespace {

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

// A DWARF 5 list, read as it lies by the screens' reader (its entries'
// sizes, not their values, decide the count, so relocations do not
// matter): entries of a kind byte and its operands up to
// DW_RLE_end_of_list, or up to where LLVM's reader fails: cut short, a
// LEB128 number that does not fit 64 bits, or a kind it does not know.
// Each counts.
std::uint64_t count_rnglist(llvm::StringRef bytes, std::uint64_t offset, std::uint8_t address_size, bool little_endian)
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

// The entries of the list as LLVM's range-list readers read them
// (relocated), without building the list: every entry, whatever its
// kind, base-address selections and the list's end included, as the
// readers build each of them again on every use. What a reader reads
// before it fails is counted too, or entries naming many lists cut
// short by the section's end would each cost a read to that end for
// nothing.
std::uint64_t count_list(llvm::DWARFUnit& unit, std::uint64_t offset)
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

class range_counter_t {
public:
    // The ranges the unit's entries claim, from what the screen's walk kept
    // of them: none when an entry takes its ranges from one the count
    // cannot read, or once the count passes `limit`.
    std::optional<std::uint64_t> count_unit(llvm::DWARFUnit& unit, const unit_claims_t& claims, std::uint64_t limit)
    {
        // The unit entry gives the bases that indexed addresses and lists
        // are read at.
        unit.getUnitDIE();
        std::uint64_t claimed = 0;
        std::vector<const claiming_entry_t*> borrowing; // inlined subroutines without ranges of their own
        for (const claiming_entry_t& entry : claims.claiming) {
            const std::uint64_t own = own_ranges(unit, entry);
            if (entry.declaration->range_attributes.inlined && !takes_low_and_high(unit, entry)) {
                borrowing.push_back(&entry);
            }
            claimed += own;
            if (claimed > limit) {
                return std::nullopt;
            }
        }
        // They take the ranges of the declaration they complete, else of
        // their abstract origin, entries of the same unit.
        for (const claiming_entry_t* entry : borrowing) {
            const std::optional<std::uint64_t> borrowed = borrowed_ranges(unit, claims, *entry);
            if (!borrowed) {
                return std::nullopt;
            }
            claimed += *borrowed;
            if (claimed > limit) {
                return std::nullopt;
            }
        }
        return claimed;
    }

private:
    // The value of one of the entry's attributes as LLVM's look-up gives
    // it: read by LLVM's value reader where the walk found it, relocated as
    // the unit's extractor relocates (a DW_AT_ranges offset of
    // DW_FORM_sec_offset in a relocatable debug file is relocated against
    // .debug_ranges, and so are the references an inline borrows its ranges
    // through); none when the declaration has no such attribute or the
    // value cannot be read.
    static std::optional<llvm::DWARFFormValue> value_of(llvm::DWARFUnit& unit, const claiming_entry_t& entry,
                                                        std::uint32_t index, std::uint64_t at)
    {
        if (index == range_attributes_t::no_attribute) {
            return std::nullopt;
        }
        const auto form = static_cast<llvm::dwarf::Form>(entry.declaration->forms[index]);
        if (form == llvm::dwarf::DW_FORM_implicit_const) {
            // The declaration's constant: neither an offset nor a reference.
            return llvm::DWARFFormValue(form);
        }
        llvm::DWARFFormValue value(form);
        if (!value.extractValue(unit.getDebugInfoExtractor(), &at, unit.getFormParams(), &unit)) {
            return std::nullopt;
        }
        return value;
    }

    // The ranges an inlined subroutine without any of its own claims.
    std::optional<std::uint64_t> borrowed_ranges(llvm::DWARFUnit& unit, const unit_claims_t& claims,
                                                 const claiming_entry_t& entry)
    {
        const range_attributes_t& attributes = entry.declaration->range_attributes;
        const std::optional<linked_t> declaration =
            linked_entry(unit, claims, value_of(unit, entry, attributes.completes, entry.completes_at));
        if (!declaration || !declaration->found) {
            return declaration ? std::optional<std::uint64_t>(0) : std::nullopt;
        }
        // The declaration's list may give no range however many entries it
        // has (a list of base selections): the origin's is counted too.
        const std::uint64_t declared = declaration->claiming != nullptr ? own_ranges(unit, *declaration->claiming) : 0;
        const std::optional<linked_t> origin =
            linked_entry(unit, claims, value_of(unit, entry, attributes.abstract_origin, entry.abstract_origin_at));
        if (!origin) {
            return std::nullopt;
        }
        return declared + (origin->claiming != nullptr ? own_ranges(unit, *origin->claiming) : 0);
    }

    // Whether DWARFDie::getLowAndHighPC gives the entry its one range: only
    // then does an inlined subroutine never borrow another entry's.
    static bool takes_low_and_high(llvm::DWARFUnit& unit, const claiming_entry_t& entry)
    {
        const range_attributes_t& attributes = entry.declaration->range_attributes;
        return attributes.low_and_high() &&
               low_and_high_pc_read(unit, value_of(unit, entry, attributes.low_pc, entry.low_pc_at),
                                    value_of(unit, entry, attributes.high_pc, entry.high_pc_at));
    }

    // The entry a reference names: whether there is one (as LLVM finds
    // entries, one that starts where it points), and its claims if its
    // declaration claims ranges.
    struct linked_t {
        bool found = false;
        const claiming_entry_t* claiming = nullptr;
    };

    // None when the reference points outside the unit.
    static std::optional<linked_t> linked_entry(llvm::DWARFUnit& unit, const unit_claims_t& claims,
                                                const std::optional<llvm::DWARFFormValue>& value)
    {
        if (!value) {
            return linked_t{};
        }
        std::optional<std::uint64_t> offset;
        if (const std::optional<std::uint64_t> relative = value->getAsRelativeReference()) {
            offset = unit.getOffset() + *relative;
        } else if (const std::optional<std::uint64_t> absolute = value->getAsDebugInfoReference()) {
            offset = absolute;
        } else if (!value->getAsSignatureReference()) {
            return linked_t{}; // a supplementary file's, never read
        }
        if (!offset || *offset < unit.getOffset() || *offset >= unit.getNextUnitOffset()) {
            return std::nullopt;
        }
        if (!std::binary_search(claims.entry_offsets.begin(), claims.entry_offsets.end(), *offset)) {
            return linked_t{};
        }
        const auto claiming =
            std::lower_bound(claims.claiming.begin(), claims.claiming.end(), *offset,
                             [](const claiming_entry_t& entry, std::uint64_t at) { return entry.offset < at; });
        return linked_t{true, claiming != claims.claiming.end() && claiming->offset == *offset ? &*claiming : nullptr};
    }

    // The range-list entries LLVM reads for the entry's own attributes: one
    // for a low and high pc that DWARFDie::getLowAndHighPC takes, else those
    // of its DW_AT_ranges (a tombstone or unreadable low pc, or a high pc
    // of another class, falls back to the list).
    std::uint64_t own_ranges(llvm::DWARFUnit& unit, const claiming_entry_t& entry)
    {
        const range_attributes_t& attributes = entry.declaration->range_attributes;
        if (takes_low_and_high(unit, entry)) {
            return 1;
        }
        return attributes.ranges != range_attributes_t::no_attribute
                   ? list_length(unit, value_of(unit, entry, attributes.ranges, entry.ranges_at))
                   : 0;
    }

    // Each list is read once, by where it lies; an attribute that names no
    // list claims nothing.
    std::uint64_t list_length(llvm::DWARFUnit& unit, const std::optional<llvm::DWARFFormValue>& value)
    {
        if (!value) {
            return 0;
        }
        const range_list_place_t place = range_list_place(unit, *value);
        if (!place.known) {
            return unknown_range_list_entries;
        }
        if (!place.offset) {
            return 0;
        }
        const list_key_t key{unit.getVersion() >= 5, *place.offset, unit.getAddressByteSize()};
        cached_length_t& cached = lengths_[list_key_hash_t{}(key) % lengths_.size()];
        if (!cached.known || !(cached.key == key)) {
            cached = {key, count_list(unit, *place.offset), true};
        }
        return cached.length;
    }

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

range_list_place_t range_list_place(llvm::DWARFUnit& unit, const llvm::DWARFFormValue& ranges)
{
    const std::optional<std::uint64_t> value = ranges.getAsSectionOffset();
    if (!value) {
        // A form that gives no offset (a constant, in DWARF 4): LLVM's
        // DWARFDie::getAddressRanges reads the offset it does not have all
        // the same, so where its list lies is not known.
        return {false, std::nullopt};
    }
    // DWARFUnit::extractRangeList reads a DWARF 4 list at the unit entry's
    // DW_AT_rnglists_base past the offset, modulo 2^64; an index into the
    // offsets at that base has had the base added once already, and gets
    // it again there.
    const std::uint64_t base =
        unit.getVersion() <= 4
            ? llvm::dwarf::toSectionOffset(unit.getUnitDIE().find(llvm::dwarf::DW_AT_rnglists_base), 0)
            : 0;
    std::optional<std::uint64_t> offset = value;
    if (ranges.getForm() == llvm::dwarf::DW_FORM_rnglistx) {
        offset = unit.getRnglistOffset(static_cast<std::uint32_t>(*value));
    }
    if (!offset) {
        return {true, std::nullopt};
    }
    return {true, *offset + base};
}

std::uint64_t range_list_entries(llvm::DWARFUnit& unit, const llvm::DWARFFormValue& ranges)
{
    const range_list_place_t place = range_list_place(unit, ranges);
    if (!place.known) {
        return unknown_range_list_entries;
    }
    return place.offset ? count_list(unit, *place.offset) : 0;
}

bool low_and_high_pc_read(llvm::DWARFUnit& unit, const std::optional<llvm::DWARFFormValue>& low_pc,
                          const std::optional<llvm::DWARFFormValue>& high_pc)
{
    // DWARFDie::getLowAndHighPC and getHighPC.
    const std::optional<llvm::object::SectionedAddress> low = llvm::dwarf::toSectionedAddress(low_pc);
    if (!low || low->Address == llvm::dwarf::computeTombstoneAddress(unit.getAddressByteSize()) || !high_pc) {
        return false;
    }
    return high_pc->getAsAddress().has_value() || high_pc->getAsUnsignedConstant().has_value();
}

range_claims_counter_t make_range_claims_counter()
{
    auto counter = std::make_shared<range_counter_t>();
    return [counter](llvm::DWARFUnit& unit, const unit_claims_t& claims, std::uint64_t limit) {
        return counter->count_unit(unit, claims, limit);
    };
}

} // namespace vantor::elfdwarf::detail
