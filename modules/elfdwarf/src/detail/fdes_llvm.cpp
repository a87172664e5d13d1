// Frame description records from the .debug_frame and .eh_frame sections.

#include <algorithm>
#include <cstdlib>
#include <limits>

#include <llvm/DebugInfo/DWARF/DWARFDebugFrame.h>

#include "core/assertion_failure.hpp"
#include "elfdwarf/detail/dwarf_forms.hpp"
#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using llvm::dwarf::UnwindLocation;
using kind_t = unwind_rule_t::kind_t;

constexpr const char* unsupported_frame_address_size_message = "unsupported address size in a .debug_frame CIE";
constexpr const char* unsupported_eh_frame_address_size_message = "unsupported address size in a .eh_frame CIE";

unwind_rule_t to_rule(const UnwindLocation& location)
{
    unwind_rule_t rule;
    // Register and offset are copied whatever the kind; the kind set below tells whether they mean
    // anything.
    rule.register_number = location.getRegister();
    rule.offset = location.getOffset();
    switch (location.getLocation()) {
    case UnwindLocation::Unspecified:
        rule.kind = kind_t::unspecified;
        break;
    case UnwindLocation::Undefined:
        rule.kind = kind_t::undefined;
        break;
    case UnwindLocation::Same:
        rule.kind = kind_t::same;
        break;
    case UnwindLocation::CFAPlusOffset:
        rule.kind = kind_t::cfa_plus_offset;
        // Whether the location is the address itself or what is stored there is found by
        // comparison: it is set against a location of the same offset built without a dereference,
        // so a difference means there is one.
        rule.dereference = !(location == UnwindLocation::createIsCFAPlusOffset(location.getOffset()));
        break;
    case UnwindLocation::RegPlusOffset:
        rule.kind = kind_t::reg_plus_offset;
        rule.dereference =
            !(location == UnwindLocation::createIsRegisterPlusOffset(location.getRegister(), location.getOffset()));
        break;
    case UnwindLocation::DWARFExpr:
        // Only the kind is recorded, not the expression, so cfa_location gives an unknown location
        // for such a CFA.
        rule.kind = kind_t::dwarf_expression;
        break;
    case UnwindLocation::Constant:
        rule.kind = kind_t::constant;
        break;
    default:
        VANTOR_FAIL("Unexpected llvm::dwarf::UnwindLocation::Location");
    }
    return rule;
}

std::optional<unwind_rule_t> register_rule(const llvm::dwarf::UnwindRow& row, std::uint32_t register_number)
{
    const std::optional<UnwindLocation> location = row.getRegisterLocations().getRegisterLocation(register_number);
    // A row that says nothing of the register gives no rule, which frame_location_from_rule reads
    // as a register still holding the caller's value.
    if (!location) {
        return std::nullopt;
    }
    return to_rule(*location);
}

bool has_entries(const llvm::DWARFDebugFrame* frame)
{
    // Null is tested first, as the caller passes null for the second table when there is no debug
    // file.
    return frame != nullptr && !frame->entries().empty();
}

