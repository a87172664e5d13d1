// DWARF diagnostics, the file names of line tables and the image's line rows.

#include <algorithm>
#include <unordered_set>


#include "core/string_printf.hpp"
#include "core/types/input_hash.hpp"
#include "elfdwarf/detail/line_rows.hpp"
#include "llvm_extraction.hpp"

namespace vantor::elfdwarf::detail {

// The handler captures this object, so the object must outlive the LLVM context that holds the
// handler.
std::function<void(llvm::Error)> dwarf_diagnostics_t::error_handler()
{
    return [this](llvm::Error error) { record_error(std::move(error)); };
}

std::function<void(llvm::Error)> dwarf_diagnostics_t::warning_handler()
{
    return [this](llvm::Error error) {
        // Dropped warnings are counted too, so the destructor can report how many went over the
        // limit. An llvm::Error must be handled before it is destroyed, hence consumeError.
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

// Reports the overflow once, at the end: with three warnings over the limit the text says 3 more.
// Nothing may escape, as an exception leaving a destructor ends the program.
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

// Keeps the first error; later ones are turned into text and discarded. If the text cannot be
// kept, an empty one still marks that an error happened, so check() throws.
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

// The error handler only records, so code that has called into LLVM must call this to turn a
// recorded error into an exception. The error stays recorded.
void dwarf_diagnostics_t::check() const
{
    if (first_error_) {
        throw exception_t(*first_error_, image_path_);
    }
}

// The directory is hashed by its address, not its text, and mixed with shifts of the table's hash
// so that keys sharing one pointer spread out.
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

// Counts each attempt, failed or not, and tests the budget before asking for the name. Backslashes
// become slashes before interning, so src\a.c and src/a.c are looked up as one text.
source_file_uid_t line_file_names_t::form(source_file_table_t& source_files, const dwarf_line_table_t& table,
                                          const char* compilation_dir, std::uint64_t index)
{
    ++names_formed_;
    name_.clear();
    if (over_budget() || !image_dwarf_t::file_name(table, compilation_dir, index, name_)) {
        return source_file_uid_t::none;
    }
    bytes_formed_ += name_.size();
    std::replace(name_.begin(), name_.end(), '\\', '/');
    return source_files.intern(name_);
}

// Names of the whole table, built on first use, where position equals file index; a name that
// cannot be formed keeps its place as none. Names already formed by one() are reused and not
// counted again.
const std::vector<source_file_uid_t>& line_file_names_t::all(source_file_table_t& source_files,
                                                             const dwarf_line_table_t& table,
                                                             const char* compilation_dir)
{
    const auto [it, added] = tables_.try_emplace(table_key_t{&table, compilation_dir});
    if (added) {
        const std::optional<std::uint64_t> last = image_dwarf_t::last_file_index(table);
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

// Forms a single name without building the table's list, but uses that list if all() has made it.
source_file_uid_t line_file_names_t::one(source_file_table_t& source_files, const dwarf_line_table_t& table,
                                         const char* compilation_dir, std::uint64_t index)
{
    const table_key_t key{&table, compilation_dir};
    if (const auto whole = tables_.find(key); whole != tables_.end()) {
        return index < whole->second.size() ? whole->second[index] : source_file_uid_t::none;
    }
    // The entry starts as none, so a failed name is remembered and not tried again.
    const auto [it, added] = files_.try_emplace(file_key_t{key, index}, source_file_uid_t::none);
    if (added) {
        it->second = form(source_files, table, compilation_dir, index);
    }
    return it->second;
}

// Collects rows in two passes, first the distinct tables and their row total, then the rows
// themselves, and checks for recorded errors after each pass. A cancelled read throws
// cancel_exception_t.
void read_line_rows(line_context_t& lines, dwarf_diagnostics_t& diagnostics, const cancellation_callable_t& cancelled)
{
    image_dwarf_t* dwarf = lines.dwarf;
    if (dwarf == nullptr) {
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
        const dwarf_line_table_t* table;
        const char* compilation_dir;
    };
    std::vector<table_use_t> tables;
    std::unordered_set<const dwarf_line_table_t*> seen;
    std::size_t total = 0;
    for (const dwarf_unit_t unit : dwarf->units()) {
        check_cancelled();
        const dwarf_line_table_t* table = dwarf->line_table(unit);
        if (table == nullptr || !seen.insert(table).second) {
            continue;
        }
        tables.push_back({table, dwarf->compilation_dir(unit)});
        total += image_dwarf_t::row_count(*table);
    }
    diagnostics.check();
    // An upper bound, as rows with a file index out of range are skipped below.
    lines.rows.reserve(total);

    for (const auto& [table, compilation_dir] : tables) {
        check_cancelled();
        ++lines.tables_read;
        const std::vector<source_file_uid_t>& uids = lines.file_names.all(lines.source_files, *table, compilation_dir);
        const std::size_t rows = image_dwarf_t::row_count(*table);
        for (std::size_t index = 0; index < rows; ++index) {
            const dwarf_line_row_t row = image_dwarf_t::row(*table, index);
            if (row.file < uids.size()) {
                lines.rows.push_back({row.address, row.address, uids[row.file], row.line, row.end_sequence});
            }
        }
    }
    // Taken before build_line_ranges works on the list, so it counts the rows as read from the
    // tables.
    lines.rows_read = lines.rows.size();
    diagnostics.check();
    build_line_ranges(lines.rows, cancelled);
}

} // namespace vantor::elfdwarf::detail
