// Frame description records from the .debug_frame and .eh_frame sections.

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <unordered_map>

#include <llvm/DebugInfo/DWARF/DWARFDebugFrame.h>

#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"
#include "llvm_dwarf.hpp"

namespace vantor::elfdwarf::detail {
namespace {

using llvm::dwarf::UnwindLocation;
using kind_t = unwind_rule_t::kind_t;

// The register LLVM keeps AArch64's return-address signing state in.
constexpr std::uint64_t aarch64_return_address_state = 34;

unwind_rule_t to_rule(const UnwindLocation& location)
{
    unwind_rule_t rule;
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
        rule.dereference = !(location == UnwindLocation::createIsCFAPlusOffset(location.getOffset()));
        break;
    case UnwindLocation::RegPlusOffset:
        rule.kind = kind_t::reg_plus_offset;
        rule.dereference =
            !(location == UnwindLocation::createIsRegisterPlusOffset(location.getRegister(), location.getOffset()));
        break;
    case UnwindLocation::DWARFExpr:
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
    if (!location) {
        return std::nullopt;
    }
    return to_rule(*location);
}

// LLVM's unwind table runs the CIE's program, then the FDE's, and copies the
// whole register map into every row it starts and every state it remembers
// or restores. A program that names many registers and then advances many
// times costs rows times registers: some 20 KB of .debug_frame took 4 GB. A
// real function names a few dozen registers at most, so its table costs
// well under this many register copies per instruction of its own program;
// an FDE whose table would cost more is skipped, as one whose table cannot
// be built.
constexpr std::uint64_t max_table_cost_per_instruction = 128;
// A small FDE may still run a CIE program of a few instructions.
constexpr std::uint64_t least_table_budget_instructions = 16;

// A CIE's program runs again for every FDE that names it, so each FDE may
// be cheap while its section is not: 10,000 FDEs of 11 bytes sharing a CIE
// of 2,046 advances made 20 million rows (1.7 GB) from 117 KB. The tables of
// one section therefore share a budget of work and one of rows, each a
// fixed number per byte of the section, beside the work of some hundreds of
// real FDEs that a small section may always spend. Work counts the
// instructions run, the rows and the register copies, each about an
// allocation, and once more each rule set, which erases and inserts its
// register's entry. Of some 3,000 sections of installed libraries and
// programs, the costliest took 2.63 units of work and 0.26 rows per byte,
// and those of 1 MB and more under 2.1 (libLLVM.so: 1.78 and 0.17). Once
// the budget is spent, the remaining FDEs are skipped as unaffordable ones.
constexpr std::uint64_t max_section_work_per_byte = 3;
constexpr std::uint64_t least_section_work = std::uint64_t{1} << 16;
constexpr std::uint64_t max_section_rows_per_byte = 1;
// And a table is held whole while its rows are read: whatever its section,
// none may cost more than this (the costliest real ones take under 50,000).
constexpr std::uint64_t max_table_work = std::uint64_t{1} << 18;

// What a program adds to the cost of the tables built from it.
struct program_cost_t {
    std::uint64_t instructions = 0;
    std::uint64_t rule_sets = 0;  // of one register's rule
    std::uint64_t rows = 0;       // rows started
    std::uint64_t map_copies = 0; // rows started, states remembered or restored
    input_set_t<std::uint64_t> registers;
    // A signed factored offset times the data alignment does not fit 64
    // bits: LLVM multiplies them as int64_t, which is undefined behaviour.
    bool offset_overflows = false;
};

// Whether LLVM's product of the instruction's signed factored offset
// (operand `operand`) and the data alignment overflows.
bool signed_offset_overflows(const llvm::dwarf::CFIProgram& program,
                             const llvm::dwarf::CFIProgram::Instruction& instruction, unsigned operand)
{
    std::int64_t product = 0;
    return __builtin_mul_overflow(static_cast<std::int64_t>(instruction.Ops[operand]), program.dataAlign(), &product);
}

program_cost_t cost_of(const llvm::dwarf::CFIProgram& program,
                       const input_set_t<std::uint64_t>& known_registers = {})
{
    program_cost_t cost;
    const auto names = [&](std::uint64_t register_number) {
        ++cost.rule_sets;
        if (!known_registers.contains(register_number)) {
            cost.registers.insert(register_number);
        }
    };
    for (const llvm::dwarf::CFIProgram::Instruction& instruction : program) {
        ++cost.instructions;
        switch (instruction.Opcode) {
        case llvm::dwarf::DW_CFA_def_cfa_offset_sf:
            cost.offset_overflows = cost.offset_overflows || signed_offset_overflows(program, instruction, 0);
            break;
        case llvm::dwarf::DW_CFA_def_cfa_sf:
        case llvm::dwarf::DW_CFA_LLVM_def_aspace_cfa_sf:
            cost.offset_overflows = cost.offset_overflows || signed_offset_overflows(program, instruction, 1);
            break;
        case llvm::dwarf::DW_CFA_set_loc:
        case llvm::dwarf::DW_CFA_advance_loc:
        case llvm::dwarf::DW_CFA_advance_loc1:
        case llvm::dwarf::DW_CFA_advance_loc2:
        case llvm::dwarf::DW_CFA_advance_loc4:
            ++cost.rows;
            ++cost.map_copies;
            break;
        case llvm::dwarf::DW_CFA_remember_state:
        case llvm::dwarf::DW_CFA_restore_state:
            ++cost.map_copies;
            break;
        case llvm::dwarf::DW_CFA_restore:
        case llvm::dwarf::DW_CFA_restore_extended:
            ++cost.rule_sets; // to the CIE's rule, or none
            break;
        case llvm::dwarf::DW_CFA_offset_extended_sf:
        case llvm::dwarf::DW_CFA_val_offset_sf:
            cost.offset_overflows = cost.offset_overflows || signed_offset_overflows(program, instruction, 1);
            names(instruction.Ops[0]);
            break;
        case llvm::dwarf::DW_CFA_offset:
        case llvm::dwarf::DW_CFA_offset_extended:
        case llvm::dwarf::DW_CFA_val_offset:
        case llvm::dwarf::DW_CFA_register:
        case llvm::dwarf::DW_CFA_undefined:
        case llvm::dwarf::DW_CFA_same_value:
        case llvm::dwarf::DW_CFA_expression:
        case llvm::dwarf::DW_CFA_val_expression:
            names(instruction.Ops[0]);
            break;
        case llvm::dwarf::DW_CFA_GNU_window_save:
            switch (program.triple()) {
            case llvm::Triple::aarch64:
            case llvm::Triple::aarch64_be:
            case llvm::Triple::aarch64_32:
                names(aarch64_return_address_state); // signed return addresses
                break;
            case llvm::Triple::sparc:
            case llvm::Triple::sparcv9:
            case llvm::Triple::sparcel:
                for (std::uint64_t window_register = 16; window_register < 32; ++window_register) {
                    names(window_register);
                }
                break;
            default:
                break; // LLVM refuses the table
            }
            break;
        default:
            break;
        }
    }
    return cost;
}

// The tables one frame section may still afford, and the CIEs' costs, each
// worked out once however many FDEs share it.
class table_budget_t {
public:
    // The section's bytes are in memory: their count times a small factor
    // cannot overflow.
    explicit table_budget_t(std::uint64_t section_size)
        : work_left_(max_section_work_per_byte * section_size + least_section_work),
          rows_left_(max_section_rows_per_byte * section_size)
    {}

