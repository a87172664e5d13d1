// What LLVM may read of a file's DWARF, decided before it reads any entry:
// unit chains that end, units whose entries and line tables it can read,
// and nothing that would make it open a file the image names. What it must
// not read is edited out of a view of the file's sections.

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <tuple>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFAbbreviationDeclaration.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugAbbrev.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugInfoEntry.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFFormValue.h>
#include <llvm/DebugInfo/DWARF/DWARFDataExtractor.h>
#include <llvm/DebugInfo/DWARF/DWARFObject.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>
#include <llvm/Object/ObjectFile.h>

#include "core/types/input_hash.hpp"
#include "elfdwarf/detail/dwarf_forms.hpp"
#include "dwarf_screen.hpp"
#include "elfdwarf/detail/extraction_costs.hpp"

namespace vantor::elfdwarf::detail {
namespace {

constexpr const char* no_unit_entry_message = "No unit DIE";
constexpr const char* entries_past_section_message = "DWARF unit entries run past their section";
constexpr const char* unit_chain_message = "DWARF unit lengths lead back or past their section";
constexpr const char* line_header_message = "unreadable DWARF line table header";
constexpr const char* line_address_size_message = "unsupported address size in a DWARF line table";
constexpr const char* line_program_message = "DWARF line program opcodes run back or past their program";
constexpr const char* line_warnings_message = "DWARF line program of more malformed opcodes than warnings kept";
constexpr const char* split_unit_ids_message = "DWARF unit entry gives another split unit id than its unit header";

// The abbreviation table that units left out use: code 1, a compile unit
// without children or attributes; then the table's end.
constexpr char empty_unit_abbreviations[] = {0x01, 0x11, 0x00, 0x00, 0x00, 0x00};
constexpr char empty_unit_code = 0x01;

// A unit entry's attribute is hidden by giving it a number that no reader
// asks for; its value stays where it is, and is skipped by its form.
constexpr std::uint64_t hidden_attribute = llvm::dwarf::DW_AT_hi_user;

byte_span_t bytes_of(llvm::StringRef data)
{
    return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

std::uint64_t length_field_size(const llvm::DWARFUnit& unit)
{
    return unit.getFormat() == llvm::dwarf::DWARF64 ? 12 : 4;
}

// Where the entry walker finds the unit's entries, from the header LLVM
// read, and how it sizes their values; `little_endian` is the object's
// byte order.
unit_layout_t unit_layout_of(const llvm::DWARFUnit& unit, bool little_endian)
{
    return {bytes_of(unit.getInfoSection().Data),
            unit.getOffset() + unit.getHeaderSize(),
            unit.getNextUnitOffset(),
            unit.getAbbreviationsOffset(),
            unit.getVersion(),
            unit.getAddressByteSize(),
            unit.getFormat() == llvm::dwarf::DWARF64 ? 8u : 4u,
            little_endian};
}

// A unit whose header gives its split unit's id (a DWARF 5 skeleton or
// split unit) and whose unit entry gives another in DW_AT_GNU_dwo_id: LLVM
// takes both as the one id and stops on the mismatch as it reads the unit
// entry. Read here from a copy of the entry, which LLVM keeps nowhere; the
// walk has found the entry inside its section.
bool gives_two_split_unit_ids(const llvm::DWARFUnit& unit)
{
    const std::uint8_t type = unit.getUnitType();
    if (unit.getVersion() < 5 || (type != llvm::dwarf::DW_UT_skeleton && type != llvm::dwarf::DW_UT_split_compile)) {
        return false;
    }
    // The id follows the version, unit type, address size and abbreviation
    // offset.
    std::uint64_t id_at =
        unit.getOffset() + length_field_size(unit) + 4 + (unit.getFormat() == llvm::dwarf::DWARF64 ? 8 : 4);
    const std::uint64_t header_id = unit.getDebugInfoExtractor().getU64(&id_at);
    llvm::DWARFDebugInfoEntry entry;
    std::uint64_t offset = unit.getOffset() + unit.getHeaderSize();
    if (!entry.extractFast(unit, &offset, unit.getDebugInfoExtractor(), unit.getNextUnitOffset(),
                           std::numeric_limits<std::uint32_t>::max())) {
        return false;
    }
    const llvm::DWARFDie die(const_cast<llvm::DWARFUnit*>(&unit), &entry);
    const std::optional<std::uint64_t> entry_id = llvm::dwarf::toUnsigned(die.find(llvm::dwarf::DW_AT_GNU_dwo_id));
    return entry_id && *entry_id != header_id;
}

void store(std::string& bytes, std::uint64_t at, std::uint64_t size, std::uint64_t value, bool little_endian)
{
    for (std::uint64_t i = 0; i < size; ++i) {
        const std::uint64_t shift = 8 * (little_endian ? i : size - 1 - i);
        bytes[at + i] = static_cast<char>(shift < 64 ? (value >> shift) & 0xff : 0);
    }
}

void append_uleb(std::string& out, std::uint64_t value)
{
    do {
        const auto byte = static_cast<std::uint8_t>(value & 0x7f);
        value >>= 7;
        out.push_back(static_cast<char>(value != 0 ? byte | 0x80 : byte));
    } while (value != 0);
}

void append_sleb(std::string& out, std::int64_t value)
{
    for (;;) {
        const auto byte = static_cast<std::uint8_t>(value & 0x7f);
        value >>= 7; // arithmetic: the sign is kept
        const bool done = (value == 0 && (byte & 0x40) == 0) || (value == -1 && (byte & 0x40) != 0);
        out.push_back(static_cast<char>(done ? byte : byte | 0x80));
        if (done) {
            return;
        }
    }
}

// Where LLVM's walk over a unit section must stop: at the first unit whose
// next offset, computed modulo 2^64 as LLVM computes it, is not after its
// start and inside the section. DWARFUnitVector::addUnitsImpl follows a
// unit that leads back to itself or to an earlier one for ever. The lengths
// are read by LLVM's own extractor over the object, not by the entry
// walker's reader: DWARFDataExtractor::getInitialLength reads a length
// relocated, so a relocation placed on a length field moves LLVM's chain,
// and only the relocating read sees where.
std::optional<std::uint64_t> chain_cut(const llvm::DWARFObject& object, const llvm::DWARFSection& section)
{
    const llvm::DWARFDataExtractor data(object, section, object.isLittleEndian(), 0);
    std::uint64_t offset = 0;
    while (data.isValidOffset(offset)) {
        const std::uint64_t start = offset;
        llvm::Error error = llvm::Error::success();
        const auto [length, format] = data.getInitialLength(&offset, &error);
        if (error) {
            llvm::consumeError(std::move(error));
            return std::nullopt; // LLVM's walk stops at this header itself
        }
        const std::uint64_t next = start + (format == llvm::dwarf::DWARF64 ? 12 : 4) + length;
        if (next <= start || next > data.size()) {
            return start;
        }
        offset = next;
    }
    return std::nullopt;
}

// One unit section as LLVM sees it: cut after its last sound unit, and
// rewritten where units are left out or their entries edited. Relocations
// that fall inside a rewritten range are dropped, so that the rewritten
// bytes are read as they stand.
struct edited_section_t {
    const llvm::DWARFSection* original = nullptr;
    std::uint64_t kept = 0;
    std::string bytes; // a rewritten copy of the kept bytes; empty while nothing is rewritten
    llvm::DWARFSection section;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> without_relocations; // [start, end)
    // Units hidden in the unit before them, by offset: where the length
    // field lies that now covers them, and whether it is 64-bit.
    input_map_t<std::uint64_t, std::pair<std::uint64_t, bool>> joined;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> hidden; // their bytes, [start, end), in unit order

    std::string& writable()
    {
        if (bytes.empty()) {
            bytes = original->Data.substr(0, kept).str();
        }
        return bytes;
    }

    [[nodiscard]] bool drops_relocation_at(std::uint64_t position) const
    {
        return std::any_of(without_relocations.begin(), without_relocations.end(), [position](const auto& range) {
            return position >= range.first && position < range.second;
        });
    }
};

// The object of a context, seen through the edits of its unit sections and
// with tables appended to its abbreviations; everything else is the inner
// object's.
class screened_dwarf_object_t final : public llvm::DWARFObject {
public:
    screened_dwarf_object_t(const llvm::DWARFObject& inner, std::optional<std::string> abbreviations,
                            std::vector<std::unique_ptr<edited_section_t>> sections,
                            std::optional<std::string> aranges)
        : inner_(inner), abbreviations_(std::move(abbreviations)), sections_(std::move(sections)),
          aranges_(std::move(aranges))
    {
        for (auto& edited : sections_) {
            edited->section.Address = edited->original->Address;
            edited->section.Data =
                edited->bytes.empty() ? edited->original->Data.substr(0, edited->kept) : llvm::StringRef(edited->bytes);
        }
    }

    // The section of the inner object that `section` shows.
    [[nodiscard]] const llvm::DWARFSection& original_of(const llvm::DWARFSection& section) const
    {
        for (const auto& edited : sections_) {
            if (&edited->section == &section) {
                return *edited->original;
            }
        }
        return section;
    }

    llvm::StringRef getFileName() const override { return inner_.getFileName(); }
    const llvm::object::ObjectFile* getFile() const override { return inner_.getFile(); }
    llvm::ArrayRef<llvm::SectionName> getSectionNames() const override { return inner_.getSectionNames(); }
    bool isLittleEndian() const override { return inner_.isLittleEndian(); }
    uint8_t getAddressSize() const override { return inner_.getAddressSize(); }
    void forEachInfoSections(llvm::function_ref<void(const llvm::DWARFSection&)> visit) const override
    {
        inner_.forEachInfoSections([&](const llvm::DWARFSection& section) { visit(shown(section)); });
    }
    void forEachTypesSections(llvm::function_ref<void(const llvm::DWARFSection&)> visit) const override
    {
        inner_.forEachTypesSections([&](const llvm::DWARFSection& section) { visit(shown(section)); });
    }
    llvm::StringRef getAbbrevSection() const override
    {
        return abbreviations_ ? llvm::StringRef(*abbreviations_) : inner_.getAbbrevSection();
    }
    const llvm::DWARFSection& getLocSection() const override { return inner_.getLocSection(); }
    const llvm::DWARFSection& getLoclistsSection() const override { return inner_.getLoclistsSection(); }
    llvm::StringRef getArangesSection() const override
    {
        return aranges_ ? llvm::StringRef(*aranges_) : inner_.getArangesSection();
    }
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
        inner_.forEachInfoDWOSections([&](const llvm::DWARFSection& section) { visit(shown(section)); });
    }
    void forEachTypesDWOSections(llvm::function_ref<void(const llvm::DWARFSection&)> visit) const override
    {
        inner_.forEachTypesDWOSections([&](const llvm::DWARFSection& section) { visit(shown(section)); });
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
        for (const auto& edited : sections_) {
            if (&section == &edited->section) {
                if (edited->drops_relocation_at(position)) {
                    return std::nullopt;
                }
                return inner_.find(*edited->original, position);
            }
        }
        return inner_.find(section, position);
    }

private:
    const llvm::DWARFSection& shown(const llvm::DWARFSection& section) const
    {
        for (const auto& edited : sections_) {
            if (edited->original == &section) {
                return edited->section;
            }
        }
        return section;
    }

    const llvm::DWARFObject& inner_;
    std::optional<std::string> abbreviations_;
    std::vector<std::unique_ptr<edited_section_t>> sections_;
    std::optional<std::string> aranges_;
};

// .debug_aranges as LLVM's address map reads it, its sets that name a unit
// hidden in the unit before it naming none: LLVM finds the unit of an
// address through the set's unit offset, which now lies inside the unit
// before. The sets are walked as DWARFDebugAranges::extract walks them (it
// reads the section unrelocated, and stops at the first set it cannot
// read, so a set rewritten past that point is never read); the offset is
// rewritten in place to all ones, past any unit of a section below 4 GiB.
// None when no set is rewritten.
std::optional<std::string> aranges_without_hidden_units(const llvm::DWARFObject& object,
                                                        const edited_section_t& info)
{
    if (info.hidden.empty() || info.kept > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    const llvm::StringRef section = object.getArangesSection();
    std::optional<std::string> edited;
    dwarf_reader_t reader(bytes_of(section), 0, object.isLittleEndian());
    while (!reader.at_end()) {
        const std::uint64_t start = reader.position();
        std::optional<std::uint64_t> length = reader.fixed(4);
        const bool is_64 = length == 0xffffffff;
        if (is_64) {
            length = reader.fixed(8);
        } else if (length && *length >= 0xfffffff0) {
            break; // a reserved length: LLVM reads no further
        }
        const std::uint64_t offset_size = is_64 ? 8 : 4;
        if (!length || !reader.fixed(2)) {
            break;
        }
        const std::uint64_t unit_at = reader.position();
        const std::optional<std::uint64_t> unit = reader.fixed(offset_size);
        if (!unit) {
            break;
        }
        // The hidden units lie in unit order, apart: one search per set.
        const auto after = std::upper_bound(info.hidden.begin(), info.hidden.end(), *unit,
                                            [](std::uint64_t at, const auto& range) { return at < range.first; });
        const bool names_hidden = after != info.hidden.begin() && *unit < std::prev(after)->second;
        if (names_hidden) {
            if (!edited) {
                edited = section.str();
            }
            store(*edited, unit_at, offset_size, ~std::uint64_t{0}, object.isLittleEndian());
        }
        // The set's header was read whole, so its length field lies inside.
        const std::uint64_t length_size = is_64 ? 12 : 4;
        if (*length > section.size() - start - length_size) {
            break; // LLVM refuses a set past the section, and reads no further
        }
        reader = dwarf_reader_t(bytes_of(section), start + length_size + *length, object.isLittleEndian());
    }
    return edited;
}

// The edits of one file's DWARF, gathered before a view is made of them.
class dwarf_edits_t {
public:
    explicit dwarf_edits_t(const llvm::DWARFObject& object) : object_(object) {}

    [[nodiscard]] bool empty() const noexcept { return sections_.empty() && !abbreviations_; }

    // Units from `kept` on are not shown.
    void cut(const llvm::DWARFSection& original, std::uint64_t kept) { section(original).kept = kept; }

    // The unit is hidden whole: its bytes, zeroed, join the unit before it
    // in its section (at `previous_offset`), whose entries end before them
    // (zeros read as the ends of entry lists), so that LLVM lists no unit
    // there and every later unit and entry keeps its offset. Where no unit
    // comes before it, or the one before cannot take it in (its 32-bit
    // length would pass the reserved values), the unit reads instead as a
    // unit entry without attributes or children; a unit of a header alone
    // has no room for one. False when it cannot be hidden either way.
    bool leave_out(const llvm::DWARFSection& original, const llvm::DWARFUnit& unit,
                   std::optional<std::uint64_t> previous_offset, bool previous_is_64);

    // The unit's names of a split object are hidden: its table is copied
    // once, with those names hidden in every declaration (they mean nothing
    // outside a unit entry).
    bool hide_split_names(const llvm::DWARFSection& original, const llvm::DWARFUnit& unit);

    // The unit shows its unit entry alone, without children or code ranges
    // (nor names of a split object).
    bool hide_entries(const llvm::DWARFSection& original, const llvm::DWARFUnit& unit,
                      const llvm::DWARFAbbreviationDeclaration& declaration);

    // The unit entry's line table offset reads as one past any line table;
    // false when its form cannot hold such an offset.
    bool hide_line_table(const llvm::DWARFSection& original, llvm::DWARFUnit& unit, const llvm::DWARFDie& entry);

    std::unique_ptr<llvm::DWARFContext> make_context(dwarf_diagnostics_t& diagnostics) const;

private:
    edited_section_t& section(const llvm::DWARFSection& original)
    {
        for (auto& edited : sections_) {
            if (edited->original == &original) {
                return *edited;
            }
        }
        auto added = std::make_unique<edited_section_t>();
        added->original = &original;
        added->kept = original.Data.size();
        sections_.push_back(std::move(added));
        return *sections_.back();
    }

    std::string& abbreviations()
    {
        if (!abbreviations_) {
            abbreviations_ = object_.getAbbrevSection().str();
        }
        return *abbreviations_;
    }

    // The unit from `offset` to `next_offset`, zeroed, joins the unit at
    // `previous_offset`; false when that unit's length cannot grow so.
    bool join_previous(edited_section_t& edited, std::uint64_t offset, std::uint64_t next_offset,
                       std::uint64_t previous_offset, bool previous_is_64);

    // Points the unit's header at the table at `table`.
    bool point_at_table(edited_section_t& edited, const llvm::DWARFUnit& unit, std::uint64_t table);

    const llvm::DWARFObject& object_;
    std::vector<std::unique_ptr<edited_section_t>> sections_;
    std::optional<std::string> abbreviations_;
    std::optional<std::uint64_t> empty_unit_table_;
    // Copies of tables without split names, by the table's offset; copies
    // of unit entries alone, by the table and the entry's code.
    input_map_t<std::uint64_t, std::uint64_t> tables_without_split_names_;
    std::map<std::pair<std::uint64_t, std::uint32_t>, std::uint64_t> entries_alone_;
};

bool is_split_name(llvm::dwarf::Attribute attribute)
{
    return attribute == llvm::dwarf::DW_AT_dwo_name || attribute == llvm::dwarf::DW_AT_GNU_dwo_name;
}

bool is_code_range(llvm::dwarf::Attribute attribute)
{
    return attribute == llvm::dwarf::DW_AT_low_pc || attribute == llvm::dwarf::DW_AT_high_pc ||
           attribute == llvm::dwarf::DW_AT_ranges;
}

// A ULEB128 number in exactly `size` bytes (at least as many as it needs):
// padded with continuation bytes of no value.
void append_padded_uleb(std::string& out, std::uint64_t value, std::uint64_t size)
{
    for (std::uint64_t i = 0; i + 1 < size; ++i) {
        out.push_back(static_cast<char>((value & 0x7f) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value & 0x7f));
}

std::uint64_t uleb_size(std::uint64_t value)
{
    std::uint64_t size = 1;
    while ((value >>= 7) != 0) {
        ++size;
    }
    return size;
}

// Appends a declaration as LLVM keeps it (codes at 32 bits, the rest at 16),
// with the attributes `hide` names renumbered. Its code takes the bytes the
// original's took: LLVM finds an entry's values one code size after the
// entry's start, by the declaration's code size, and the screen checked
// that the entries' codes take that size.
template <class hide_t>
void append_declaration(std::string& table, const llvm::DWARFAbbreviationDeclaration& declaration, bool has_children,
                        const hide_t& hide)
{
    append_padded_uleb(table, declaration.getCode(),
                       std::max<std::uint64_t>(declaration.getCodeByteSize(), uleb_size(declaration.getCode())));
    append_uleb(table, declaration.getTag());
    table.push_back(static_cast<char>(has_children ? llvm::dwarf::DW_CHILDREN_yes : llvm::dwarf::DW_CHILDREN_no));
    for (const auto& attribute : declaration.attributes()) {
        append_uleb(table, hide(attribute.Attr) ? hidden_attribute : std::uint64_t{attribute.Attr});
        append_uleb(table, attribute.Form);
        if (attribute.isImplicitConst()) {
            append_sleb(table, attribute.getImplicitConstValue());
        }
    }
    table.append(2, '\0');
}

bool dwarf_edits_t::point_at_table(edited_section_t& edited, const llvm::DWARFUnit& unit, std::uint64_t table)
{
    const std::uint64_t offset_size = unit.getFormat() == llvm::dwarf::DWARF64 ? 8 : 4;
    if (offset_size == 4 && table > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    const std::uint64_t field = unit.getOffset() + length_field_size(unit) + 2 + (unit.getVersion() >= 5 ? 2 : 0);
    store(edited.writable(), field, offset_size, table, object_.isLittleEndian());
    edited.without_relocations.emplace_back(field, field + offset_size);
    return true;
}

bool dwarf_edits_t::leave_out(const llvm::DWARFSection& original, const llvm::DWARFUnit& unit,
                              std::optional<std::uint64_t> previous_offset, bool previous_is_64)
{
    edited_section_t& edited = section(original);
    const std::uint64_t offset = unit.getOffset();
    const std::uint64_t next_offset = unit.getNextUnitOffset();
    const std::uint64_t entries_offset = offset + unit.getHeaderSize();
    if (next_offset > edited.kept || entries_offset > next_offset) {
        return false;
    }
    if (previous_offset && join_previous(edited, offset, next_offset, *previous_offset, previous_is_64)) {
        return true;
    }
    if (entries_offset == next_offset) {
        return false; // a header alone, and nothing before it to join
    }
    // The first unit of its section, or one the unit before cannot take in:
    // it stays a unit, of one entry of the appended table without
    // attributes or children. Its header keeps its relocations but for the
    // table's offset: LLVM reads the length and a type unit's type offset
    // relocated, and must find the unit where the screen found it.
    std::string& bytes = edited.writable();
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(entries_offset),
              bytes.begin() + static_cast<std::ptrdiff_t>(next_offset), '\0');
    edited.without_relocations.emplace_back(entries_offset, next_offset);
    if (!empty_unit_table_) {
        empty_unit_table_ = abbreviations().size();
        abbreviations().append(std::begin(empty_unit_abbreviations), std::end(empty_unit_abbreviations));
    }
    if (!point_at_table(edited, unit, *empty_unit_table_)) {
        return false;
    }
    bytes[entries_offset] = empty_unit_code;
    return true;
}

bool dwarf_edits_t::join_previous(edited_section_t& edited, std::uint64_t offset, std::uint64_t next_offset,
                                  std::uint64_t previous_offset, bool previous_is_64)
{
    // The length that covers the unit before: its own, or the one it was
    // joined to.
    auto [length_at, is_64] = std::pair{previous_offset + (previous_is_64 ? 4 : 0), previous_is_64};
    if (const auto joined = edited.joined.find(previous_offset); joined != edited.joined.end()) {
        std::tie(length_at, is_64) = joined->second;
    }
    // The unit before now ends where this one ended. Its length is not
    // read back: LLVM read it relocated, and the view drops the relocation.
    const std::uint64_t length_size = is_64 ? 8 : 4;
    const std::uint64_t length = next_offset - (length_at + length_size);
    if (!is_64 && length >= 0xfffffff0) {
        return false; // a 32-bit length would read as a reserved value
    }
    std::string& bytes = edited.writable();
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
              bytes.begin() + static_cast<std::ptrdiff_t>(next_offset), '\0');
    edited.without_relocations.emplace_back(offset, next_offset);
    store(bytes, length_at, length_size, length, object_.isLittleEndian());
    edited.without_relocations.emplace_back(length_at, length_at + length_size);
    edited.joined.emplace(offset, std::pair{length_at, is_64});
    edited.hidden.emplace_back(offset, next_offset);
    return true;
}

bool dwarf_edits_t::hide_split_names(const llvm::DWARFSection& original, const llvm::DWARFUnit& unit)
{
    const llvm::DWARFAbbreviationDeclarationSet* declarations = unit.getAbbreviations();
    if (declarations == nullptr) {
        return false;
    }
    auto [copy, added] = tables_without_split_names_.try_emplace(unit.getAbbreviationsOffset(), 0);
    if (added) {
        std::string& table = abbreviations();
        copy->second = table.size();
        for (const llvm::DWARFAbbreviationDeclaration& declaration : *declarations) {
            append_declaration(table, declaration, declaration.hasChildren(), is_split_name);
        }
        table.push_back('\0');
    }
    return point_at_table(section(original), unit, copy->second);
}

bool dwarf_edits_t::hide_entries(const llvm::DWARFSection& original, const llvm::DWARFUnit& unit,
                                 const llvm::DWARFAbbreviationDeclaration& declaration)
{
    auto [copy, added] = entries_alone_.try_emplace({unit.getAbbreviationsOffset(), declaration.getCode()}, 0);
    if (added) {
        // A table of one declaration, coded as the unit entry is coded:
        // without children, nothing else of the unit is read by it.
        std::string& table = abbreviations();
        copy->second = table.size();
        append_declaration(table, declaration, false,
                           [](llvm::dwarf::Attribute attribute) { return is_split_name(attribute) || is_code_range(attribute); });
        table.push_back('\0');
    }
    return point_at_table(section(original), unit, copy->second);
}

bool dwarf_edits_t::hide_line_table(const llvm::DWARFSection& original, llvm::DWARFUnit& unit,
                                    const llvm::DWARFDie& entry)
{
    const llvm::DWARFAbbreviationDeclaration& declaration = *entry.getAbbreviationDeclarationPtr();
    const std::optional<std::uint32_t> index = declaration.findAttributeIndex(llvm::dwarf::DW_AT_stmt_list);
    if (!index) {
        return false;
    }
    const std::uint64_t offset_size = unit.getFormat() == llvm::dwarf::DWARF64 ? 8 : 4;
    std::uint64_t size = 0;
    switch (declaration.getFormByIndex(*index)) {
    case llvm::dwarf::DW_FORM_sec_offset:
    case llvm::dwarf::DW_FORM_strp:
    case llvm::dwarf::DW_FORM_line_strp:
        size = offset_size;
        break;
    case llvm::dwarf::DW_FORM_data4:
        size = 4;
        break;
    case llvm::dwarf::DW_FORM_data8:
        size = 8;
        break;
    default:
        return false; // an index into a list: no offset can be written in its place
    }
    if (size == 4 && unit.getLineSection().Data.size() > std::numeric_limits<std::uint32_t>::max()) {
        return false;
    }
    // LLVM finds no table at an offset past its section, and says nothing.
    const std::uint64_t at = declaration.getAttributeOffsetFromIndex(*index, entry.getOffset(), unit);
    edited_section_t& edited = section(original);
    store(edited.writable(), at, size, ~std::uint64_t{0}, object_.isLittleEndian());
    edited.without_relocations.emplace_back(at, at + size);
    return true;
}

std::unique_ptr<llvm::DWARFContext> dwarf_edits_t::make_context(dwarf_diagnostics_t& diagnostics) const
{
    // The view owns copies: a first view made for the screen's own reading
    // may be dropped while the edits go on.
    std::vector<std::unique_ptr<edited_section_t>> sections;
    for (const auto& edited : sections_) {
        sections.push_back(std::make_unique<edited_section_t>(*edited));
    }
    // LLVM's address map names units by their offsets in .debug_info; with
    // several such sections they would be ambiguous anyway.
    std::vector<const llvm::DWARFSection*> info_sections;
    object_.forEachInfoSections([&](const llvm::DWARFSection& section) { info_sections.push_back(&section); });
    std::optional<std::string> aranges;
    for (const auto& edited : sections_) {
        if (info_sections.size() == 1 && edited->original == info_sections.front()) {
            aranges = aranges_without_hidden_units(object_, *edited);
        }
    }
    // No split-DWARF package is named: the view never reaches one anyway, as
    // the units' names of split objects are hidden.
    return std::make_unique<llvm::DWARFContext>(
        std::make_unique<screened_dwarf_object_t>(object_, abbreviations_, std::move(sections), std::move(aranges)),
        std::string(), diagnostics.error_handler(), diagnostics.warning_handler(), false);
}

// The unit sections whose units LLVM walks in a chain.
template <class visit_t>
void for_each_unit_section(const llvm::DWARFObject& object, const visit_t& visit)
{
    object.forEachInfoSections(visit);
    object.forEachTypesSections(visit);
    object.forEachInfoDWOSections(visit);
    object.forEachTypesDWOSections(visit);
}

const char* line_refusal_message(line_table_refusal_t refusal)
{
    switch (refusal) {
    case line_table_refusal_t::none:
        break;
    case line_table_refusal_t::header:
        return line_header_message;
    case line_table_refusal_t::form:
        return unsupported_form_message;
    case line_table_refusal_t::address_size:
        return line_address_size_message;
    case line_table_refusal_t::program:
        return line_program_message;
    case line_table_refusal_t::warnings:
        return line_warnings_message;
    }
    return nullptr;
}

// The view the edits made, walked again as LLVM will walk it: its unit
// chains end, every unit's entries are readable, and the line table its
// unit entry names is one the screen passed. Anything else fails the image
// rather than reaching LLVM.
template <class screen_line_table_t>
void screen_edited_view(llvm::DWARFContext& view, dwarf_diagnostics_t& diagnostics,
                        const screen_line_table_t& screen_line_table_in)
{
    const llvm::DWARFObject& object = view.getDWARFObj();
    for_each_unit_section(object, [&](const llvm::DWARFSection& section) {
        if (chain_cut(object, section)) {
            throw exception_t(unit_chain_message, diagnostics.image_path());
        }
    });
    const byte_span_t abbreviations = bytes_of(object.getAbbrevSection());
    abbreviation_tables_t tables;
    for (const auto& unit : view.normal_units()) {
        const unit_entries_t entries =
            walk_unit_entries(unit_layout_of(*unit, object.isLittleEndian()), abbreviations, tables);
        if (!entries.readable_forms || !entries.stay_in_section || !entries.has_unit_entry) {
            throw exception_t(entries_past_section_message, diagnostics.image_path());
        }
        if (const char* reason = screen_line_table_in(view, *unit, unit->getUnitDIE(true))) {
            throw exception_t(reason, diagnostics.image_path());
        }
    }
}

} // namespace

screened_dwarf_t screen_dwarf(llvm::DWARFContext& file_context, dwarf_diagnostics_t& diagnostics,
                              std::uint64_t input_bytes)
{
    const llvm::DWARFObject& object = file_context.getDWARFObj();
    screened_dwarf_t screened;
    dwarf_edits_t edits(object);

    // Chains first: LLVM walks every unit section whole when it first
    // lists the units.
    for_each_unit_section(object, [&](const llvm::DWARFSection& section) {
        if (const std::optional<std::uint64_t> kept = chain_cut(object, section)) {
            edits.cut(section, *kept);
            screened.refusals.push_back(unit_chain_message);
        }
    });
    std::unique_ptr<llvm::DWARFContext> chained;
    if (!edits.empty()) {
        chained = edits.make_context(diagnostics);
    }
    llvm::DWARFContext& context = chained ? *chained : file_context;
    const auto original_of = [&](const llvm::DWARFSection& section) -> const llvm::DWARFSection& {
        return chained ? static_cast<const screened_dwarf_object_t&>(chained->getDWARFObj()).original_of(section)
                       : section;
    };

    const byte_span_t abbreviations = bytes_of(object.getAbbrevSection());
    abbreviation_tables_t known_tables;
    // One budget for the image's units, in section order: LLVM's work on
    // their entries as the walks predict it.
    std::uint64_t work_left = input_bytes > ~std::uint64_t{0} / dwarf_work_per_input_byte
                                  ? ~std::uint64_t{0}
                                  : input_bytes * dwarf_work_per_input_byte;
    extraction_costs().screen_budget += work_left;
    const char* over_budget = nullptr; // the refusal of every unit from the first over the budget on
    const range_claims_counter_t count_range_claims = make_range_claims_counter();
    unit_claims_t claims; // of the unit walked last, kept for the range count
    std::uint64_t unit_entry_claims_left = range_entry_budget(input_bytes);
    std::map<std::pair<std::uint64_t, std::uint8_t>, line_table_refusal_t> known_line_tables;
    bool units_edited = false;
    // The refusal of the unit's line table, screened once per table and
    // address size (the header's must be the unit's).
    const auto screen_line_table_in = [&](llvm::DWARFContext& in, llvm::DWARFUnit& unit,
                                          const llvm::DWARFDie& entry) -> const char* {
        const auto line_table = llvm::dwarf::toSectionOffset(entry.find(llvm::dwarf::DW_AT_stmt_list));
        if (!line_table) {
            return nullptr;
        }
        const std::uint64_t offset = *line_table + unit.getLineTableOffset();
        const llvm::DWARFSection& lines = unit.getLineSection();
        if (offset >= lines.Data.size()) {
            return nullptr; // LLVM parses nothing there
        }
        const std::uint8_t address_size = unit.getAddressByteSize();
        auto [known, added] = known_line_tables.try_emplace({offset, address_size});
        if (added) {
            const llvm::DWARFDataExtractor data(in.getDWARFObj(), lines, in.isLittleEndian(), address_size);
            known->second = screen_relocated_line_table(data, offset, address_size);
        }
        return line_refusal_message(known->second);
    };
    const auto screen_line_table_of = [&](llvm::DWARFUnit& unit, const llvm::DWARFDie& entry) {
        return screen_line_table_in(context, unit, entry);
    };
    const llvm::DWARFUnit* previous = nullptr;
    for (const auto& unit : context.normal_units()) {
        const llvm::DWARFSection& section = original_of(unit->getInfoSection());
        const bool same_section = previous != nullptr && &original_of(previous->getInfoSection()) == &section;
        const std::optional<std::uint64_t> previous_offset =
            same_section ? std::optional(previous->getOffset()) : std::nullopt;
        const bool previous_is_64 = same_section && previous->getFormat() == llvm::dwarf::DWARF64;
        previous = unit.get();
        const auto leave_out = [&](const char* reason) {
            if (!edits.leave_out(section, *unit, previous_offset, previous_is_64)) {
                throw exception_t(reason, diagnostics.image_path());
            }
            screened.refusals.push_back(reason);
            units_edited = true;
            // LLVM may still read a unit entry without attributes there.
            ++screened.attribute_visits;
        };

        const unit_entries_t entries = walk_unit_entries(
            unit_layout_of(*unit, object.isLittleEndian()), abbreviations, known_tables,
            over_budget != nullptr ? 0 : work_left, is_type_unit(*unit) ? nullptr : &claims);
        if (!entries.readable_forms) {
            leave_out(unsupported_form_message);
            continue;
        }
        if (!entries.stay_in_section) {
            leave_out(entries_past_section_message);
            continue;
        }
        if (!entries.has_unit_entry) {
            leave_out(no_unit_entry_message);
            continue;
        }
        if (gives_two_split_unit_ids(*unit)) {
            leave_out(split_unit_ids_message);
            continue;
        }
        // The budget: the walk's work, then the ranges the entries claim.
        if (over_budget == nullptr && (entries.over_limit || entries.work() > work_left)) {
            over_budget =
                entries.code_comparisons > entries.attribute_visits ? code_search_message : attribute_budget_message;
        }
        if (over_budget == nullptr) {
            work_left -= entries.work();
            extraction_costs().screened_attribute_visits += entries.attribute_visits;
            extraction_costs().screened_code_comparisons += entries.code_comparisons;
            if (!is_type_unit(*unit)) {
                const std::optional<std::uint64_t> claimed =
                    count_range_claims(*unit, claims, work_left / work_per_claimed_range);
                if (!claimed || *claimed > work_left / work_per_claimed_range) {
                    over_budget = range_budget_message;
                } else {
                    work_left -= *claimed * work_per_claimed_range;
                    extraction_costs().screened_range_claims += *claimed;
                    screened.range_claims += *claimed;
                    screened.attribute_visits += entries.attribute_visits;
                }
            }
        }
        if (over_budget != nullptr && !is_type_unit(*unit)) {
            // LLVM still reads the unit entry, and the ranges it claims;
            // counted up to what the extraction's own budget lets it read.
            const unit_entries_t unit_entry = walk_unit_entries(unit_layout_of(*unit, object.isLittleEndian()),
                                                                abbreviations, known_tables, 0, &claims);
            screened.attribute_visits += unit_entry.attribute_visits;
            if (unit_entry_claims_left > 0) {
                const std::optional<std::uint64_t> claimed =
                    count_range_claims(*unit, claims, unit_entry_claims_left);
                if (!claimed || *claimed > unit_entry_claims_left) {
                    unit_entry_claims_left = 0;
                    screened.range_claims = ~std::uint64_t{0};
                } else {
                    unit_entry_claims_left -= *claimed;
                    screened.range_claims += *claimed;
                }
            }
        } else if (over_budget == nullptr && is_type_unit(*unit)) {
            screened.attribute_visits += entries.attribute_visits;
        }
        if (over_budget != nullptr && is_type_unit(*unit)) {
            // A type unit is looked up by its signature, not through an
            // address: it is left out whole (hidden in the unit before it,
            // no unit of its signature is found; as the first unit of its
            // section, its type's entry is found nowhere).
            leave_out(over_budget);
            continue;
        }
        if (over_budget == nullptr) {
            screened.deepest_nesting = std::max(screened.deepest_nesting, entries.deepest_nesting);
        }

        // The unit is read; what its unit entry names may still be hidden.
        const llvm::DWARFDie unit_entry = unit->getUnitDIE(true);
        if (const char* reason = screen_line_table_of(*unit, unit_entry)) {
            screened.refusals.push_back(reason);
            units_edited = true;
            if (!edits.hide_line_table(section, *unit, unit_entry)) {
                screened.refusals.pop_back();
                leave_out(reason);
                continue;
            }
        }
        const char* entries_reason = over_budget;
        // A split unit's skeleton names its object: reading it as its
        // skeleton keeps LLVM from opening the file the name points to.
        const bool names_split_object =
            unit_entry.find(llvm::dwarf::DW_AT_dwo_name) || unit_entry.find(llvm::dwarf::DW_AT_GNU_dwo_name);
        if (entries_reason != nullptr || names_split_object) {
            const bool shown = entries_reason != nullptr
                                   ? edits.hide_entries(section, *unit, *unit_entry.getAbbreviationDeclarationPtr())
                                   : edits.hide_split_names(section, *unit);
            if (!shown) {
                throw exception_t(unsupported_form_message, diagnostics.image_path());
            }
            if (entries_reason != nullptr) {
                screened.refusals.push_back(entries_reason);
            }
            units_edited = true;
        }
    }

    if (units_edited) {
        // The screen's own view, with the entries it extracted, goes.
        chained.reset();
        screened.owned = edits.make_context(diagnostics);
        // What the edits made is screened as the file was: an edit that
        // moved a byte LLVM reads would hand it what no screen has seen.
        screen_edited_view(*screened.owned, diagnostics, screen_line_table_in);
    } else {
        screened.owned = std::move(chained);
    }
    screened.context = screened.owned ? screened.owned.get() : &file_context;
    return screened;
}

} // namespace vantor::elfdwarf::detail
