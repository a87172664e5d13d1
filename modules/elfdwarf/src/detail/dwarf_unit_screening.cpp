// Units LLVM must not read, found before any entry is read, and a context in
// which they read as empty units.

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>

#include <llvm/DebugInfo/DWARF/DWARFObject.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>

#include "elfdwarf/detail/dwarf_forms.hpp"
#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {
namespace {

constexpr const char* no_unit_entry_message = "No unit DIE";
constexpr const char* entries_past_section_message = "DWARF unit entries run past their section";

// The abbreviation table that patched units use: code 1, a compile unit
// without children or attributes; then the table's end.
constexpr char empty_unit_abbreviations[] = {0x01, 0x11, 0x00, 0x00, 0x00, 0x00};
// Must match the code declared by the first byte above, or the rewritten unit's entry would name
// no abbreviation.
constexpr char empty_unit_code = 0x01;

byte_span_t bytes_of(llvm::StringRef data)
{
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// 64-bit DWARF writes the 4-byte mark 0xffffffff before an 8-byte length, which makes 12.
std::uint64_t length_field_size(const llvm::DWARFUnit& unit)
{
    return unit.getFormat() == llvm::dwarf::DWARF64 ? 12 : 4;
}

// The deepest nesting of a unit's entries, from their flat list; none when
// the unit has no unit entry.
std::optional<std::uint64_t> nesting_of(llvm::DWARFUnit& unit, std::vector<std::uint32_t>& depth)
{
    // Asking for the count makes LLVM parse the unit's entries, so a unit must pass the other
    // checks before it gets here.
    const unsigned count = unit.getNumDIEs();
    if (count == 0 || unit.getUnitDIE(false).getAbbreviationDeclarationPtr() == nullptr) {
        return std::nullopt;
    }
    std::uint64_t deepest = 0;
    // The caller lends this buffer, so its memory is reused from unit to unit.
    depth.assign(count, 0);
    for (unsigned i = 0; i < count; ++i) {
        const std::optional<std::uint32_t> parent = unit.getDIEAtIndex(i).getDebugInfoEntry()->getParentIdx();
        // A parent stands before its children in the list, so its depth is already final. The unit
        // entry has depth 0; a child of its child has 2.
        if (parent && *parent < i) {
            depth[i] = depth[*parent] + 1;
            deepest = std::max<std::uint64_t>(deepest, depth[i]);
        }
    }
    return deepest;
}

// Overwrites size bytes in place, so the string must already reach at + size. Value 0x0102 in 4
// bytes becomes 02 01 00 00 in little-endian order and 00 00 01 02 in big-endian. Bytes beyond the
// value's 64 bits are written as 0.
void store(std::string& bytes, std::uint64_t at, std::uint64_t size, std::uint64_t value, bool little_endian)
{
    for (std::uint64_t i = 0; i < size; ++i) {
        const std::uint64_t shift = 8 * (little_endian ? i : size - 1 - i);
        bytes[at + i] = static_cast<char>(shift < 64 ? (value >> shift) & 0xff : 0);
    }
}

// The inverse of store(); size must be at most 8, the width of the result.
std::uint64_t load(const std::string& bytes, std::uint64_t at, std::uint64_t size, bool little_endian)
{
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < size; ++i) {
        const std::uint64_t shift = 8 * (little_endian ? i : size - 1 - i);
        value |= std::uint64_t{static_cast<std::uint8_t>(bytes[at + i])} << shift;
    }
    return value;
}

// One .debug_info section with its refused units rewritten; relocations
// that fall inside a rewritten range are dropped.
struct patched_section_t {
    // Identifies the section: lookups compare this address, and relocations are still asked for
    // under it.
    const llvm::DWARFSection* original = nullptr;
    std::string bytes;
    // Its Data points into bytes, and find() recognises it by address, so the struct must stay in
    // one place once in use; the list holds it through unique_ptr.
    llvm::DWARFSection section;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> rewritten; // [start, end)
    // Units of a header alone, by offset: where the length field lies that
    // now covers them, and whether it is 64-bit.
    std::unordered_map<std::uint64_t, std::pair<std::uint64_t, bool>> joined;

