// DWARF diagnostics, the file names of line tables and the image's line rows.

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include <llvm/BinaryFormat/Dwarf.h>
#include <llvm/DebugInfo/DWARF/DWARFDebugLine.h>
#include <llvm/DebugInfo/DWARF/DWARFUnit.h>
#include <llvm/Support/Path.h>

#include "core/string_printf.hpp"
#include "core/types/input_hash.hpp"
#include "elfdwarf/detail/line_rows.hpp"
#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {

std::function<void(llvm::Error)> dwarf_diagnostics_t::error_handler()
{
    return [this](llvm::Error error) { record_error(std::move(error)); };
}

std::function<void(llvm::Error)> dwarf_diagnostics_t::warning_handler()
{
    return [this](llvm::Error error) {
        if (++warnings_seen_ > max_kept_warnings) {
            llvm::consumeError(std::move(error));
            return;
        }
        try {
            tracker_.add_warning(image_processing_title, llvm::toString(std::move(error)), warning_severity_t::medium,
                                 warning_category_t::elf_dwarf);
        } catch (...) {
            // Inside LLVM: a warning that cannot be kept is dropped.
        }
    };
}

dwarf_diagnostics_t::~dwarf_diagnostics_t()
{
    if (warnings_seen_ <= max_kept_warnings) {
        return;
    }
    try {
        tracker_.add_warning(image_processing_title,
                             string_printf("%llu more DWARF warnings in %s",
                                           static_cast<unsigned long long>(warnings_seen_ - max_kept_warnings),
                                           image_path_.string().c_str()),
                             warning_severity_t::medium, warning_category_t::elf_dwarf);
    } catch (...) {
        // Only the count is lost.
    }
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

std::size_t line_file_names_t::key_hash_t::operator()(const table_key_t& key) const noexcept
{
    const std::size_t table = std::hash<const void*>()(key.table);
    return table ^ (std::hash<const void*>()(key.compilation_dir) + 0x9e3779b97f4a7c15 + (table << 6) + (table >> 2));
}

std::size_t line_file_names_t::key_hash_t::operator()(const file_key_t& key) const noexcept
{
    const std::size_t table = (*this)(key.table);
    return input_hash_t::combine(table, input_hash_t{}(key.index));
}

namespace {

// No file has a longer path (PATH_MAX). Many entries of a table can share
// one long directory: forming each name would cost its length again.
constexpr std::size_t max_file_name_length = 4096;

std::size_t bounded_length(const char* text) noexcept
{
    return text != nullptr ? ::strnlen(text, max_file_name_length + 1) : 0;
}

bool is_absolute(const char* text, std::size_t length)
{
    const llvm::StringRef path(text, length);
    return llvm::sys::path::is_absolute(path, llvm::sys::path::Style::posix) ||
           llvm::sys::path::is_absolute(path, llvm::sys::path::Style::windows);
}

// Whether the name of file `index`, as LLVM forms it, stays within
// max_file_name_length: the file's name, then its directory unless the name
// is absolute, then the compilation directory unless either is absolute.
bool file_name_fits(const llvm::DWARFDebugLine::Prologue& prologue, const char* compilation_dir,
                    std::uint64_t index)
{
    if (!prologue.hasFileAtIndex(index)) {
        return true; // LLVM forms no name
    }
    const llvm::DWARFDebugLine::FileNameEntry& entry = prologue.getFileNameEntry(index);
    const char* name = llvm::dwarf::toString(entry.Name, nullptr);
    std::size_t length = bounded_length(name);
    if (length > max_file_name_length || name == nullptr || is_absolute(name, length)) {
        return length <= max_file_name_length;
    }
    const auto& directories = prologue.IncludeDirectories;
    const std::uint64_t directory_index = prologue.getVersion() >= 5 ? entry.DirIdx : entry.DirIdx - 1;
    const char* directory = (prologue.getVersion() >= 5 || entry.DirIdx != 0) && directory_index < directories.size()
                                ? llvm::dwarf::toString(directories[directory_index], nullptr)
                                : nullptr;
    const std::size_t directory_length = bounded_length(directory);
    length += directory_length + 1;
    if (length > max_file_name_length || (directory != nullptr && is_absolute(directory, directory_length))) {
        return length <= max_file_name_length;
    }
    return length + bounded_length(compilation_dir) + 1 <= max_file_name_length;
}

} // namespace

source_file_uid_t line_file_names_t::form(source_file_table_t& source_files,
                                          const llvm::DWARFDebugLine::LineTable& table, const char* compilation_dir,
                                          std::uint64_t index)
{
    ++names_formed_;
    name_.clear();
    if (over_budget() || !file_name_fits(table.Prologue, compilation_dir, index)) {
        return source_file_uid_t::none;
    }
    if (!table.Prologue.getFileNameByIndex(index, compilation_dir != nullptr ? compilation_dir : "",
                                           llvm::DILineInfoSpecifier::FileLineInfoKind::AbsoluteFilePath, name_,
                                           llvm::sys::path::Style::native)) {
        return source_file_uid_t::none;
    }
    bytes_formed_ += name_.size();
    std::replace(name_.begin(), name_.end(), '\\', '/');
    return source_files.intern(name_);
}

const std::vector<source_file_uid_t>& line_file_names_t::all(source_file_table_t& source_files,
                                                             const llvm::DWARFDebugLine::LineTable& table,
                                                             const char* compilation_dir)
{
    const auto [it, added] = tables_.try_emplace(table_key_t{&table, compilation_dir});
    if (added) {
        const std::optional<std::uint64_t> last = table.Prologue.getLastValidFileIndex();
        if (last) {
            it->second.reserve(static_cast<std::size_t>(*last) + 1);
            for (std::uint64_t i = 0; i <= *last; ++i) {
                const auto formed = files_.find(file_key_t{it->first, i});
                it->second.push_back(formed != files_.end() ? formed->second
                                                            : form(source_files, table, compilation_dir, i));
            }
        }
    }
    return it->second;
}

source_file_uid_t line_file_names_t::one(source_file_table_t& source_files,
                                         const llvm::DWARFDebugLine::LineTable& table, const char* compilation_dir,
                                         std::uint64_t index)
{
    const table_key_t key{&table, compilation_dir};
    if (const auto whole = tables_.find(key); whole != tables_.end()) {
        return index < whole->second.size() ? whole->second[index] : source_file_uid_t::none;
    }
    const auto [it, added] = files_.try_emplace(file_key_t{key, index}, source_file_uid_t::none);
    if (added) {
        it->second = form(source_files, table, compilation_dir, index);
    }
    return it->second;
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
    // Units can share a table: its rows are kept once, named with the
    // compilation directory of the first unit that names it.
    struct table_use_t {
        const llvm::DWARFDebugLine::LineTable* table;
        const char* compilation_dir;
    };
    std::vector<table_use_t> tables;
    std::unordered_set<const llvm::DWARFDebugLine::LineTable*> seen;
    std::size_t total = 0;
    for (const auto& unit : context->info_section_units()) {
        check_cancelled();
        if (is_type_unit(*unit)) {
            continue;
        }
        const auto* table = context->getLineTableForUnit(unit.get());
        if (table == nullptr || !seen.insert(table).second) {
            continue;
        }
        tables.push_back({table, unit->getCompilationDir()});
        total += table->Rows.size();
    }
    diagnostics.check();
    lines.rows.reserve(total);

    for (const auto& [table, compilation_dir] : tables) {
        check_cancelled();
        ++lines.tables_read;
        const std::vector<source_file_uid_t>& uids = lines.file_names.all(lines.source_files, *table, compilation_dir);
        for (const auto& row : table->Rows) {
            if (row.File < uids.size()) {
                lines.rows.push_back(
                    {row.Address.Address, row.Address.Address, uids[row.File], row.Line, row.EndSequence != 0});
            }
        }
    }
    lines.rows_read = lines.rows.size();
    diagnostics.check();
    build_line_ranges(lines.rows, cancelled);
}

} // namespace vantor::elfdwarf::detail