void extract_fde_rows(std::vector<fde_record_t>& records, const llvm::DWARFDebugFrame* first,
                      const llvm::DWARFDebugFrame* second, basic_architecture_t architecture)
{
    // The tables are alternatives and are not merged: the second is used only when the first is
    // null or has no entries.
    const llvm::DWARFDebugFrame* frame = has_entries(first) ? first : has_entries(second) ? second : nullptr;
    if (frame == nullptr) {
        return;
    }
    const std::optional<frame_registers_t> registers = frame_registers(architecture);
    for (const llvm::dwarf::FrameEntry& entry : frame->entries()) {
        const auto* fde = llvm::dyn_cast<llvm::dwarf::FDE>(&entry);
        // CIEs share the entry list with FDEs and fail the cast. An FDE at address 0 or with an
        // empty range is skipped as well.
        if (fde == nullptr || fde->getInitialLocation() == 0 || fde->getAddressRange() == 0) {
            continue;
        }
        auto table = llvm::dwarf::UnwindTable::create(fde);
        if (!table) {
            // LLVM requires an error to be handled before it is destroyed, so it is consumed here.
            // Only this FDE is lost, and the loop goes on with the next.
            llvm::consumeError(table.takeError());
            continue;
        }
        fde_record_t record;
        record.start = fde->getInitialLocation();
        record.size = fde->getAddressRange();
        std::int64_t largest_offset = 0;
        bool ascending = true;
        for (const llvm::dwarf::UnwindRow& row : *table) {
            // Without an address a row cannot be placed relative to the record's start, and
            // getAddress has nothing to return.
            if (!row.hasAddress()) {
                continue;
            }
            const unwind_rule_t cfa = to_rule(row.getCFAValue());
            // The stack frame size is the largest distance of a CFA from its base register over
            // the rows: offsets 8, 16 and 48 give 48. It is taken before the register test, so an
            // unknown architecture still gets a size, though no rows. Widening first lets the
            // absolute value of the lowest 32-bit offset be represented.
            largest_offset = std::max<std::int64_t>(largest_offset, std::llabs(std::int64_t{cfa.offset}));
            if (!registers) {
                continue;
            }
            const std::optional<unwind_rule_t> frame_pointer = register_rule(row, registers->frame_pointer);
            std::int32_t return_address_slot = registers->return_address_slot;
            if (architecture == basic_architecture_t::x86_64) {
                // The return address sits above the saved frame pointer once
                // that has been pushed.
                return_address_slot = frame_pointer && frame_pointer->has_rule() ? 8 : 0;
            }
            fde_row_t out;
            // Rows hold offsets from the record's start, the same measure that find_fde_row
            // compares.
            out.address_offset = row.getAddress() - record.start;
            out.return_address =
                frame_location_from_rule(cfa, register_rule(row, registers->return_address), return_address_slot);
            out.frame_pointer = frame_location_from_rule(cfa, frame_pointer, registers->frame_pointer_slot);
            out.cfa = cfa_location(cfa);
            if (!record.rows.empty() && out.address_offset < record.rows.back().address_offset) {
                ascending = false;
            }
            record.rows.push_back(out);
        }
        // The magnitude can be 2147483648, one more than the field holds, so it is clamped to
        // 2147483647.
        record.stack_frame_size =
            static_cast<std::int32_t>(std::min<std::int64_t>(largest_offset, std::numeric_limits<std::int32_t>::max()));
        // find_fde_row needs ascending rows. The sort runs only when a row was seen below its
        // predecessor, and being stable it keeps rows of equal offset in table order, where the
        // later one wins the search.
        if (!ascending) {
            std::stable_sort(record.rows.begin(), record.rows.end(), [](const fde_row_t& a, const fde_row_t& b) {
                return a.address_offset < b.address_offset;
            });
        }
        // A record without rows is added too: its range and frame size still count when overlaps
        // are resolved.
        records.push_back(std::move(record));
    }
}

// Frame records whose CIEs LLVM could not read make the image's failure
// here, before LLVM reads them.
void check_frame_address_sizes(const llvm::DWARFSection& section, frame_section_t kind,
                               const std::filesystem::path& image_path)
{
    const byte_span_t bytes{reinterpret_cast<const std::uint8_t*>(section.Data.data()), section.Data.size()};
    if (!frame_address_sizes_are_readable(bytes, kind)) {
        // The kind of section only chooses the message; the exception ends the extraction for the
        // whole image.
        throw exception_t(kind == frame_section_t::eh_frame ? unsupported_eh_frame_address_size_message
                                                            : unsupported_frame_address_size_message,
                          image_path);
    }
}

const llvm::DWARFDebugFrame* debug_frame(llvm::DWARFContext& context, const std::filesystem::path& image_path)
{
    // The check comes first because getDebugFrame is what makes LLVM parse the section. The table
    // returned belongs to the context.
    check_frame_address_sizes(context.getDWARFObj().getFrameSection(), frame_section_t::debug_frame, image_path);
    return take(context.getDebugFrame(), image_path);
}

const llvm::DWARFDebugFrame* eh_frame(llvm::DWARFContext& context, const std::filesystem::path& image_path)
{
    check_frame_address_sizes(context.getDWARFObj().getEHFrameSection(), frame_section_t::eh_frame, image_path);
    return take(context.getEHFrame(), image_path);
}

} // namespace

std::vector<fde_record_t> extract_fdes(llvm::DWARFContext& image_context, llvm::DWARFContext* debug_context,
                                       basic_architecture_t architecture, const std::filesystem::path& image_path)
{
    std::vector<fde_record_t> records;
    // The debug file's section is read even when the image's own will be used, so an unreadable
    // CIE in either one fails the image. Errors from both name the image's path.
    const llvm::DWARFDebugFrame* debug_file_frame =
        debug_context != nullptr ? debug_frame(*debug_context, image_path) : nullptr;
    const llvm::DWARFDebugFrame* image_frame = debug_frame(image_context, image_path);
    // .debug_frame records go in before those of .eh_frame, and the stable sort keeps that order
    // for equal starts. If both describe 0x1000, with sizes 0x40 and 0x50, the .debug_frame record
    // keeps its range and the other is emptied.
    extract_fde_rows(records, image_frame, debug_file_frame, architecture);

    // The choice between image and debug file is made afresh here, so one section may come from
    // the image and the other from the debug file.
    const llvm::DWARFDebugFrame* debug_file_eh_frame =
        debug_context != nullptr ? eh_frame(*debug_context, image_path) : nullptr;
    const llvm::DWARFDebugFrame* image_eh_frame = eh_frame(image_context, image_path);
    extract_fde_rows(records, image_eh_frame, debug_file_eh_frame, architecture);

    // This must wait until both sections are in, since duplicates and overlaps between them are
    // found only in the joined list.
    resolve_fde_list(records);
    return records;
}

} // namespace vantor::elfdwarf::detail