    // Ranges are half-open: the first byte of the next unit is not covered.
    [[nodiscard]] bool is_rewritten(std::uint64_t position) const
    {
        return std::any_of(rewritten.begin(), rewritten.end(), [position](const auto& range) {
            return position >= range.first && position < range.second;
        });
    }
};

// The object of a context, seen with its refused units rewritten and the
// empty unit's abbreviation table appended; everything else is the inner
// object's.
class screened_dwarf_object_t final : public llvm::DWARFObject {
public:
    // Keeps a reference to the inner object, which must therefore outlive this one, while the
    // abbreviations and patched sections are owned here.
    screened_dwarf_object_t(const llvm::DWARFObject& inner, std::string abbreviations,
                            std::vector<std::unique_ptr<patched_section_t>> sections)
        : inner_(inner), abbreviations_(std::move(abbreviations)), sections_(std::move(sections))
    {}

    llvm::StringRef getFileName() const override { return inner_.getFileName(); }
    const llvm::object::ObjectFile* getFile() const override { return inner_.getFile(); }
    llvm::ArrayRef<llvm::SectionName> getSectionNames() const override { return inner_.getSectionNames(); }
    bool isLittleEndian() const override { return inner_.isLittleEndian(); }
    uint8_t getAddressSize() const override { return inner_.getAddressSize(); }
    // LLVM finds units through this visit, so swapping the section record here is what hides the
    // refused units. Sections without a patch go through unchanged.
    void forEachInfoSections(llvm::function_ref<void(const llvm::DWARFSection&)> visit) const override
    {
        inner_.forEachInfoSections([&](const llvm::DWARFSection& section) {
            const patched_section_t* patched = find_patched(section);
            visit(patched != nullptr ? patched->section : section);
        });
    }
    void forEachTypesSections(llvm::function_ref<void(const llvm::DWARFSection&)> visit) const override
    {
        inner_.forEachTypesSections(visit);
    }
    // The original table comes first in this copy, so abbreviation offsets in untouched units
    // still hold.
    llvm::StringRef getAbbrevSection() const override { return abbreviations_; }
    const llvm::DWARFSection& getLocSection() const override { return inner_.getLocSection(); }
    const llvm::DWARFSection& getLoclistsSection() const override { return inner_.getLoclistsSection(); }
    llvm::StringRef getArangesSection() const override { return inner_.getArangesSection(); }
    const llvm::DWARFSection& getFrameSection() const override { return inner_.getFrameSection(); }
    const llvm::DWARFSection& getEHFrameSection() const override { return inner_.getEHFrameSection(); }
    const llvm::DWARFSection& getLineSection() const override { return inner_.getLineSection(); }
    llvm::StringRef getLineStrSection() const override { return inner_.getLineStrSection(); }
    llvm::StringRef getStrSection() const override { return inner_.getStrSection(); }
    const llvm::DWARFSection& getRangesSection() const override { return inner_.getRangesSection(); }
    const llvm::DWARFSection& getRnglistsSection() const override { return inner_.getRnglistsSection(); }
    const llvm::DWARFSection& getMacroSection() const override { return inner_.getMacroSection(); }
    llvm::StringRef getMacroDWOSection() const override { return inner_.getMacroDWOSection(); }
    llvm::StringRef getMacinfoSection() const override { return inner_.getMacinfoSection(); }
    llvm::StringRef getMacinfoDWOSection() const override { return inner_.getMacinfoDWOSection(); }
    const llvm::DWARFSection& getPubnamesSection() const override { return inner_.getPubnamesSection(); }
    const llvm::DWARFSection& getPubtypesSection() const override { return inner_.getPubtypesSection(); }
    const llvm::DWARFSection& getGnuPubnamesSection() const override { return inner_.getGnuPubnamesSection(); }
    const llvm::DWARFSection& getGnuPubtypesSection() const override { return inner_.getGnuPubtypesSection(); }
    const llvm::DWARFSection& getStrOffsetsSection() const override { return inner_.getStrOffsetsSection(); }
    void forEachInfoDWOSections(llvm::function_ref<void(const llvm::DWARFSection&)> visit) const override
    {
        inner_.forEachInfoDWOSections(visit);
    }
    void forEachTypesDWOSections(llvm::function_ref<void(const llvm::DWARFSection&)> visit) const override
    {
        inner_.forEachTypesDWOSections(visit);
    }
    llvm::StringRef getAbbrevDWOSection() const override { return inner_.getAbbrevDWOSection(); }
    const llvm::DWARFSection& getLineDWOSection() const override { return inner_.getLineDWOSection(); }
    const llvm::DWARFSection& getLocDWOSection() const override { return inner_.getLocDWOSection(); }
    const llvm::DWARFSection& getLoclistsDWOSection() const override { return inner_.getLoclistsDWOSection(); }
    llvm::StringRef getStrDWOSection() const override { return inner_.getStrDWOSection(); }
    const llvm::DWARFSection& getStrOffsetsDWOSection() const override { return inner_.getStrOffsetsDWOSection(); }
    const llvm::DWARFSection& getRangesDWOSection() const override { return inner_.getRangesDWOSection(); }
    const llvm::DWARFSection& getRnglistsDWOSection() const override { return inner_.getRnglistsDWOSection(); }
    const llvm::DWARFSection& getAddrSection() const override { return inner_.getAddrSection(); }
    const llvm::DWARFSection& getAppleNamesSection() const override { return inner_.getAppleNamesSection(); }
    const llvm::DWARFSection& getAppleTypesSection() const override { return inner_.getAppleTypesSection(); }
    const llvm::DWARFSection& getAppleNamespacesSection() const override { return inner_.getAppleNamespacesSection(); }
    const llvm::DWARFSection& getNamesSection() const override { return inner_.getNamesSection(); }
    const llvm::DWARFSection& getAppleObjCSection() const override { return inner_.getAppleObjCSection(); }
    llvm::StringRef getCUIndexSection() const override { return inner_.getCUIndexSection(); }
    llvm::StringRef getGdbIndexSection() const override { return inner_.getGdbIndexSection(); }
    llvm::StringRef getTUIndexSection() const override { return inner_.getTUIndexSection(); }