    // Whether the FDE's table may be built; what it will cost is then spent.
    bool affords(const llvm::dwarf::FDE& fde)
    {
        const llvm::dwarf::CIE* cie = fde.getLinkedCIE();
        if (cie == nullptr) {
            return true; // LLVM refuses to build the table itself
        }
        auto [known, added] = cies_.try_emplace(cie);
        if (added) {
            known->second = cost_of(cie->cfis());
        }
        const program_cost_t& shared = known->second;
        const program_cost_t own = cost_of(fde.cfis(), shared.registers);
        if (shared.offset_overflows || own.offset_overflows) {
            return false; // no sound table can be built
        }
        const std::uint64_t budget =
            max_table_cost_per_instruction * std::max(own.instructions, least_table_budget_instructions);
        const std::uint64_t steps = shared.instructions + own.instructions;
        if (steps > budget) {
            return false;
        }
        // And the CIE's rules kept for DW_CFA_restore, and the last row.
        const std::uint64_t copies = shared.map_copies + own.map_copies + 2;
        const std::uint64_t registers = shared.registers.size() + own.registers.size();
        if (registers > (budget - steps) / copies) {
            return false;
        }
        const std::uint64_t rows = shared.rows + own.rows + 1;
        const std::uint64_t work = steps + shared.rule_sets + own.rule_sets + rows + copies * registers;
        if (work > max_table_work || work > work_left_ || rows > rows_left_) {
            return false;
        }
        work_left_ -= work;
        rows_left_ -= rows;
        return true;
    }

private:
    std::unordered_map<const llvm::dwarf::CIE*, program_cost_t> cies_;
    std::uint64_t work_left_;
    std::uint64_t rows_left_;
};

// A frame section as the reader parsed it, and its size in bytes.
struct frame_section_read_t {
    const llvm::DWARFDebugFrame* frame = nullptr;
    std::uint64_t size = 0;

