// Inlined subroutines read from the DWARF entries below a function's
// subprogram entry.

#include <algorithm>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFCompileUnit.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugLine.h>
#include <llvm/DebugInfo/DWARF/DWARFDie.h>
#include <llvm/DebugInfo/DWARF/DWARFFormValue.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>

#include "core/assertion_failure.hpp"
#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {
namespace {

// The line table of the unit whose inlined subroutines are read, and the
// unit's compilation directory; valid while the context's cached unit stays
// the same.
struct llvm_dwarf_context_inlined_subroutine_adapter_t {
    inline_extraction_context_t& parent;
    llvm::DWARFUnit* unit;
    const llvm::DWARFDebugLine::LineTable* line_table;
    const char* compilation_dir;
};

llvm_dwarf_context_inlined_subroutine_adapter_t get_line_table_adapter(inline_extraction_context_t& context,
                                                                       llvm::DWARFUnit* unit)
{
    if (context.context == nullptr || unit == nullptr) {
        return {context, unit, nullptr, nullptr};
    }
    if (unit != context.cached_unit) {
        context.cached_unit = unit;
        context.last_line_table = context.context->getLineTableForUnit(unit);
        context.compilation_dir = unit->getCompilationDir();
    }
    return {context, unit, context.last_line_table, context.compilation_dir};
}

void index_subprograms(std::unordered_map<std::uint64_t, subprogram_entry_t>& index, llvm::DWARFUnit* unit,
                       const llvm::DWARFDie& entry)
{
    // Depth-first, children before later siblings, with our own stack.
    std::vector<llvm::DWARFDie> pending{entry.getFirstChild()};
    while (!pending.empty()) {
        const llvm::DWARFDie die = pending.back();
        pending.pop_back();
        if (!die.isValid() || die.isNULL()) {
            continue;
        }
        pending.push_back(die.getSibling());
        if (die.getTag() != llvm::dwarf::DW_TAG_subprogram) {
            pending.push_back(die.getFirstChild());
            continue;
        }
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::uint64_t section_index = 0;
        if (!die.getLowAndHighPC(low, high, section_index) || low == 0 || low >= high) {
            continue;
        }
        const auto [it, inserted] = index.try_emplace(low, subprogram_entry_t{unit, die.getOffset()});
        if (!inserted && (it->second.unit != unit || it->second.offset != die.getOffset())) {
            it->second.unit = nullptr;
        }
    }
}

struct call_site_t {
    source_file_uid_t file = source_file_uid_t::none;
    std::uint32_t line = 0;
};

call_site_t read_call_site(llvm_dwarf_context_inlined_subroutine_adapter_t& adapter, const llvm::DWARFDie& die)
{
    if (adapter.line_table == nullptr) {
        return {};
    }
    const auto call_file_value = die.find(llvm::dwarf::DW_AT_call_file);
    const std::uint64_t call_file = llvm::dwarf::toUnsigned(call_file_value, 0);
    const std::uint64_t call_line = llvm::dwarf::toUnsigned(die.find(llvm::dwarf::DW_AT_call_line), 0);
    // File 0 means "no file" only before DWARF 5; from version 5 on it is
    // the unit's primary source file, which clang names that way.
    const bool file_zero_is_none = adapter.unit->getVersion() < 5;
    if (!call_file_value || (call_file == 0 && file_zero_is_none) || call_line == 0) {
        return {};
    }
    inline_extraction_context_t& parent = adapter.parent;
    VANTOR_ASSERT_MSG(adapter.line_table == parent.last_line_table, "last_line_table == parent.last_line_table");
    const source_file_uid_t uid =
        parent.file_names.one(parent.source_files, *adapter.line_table, adapter.compilation_dir, call_file);
    return {uid, static_cast<std::uint32_t>(call_line)};
}

llvm::DWARFAddressRangesVector address_ranges(const llvm::DWARFDie& die, const std::filesystem::path& image_path)
{
    auto ranges = die.getAddressRanges();
    if (!ranges) {
        throw exception_t(llvm::toString(ranges.takeError()), image_path);
    }
    return std::move(*ranges);
}

// The ranges of an inlined subroutine, else of the entry it specifies, else
// of its abstract origin.
llvm::DWARFAddressRangesVector inline_ranges(const llvm::DWARFDie& die, const std::filesystem::path& image_path)
{
    llvm::DWARFAddressRangesVector ranges = address_ranges(die, image_path);
    if (!ranges.empty()) {
        return ranges;
    }
    const llvm::DWARFDie declaration = die.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_specification);
    if (!declaration.isValid()) {
        return ranges;
    }
    ranges = address_ranges(declaration, image_path);
    if (!ranges.empty()) {
        return ranges;
    }
    const llvm::DWARFDie origin = die.getAttributeValueAsReferencedDie(llvm::dwarf::DW_AT_abstract_origin);
    return origin.isValid() ? address_ranges(origin, image_path) : ranges;
}