    // The inner object keeps the relocations by its own section records.
    std::optional<llvm::RelocAddrEntry> find(const llvm::DWARFSection& section, uint64_t position) const override
    {
        // LLVM asks with the patched record, which the inner object does not know, so it is mapped
        // back to the original. Positions match, since patching never changes a section's length.
        for (const auto& patched : sections_) {
            if (&section == &patched->section) {
                // A relocation applied here would replace the abbreviation offset stored by the
                // patch.
                if (patched->is_rewritten(position)) {
                    return std::nullopt;
                }
                return inner_.find(*patched->original, position);
            }
        }
        return inner_.find(section, position);
    }

private:
    const patched_section_t* find_patched(const llvm::DWARFSection& section) const
    {
        for (const auto& patched : sections_) {
            if (patched->original == &section) {
                return patched.get();
            }
        }
        return nullptr;
    }

    const llvm::DWARFObject& inner_;
    std::string abbreviations_;
    std::vector<std::unique_ptr<patched_section_t>> sections_;
};

} // namespace

// Runs three checks on each unit in turn: the forms of its abbreviation table, the extent of its
// entries, then LLVM's own reading of them. The first that fails puts the unit on the refused list
// with its reason and skips the rest, so LLVM is not asked here to parse entries that failed the
// first two. Nesting is measured over accepted units.
unit_screening_t screen_units(llvm::DWARFContext& context, dwarf_diagnostics_t& diagnostics)
{
    unit_screening_t screening;
    const byte_span_t abbreviations = bytes_of(context.getDWARFObj().getAbbrevSection());
    std::vector<std::uint32_t> depth;
    abbreviation_tables_t known_tables;
    const llvm::DWARFUnit* previous = nullptr;
    for (const auto& unit : context.info_section_units()) {
        // A header-only unit can be joined only to a unit before it in the same section, so the
        // neighbour is recorded just in that case.
        const bool same_section = previous != nullptr && &previous->getInfoSection() == &unit->getInfoSection();
        refused_unit_t refused;
        refused.section = &unit->getInfoSection();
        refused.offset = unit->getOffset();
        refused.next_offset = unit->getNextUnitOffset();
        refused.entries_offset = unit->getOffset() + unit->getHeaderSize();
        // The field follows the length and the 2-byte version; version 5 puts a unit type byte and
        // an address size byte in between. For a 32-bit unit at 0x100 it lies at 0x106 in version
        // 4 and at 0x108 in version 5.
        refused.abbreviation_field =
            unit->getOffset() + length_field_size(*unit) + 2 + (unit->getVersion() >= 5 ? 2 : 0);
        refused.offset_size = unit->getFormat() == llvm::dwarf::DWARF64 ? 8 : 4;
        if (same_section) {
            refused.previous_offset = previous->getOffset();
            refused.previous_is_64 = previous->getFormat() == llvm::dwarf::DWARF64;
        }
        // Set before the checks, so a refused unit also counts as the neighbour of the next one.
        previous = unit.get();
        if (!abbreviation_table_is_readable(abbreviations, unit->getAbbreviationsOffset())) {
            refused.reason = unsupported_form_message;
            screening.refused.push_back(refused);
            continue;
        }
        const unit_layout_t layout{bytes_of(unit->getInfoSection().Data),
                                   refused.entries_offset,
                                   refused.next_offset,
                                   unit->getAbbreviationsOffset(),
                                   unit->getVersion(),
                                   unit->getAddressByteSize(),
                                   refused.offset_size};
        if (!unit_entries_stay_in_section(layout, abbreviations, known_tables)) {
            refused.reason = entries_past_section_message;
            screening.refused.push_back(refused);
            continue;
        }
        // Reading a unit that turns out to have no unit entry can record an error. It is cleared
        // if this unit caused it, as the unit is refused instead, but an error from before stays.
        const bool had_error = diagnostics.has_error();
        const std::optional<std::uint64_t> nesting = nesting_of(*unit, depth);
        if (!nesting) {
            if (!had_error) {
                diagnostics.clear_error();
            }
            refused.reason = no_unit_entry_message;
            screening.refused.push_back(refused);
            continue;
        }
        screening.deepest_nesting = std::max(screening.deepest_nesting, *nesting);
    }
    return screening;
}

