// DWARF diagnostics, the nesting check and the image's line rows.

#include <algorithm>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugLine.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>
#include <llvm/Support/Path.h>

#include "elfdwarf/detail/line_rows.hpp"
#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {
namespace {

bool is_type_unit(const llvm::DWARFUnit& unit)
{
    return unit.getUnitType() == llvm::dwarf::DW_UT_type || unit.getUnitType() == llvm::dwarf::DW_UT_split_type;
}

} // namespace

std::function<void(llvm::Error)> dwarf_diagnostics_t::error_handler()
{
    return [this](llvm::Error error) { record_error(std::move(error)); };
}

std::function<void(llvm::Error)> dwarf_diagnostics_t::warning_handler()
{
    return [this](llvm::Error error) {
        try {
            tracker_.add_warning(image_processing_title, llvm::toString(std::move(error)), warning_severity_t::medium,
                                 warning_category_t::elf_dwarf);
        } catch (...) {
            // Inside LLVM: a warning that cannot be kept is dropped.
        }
    };
}

void dwarf_diagnostics_t::record_error(llvm::Error error) noexcept
{
    try {
        std::string text = llvm::toString(std::move(error));
        if (!first_error_) {
            first_error_ = std::move(text);
        }
    } catch (...) {
        if (!first_error_) {
            first_error_.emplace();
        }
    }
}

void dwarf_diagnostics_t::check() const
{
    if (first_error_) {
        throw exception_t(*first_error_, image_path_);
    }
}

void read_line_rows(line_context_t& lines, dwarf_diagnostics_t& diagnostics, const cancellation_callable_t& cancelled)
{
    llvm::DWARFContext* context = lines.debug_context;
    if (context == nullptr) {
        return;
    }
    const auto check_cancelled = [&cancelled] {
        if (cancelled()) {
            throw cancel_exception_t();
        }
    };
    std::size_t total = 0;
    for (const auto& unit : context->info_section_units()) {
        check_cancelled();
        if (is_type_unit(*unit)) {
            continue;
        }
        if (const auto* table = context->getLineTableForUnit(unit.get())) {
            total += table->Rows.size();
        }
    }
    diagnostics.check();
    lines.rows.reserve(total);

    std::vector<source_file_uid_t> uids;
    std::string name;
    for (const auto& unit : context->info_section_units()) {
        check_cancelled();
        if (is_type_unit(*unit)) {
            continue;
        }
        const auto* table = context->getLineTableForUnit(unit.get());
        if (table == nullptr) {
            continue;
        }
        const std::optional<std::uint64_t> last = table->Prologue.getLastValidFileIndex();
        if (!last) {
            continue;
        }
        const char* compilation_dir = unit->getCompilationDir();
        uids.assign(static_cast<std::size_t>(*last) + 1, source_file_uid_t::none);
        for (std::uint64_t i = 0; i <= *last; ++i) {
            name.clear();
            if (table->Prologue.getFileNameByIndex(i, compilation_dir != nullptr ? compilation_dir : "",
                                                   llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, name,
                                                   llvm::sys::path::Style::native)) {
                std::replace(name.begin(), name.end(), '\\', '/');
                uids[i] = lines.source_files.intern(name);
            }
        }
        for (const auto& row : table->Rows) {
            if (row.File < uids.size()) {
                lines.rows.push_back(
                    {row.Address.Address, row.Address.Address, uids[row.File], row.Line, row.EndSequence != 0});
            }
        }
    }
    diagnostics.check();
    build_line_ranges(lines.rows, cancelled);
}

} // namespace vantor::elfdwarf::detail