    [[nodiscard]] bool has_entries() const { return frame != nullptr && !frame->entries().empty(); }
};

void extract_fde_rows(std::vector<fde_record_t>& records, const frame_section_read_t& first,
                      const frame_section_read_t& second, basic_architecture_t architecture)
{
    const frame_section_read_t* section = first.has_entries() ? &first : second.has_entries() ? &second : nullptr;
    if (section == nullptr) {
        return;
    }
    const llvm::DWARFDebugFrame* frame = section->frame;
    const std::optional<frame_registers_t> registers = frame_registers(architecture);
    table_budget_t budget(section->size);
    for (const llvm::dwarf::FrameEntry& entry : frame->entries()) {
        const auto* fde = llvm::dyn_cast<llvm::dwarf::FDE>(&entry);
        if (fde == nullptr || fde->getInitialLocation() == 0 || fde->getAddressRange() == 0 || !budget.affords(*fde)) {
            continue;
        }
        auto table = llvm::dwarf::UnwindTable::create(fde);
        if (!table) {
            llvm::consumeError(table.takeError());
            continue;
        }
        fde_record_t record;
        record.start = fde->getInitialLocation();
        record.size = fde->getAddressRange();
        std::int64_t largest_offset = 0;
        bool ascending = true;
        for (const llvm::dwarf::UnwindRow& row : *table) {
            if (!row.hasAddress()) {
                continue;
            }
            const unwind_rule_t cfa = to_rule(row.getCFAValue());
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
        record.stack_frame_size =
            static_cast<std::int32_t>(std::min<std::int64_t>(largest_offset, std::numeric_limits<std::int32_t>::max()));
        if (!ascending) {
            std::stable_sort(record.rows.begin(), record.rows.end(), [](const fde_row_t& a, const fde_row_t& b) {
                return a.address_offset < b.address_offset;
            });
        }
        records.push_back(std::move(record));
    }
}

// A frame section the reader would trip over makes the image's failure here,
// before the reader runs. The extractor is the one the context gives the
// reader.
void refuse_unreadable_frames(const llvm::DWARFContext& context, const llvm::DWARFSection& section,
                              frame_section_t kind, const std::filesystem::path& image_path)
{
    const llvm::DWARFObject& object = context.getDWARFObj();
    const llvm::DWARFDataExtractor data(object, section, context.isLittleEndian(), object.getAddressSize());
    const frame_refusal_t refusal = screen_frame_section(data, kind);
    if (refusal != frame_refusal_t::none) {
        throw exception_t(frame_refusal_message(refusal, kind), image_path);
    }
}

frame_section_read_t debug_frame(llvm::DWARFContext& context, const std::filesystem::path& image_path)
{
    const llvm::DWARFSection& section = context.getDWARFObj().getFrameSection();
    refuse_unreadable_frames(context, section, frame_section_t::debug_frame, image_path);
    return {take(context.getDebugFrame(), image_path), section.Data.size()};
}

frame_section_read_t eh_frame(llvm::DWARFContext& context, const std::filesystem::path& image_path)
{
    const llvm::DWARFSection& section = context.getDWARFObj().getEHFrameSection();
    refuse_unreadable_frames(context, section, frame_section_t::eh_frame, image_path);
    return {take(context.getEHFrame(), image_path), section.Data.size()};
}

} // namespace

std::vector<fde_record_t> extract_fdes(dwarf_file_t& image, dwarf_file_t* debug_file,
                                       basic_architecture_t architecture, const std::filesystem::path& image_path)
{
    llvm::DWARFContext& image_context = *image.state().context;
    llvm::DWARFContext* debug_context = debug_file != nullptr ? debug_file->state().context.get() : nullptr;
    std::vector<fde_record_t> records;
    const frame_section_read_t debug_file_frame =
        debug_context != nullptr ? debug_frame(*debug_context, image_path) : frame_section_read_t{};
    const frame_section_read_t image_frame = debug_frame(image_context, image_path);
    extract_fde_rows(records, image_frame, debug_file_frame, architecture);

    const frame_section_read_t debug_file_eh_frame =
        debug_context != nullptr ? eh_frame(*debug_context, image_path) : frame_section_read_t{};
    const frame_section_read_t image_eh_frame = eh_frame(image_context, image_path);
    extract_fde_rows(records, image_eh_frame, debug_file_eh_frame, architecture);

    resolve_fde_list(records);
    return records;
}

} // namespace vantor::elfdwarf::detail