std::string_view inline_name(const llvm::DWARFDie& die)
{
    // Both lookups follow abstract-origin and declaration links, visiting each
    // entry once, so reference cycles end.
    if (const char* linkage = die.getLinkageName(); linkage != nullptr && *linkage != '\0') {
        return linkage;
    }
    if (const char* name = die.getShortName(); name != nullptr && *name != '\0') {
        return name;
    }
    return inline_name_registry_t::missing_name;
}

// Reads the inlined subroutines below `entry` into the consumer's tree. The
// walk keeps its own stack: entries nest as deep as the input says.
void extract_inline_tree(llvm_dwarf_context_inlined_subroutine_adapter_t& adapter, inline_name_registry_t& names,
                         std::uint64_t symbol_address, const std::filesystem::path& image_path,
                         inline_tree_consumer_t& consumer, const llvm::DWARFDie& entry)
{
    struct frame_t {
        llvm::DWARFDie next;
        inlined_subroutine_uid_t parent_uid;
        bool closes_node;
    };
    std::vector<frame_t> frames{{entry.getFirstChild(), inlined_subroutine_uid_t::unknown_name, false}};
    while (!frames.empty()) {
        const llvm::DWARFDie child = frames.back().next;
        if (!child.isValid() || child.isNULL()) {
            const bool closes_node = frames.back().closes_node;
            frames.pop_back();
            if (closes_node) {
                consumer.close();
            }
            continue;
        }
        frames.back().next = child.getSibling();
        const inlined_subroutine_uid_t parent_uid = frames.back().parent_uid;
        if (child.getTag() != llvm::dwarf::DW_TAG_inlined_subroutine ||
            child.getAbbreviationDeclarationPtr() == nullptr) {
            frames.push_back({child.getFirstChild(), parent_uid, false});
            continue;
        }
        const call_site_t call_site = read_call_site(adapter, child);
        const llvm::DWARFAddressRangesVector ranges = inline_ranges(child, image_path);
        const inlined_subroutine_uid_t uid = names.get_or_insert(inline_name(child));
        std::vector<inline_range_t> kept;
        for (const auto& range : ranges) {
            if (range.LowPC < range.HighPC) {
                kept.push_back({range.LowPC - symbol_address, range.HighPC - symbol_address});
            }
        }
        if (kept.empty()) {
            continue;
        }
        consumer.open(std::move(kept), uid, parent_uid, call_site.file, call_site.line);
        frames.push_back({child.getFirstChild(), uid, true});
    }
}

bool is_type_unit(const llvm::DWARFUnit& unit)
{
    return unit.getUnitType() == llvm::dwarf::DW_UT_type || unit.getUnitType() == llvm::dwarf::DW_UT_split_type;
}

} // namespace

inline_extraction_context_t build_inline_extraction_context(source_file_table_t& source_files,
                                                            inline_name_registry_t& names, llvm::DWARFContext* context,
                                                            dwarf_diagnostics_t& diagnostics)
{
    inline_extraction_context_t inlines{source_files, names, context};
    if (context != nullptr) {
        for (const auto& unit : context->info_section_units()) {
            if (is_type_unit(*unit)) {
                continue;
            }
            const llvm::DWARFDie root = unit->getUnitDIE(false);
            if (root.isValid()) {
                index_subprograms(inlines.subprogram_index, unit.get(), root);
            }
        }
        diagnostics.check();
    }
    inlines.extract_inlines = true;
    return inlines;
}

std::vector<inline_record_t> extract_function_inlines(inline_extraction_context_t& inlines, std::uint64_t address,
                                                      const std::filesystem::path& image_path,
                                                      dwarf_diagnostics_t& diagnostics)
{
    if (!inlines.extract_inlines || inlines.context == nullptr) {
        return {};
    }
    llvm::DWARFUnit* unit = nullptr;
    llvm::DWARFDie entry;
    const auto indexed = inlines.subprogram_index.find(address);
    if (indexed != inlines.subprogram_index.end() && indexed->second.unit != nullptr) {
        unit = indexed->second.unit;
        entry = unit->getDIEForOffset(indexed->second.offset);
    } else {
        const auto dies = inlines.context->getDIEsForAddress(address, false);
        if (dies.CompileUnit == nullptr || !dies.FunctionDIE.isValid()) {
            diagnostics.check();
            return {};
        }
        llvm::DWARFDie die = dies.FunctionDIE;
        while (die.getTag() != llvm::dwarf::DW_TAG_subprogram) {
            const llvm::DWARFDie parent = die.getParent();
            if (!parent.isValid()) {
                break;
            }
            die = parent;
        }
        if (die.getAbbreviationDeclarationPtr() == nullptr || !die.hasChildren() ||
            die.getTag() != llvm::dwarf::DW_TAG_subprogram || !die.addressRangeContainsAddress(address)) {
            diagnostics.check();
            return {};
        }
        unit = dies.CompileUnit;
        entry = die;
    }
    diagnostics.check();

    auto adapter = get_line_table_adapter(inlines, unit);
    inline_tree_consumer_t consumer;
    extract_inline_tree(adapter, inlines.names, address, image_path, consumer, entry);
    diagnostics.check();
    VANTOR_ASSERT(consumer.parent_nodes.empty());
    return flatten_inline_tree(consumer);
}

} // namespace vantor::elfdwarf::detail