// Copies each section that holds a refused unit, rewrites those units in place and opens a new
// context over the copies. Section lengths and unit offsets stay the same. The refused units must
// come in section order, as screen_units lists them, because a header-only unit may build on one
// handled before it. The old context and the diagnostics must outlive the result. Throws
// exception_t with the unit's reason when a unit cannot be rewritten.
std::unique_ptr<llvm::DWARFContext> make_context_without_units(llvm::DWARFContext& context,
                                                               const std::vector<refused_unit_t>& refused,
                                                               dwarf_diagnostics_t& diagnostics,
                                                               const std::string& package_name)
{
    const llvm::DWARFObject& object = context.getDWARFObj();
    const bool little_endian = object.isLittleEndian();
    std::string abbreviations = object.getAbbrevSection().str();
    const std::uint64_t empty_unit_table = abbreviations.size();
    abbreviations.append(std::begin(empty_unit_abbreviations), std::end(empty_unit_abbreviations));

    std::vector<std::unique_ptr<patched_section_t>> sections;
    for (const refused_unit_t& unit : refused) {
        // Units of one section share one copy, so their patches add up.
        auto found = std::find_if(sections.begin(), sections.end(),
                                  [&](const auto& patched) { return patched->original == unit.section; });
        if (found == sections.end()) {
            auto patched = std::make_unique<patched_section_t>();
            patched->original = unit.section;
            patched->bytes = unit.section->Data.str();
            patched->section.Address = unit.section->Address;
            sections.push_back(std::move(patched));
            found = std::prev(sections.end());
        }
        patched_section_t& patched = **found;
        std::string& bytes = patched.bytes;
        // The fills and stores below index the copy directly, so a unit that ends past the
        // section, or whose header is longer than the unit, stops the rewrite here.
        if (unit.next_offset > bytes.size() || unit.entries_offset > unit.next_offset) {
            throw exception_t(unit.reason, diagnostics.image_path());
        }
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(unit.entries_offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(unit.next_offset), '\0');
        // Header and entries both count as rewritten, so no relocation lands in either.
        patched.rewritten.emplace_back(unit.offset, unit.next_offset);
        if (unit.entries_offset < unit.next_offset) {
            // Room for an entry: the unit becomes one entry of the appended
            // table, without attributes or children.
            if (unit.offset_size == 4 && empty_unit_table > std::numeric_limits<std::uint32_t>::max()) {
                // A 4-byte field cannot hold the appended table's offset once that passes 32 bits.
                throw exception_t(unit.reason, diagnostics.image_path());
            }
            store(bytes, unit.abbreviation_field, unit.offset_size, empty_unit_table, little_endian);
            // The entry takes this one byte, having no attributes; the zeros after it are padding.
            bytes[unit.entries_offset] = empty_unit_code;
            continue;
        }
        // A unit of a header alone: its bytes join the unit before it, whose
        // entries end before them (zeros read as the ends of entry lists).
        if (!unit.previous_offset) {
            throw exception_t(unit.reason, diagnostics.image_path());
        }
        // In 64-bit DWARF the length comes after the 4-byte mark, so it lies 4 bytes into the
        // unit.
        auto [length_at, is_64] = std::pair{*unit.previous_offset + (unit.previous_is_64 ? 4 : 0), unit.previous_is_64};
        // The unit before may itself have been joined; then its header is zeroed and the length
        // that covers it lies further back.
        if (const auto joined = patched.joined.find(*unit.previous_offset); joined != patched.joined.end()) {
            std::tie(length_at, is_64) = joined->second;
        }
        const std::uint64_t length_size = is_64 ? 8 : 4;
        // The whole unit is added, its own length field included, as those bytes now lie after the
        // other unit's length. With a length of 0x30 and two 11-byte headers behind it, the first
        // makes 0x3b and the second 0x46.
        const std::uint64_t length =
            load(bytes, length_at, length_size, little_endian) + (unit.next_offset - unit.offset);
        // In 32-bit DWARF, lengths from 0xfffffff0 up are reserved, 0xffffffff being the 64-bit
        // mark.
        if (!is_64 && length >= 0xfffffff0) {
            throw exception_t(unit.reason, diagnostics.image_path());
        }
        // The header is zeroed as well, since it is now read as part of the other unit's entries.
        std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(unit.offset),
                  bytes.begin() + static_cast<std::ptrdiff_t>(unit.next_offset), '\0');
        store(bytes, length_at, length_size, length, little_endian);
        // Lets a header-only unit right after this one find the same length field.
        patched.joined.emplace(unit.offset, std::pair{length_at, is_64});
    }
    for (auto& patched : sections) {
        // Set once the bytes are final; the strings stay put when the vector is moved, as it holds
        // pointers.
        patched->section.Data = patched->bytes;
    }
    return std::make_unique<llvm::DWARFContext>(
        std::make_unique<screened_dwarf_object_t>(object, std::move(abbreviations), std::move(sections)), package_name,
        diagnostics.error_handler(), diagnostics.warning_handler(), false);
}

} // namespace vantor::elfdwarf::detail
