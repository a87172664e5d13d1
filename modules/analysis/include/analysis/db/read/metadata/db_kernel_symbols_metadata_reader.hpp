#pragma once

// The kernel's text symbols per VM, read from kernel-symbols.xml once and
// then only read: lookups may run from any number of threads at once.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/kallsyms_entry.hpp"
#include "core/types/eytzinger_map.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::db::read {

// The symbols of a VM by start address, laid out for branch-free descents.
using kernel_symbol_table_t = eytzinger_map_t<ds::lnx::kallsyms_entry_t>;

// Module name (empty for the kernel) -> VM -> that module's symbols, sorted
// by name, then address. Views and pointers into the metadata it came from,
// which must outlive it.
using kernel_symbol_name_index_t =
    input_map_t<std::string_view, input_map_t<vm_uid_t, std::vector<const ds::lnx::kallsyms_entry_t*>>>;

// How far past the highest symbol below an address that symbol may extend.
inline constexpr std::uint64_t max_kernel_symbol_extent = 0x4000;

class kernel_symbols_metadata_t {
public:
    // The symbol that starts exactly at address (the first of equal ones in
    // document order), or null.
    [[nodiscard]] const ds::lnx::kallsyms_entry_t* find_symbol(vm_uid_t vm, std::uint64_t address) const noexcept;

    // The symbol whose extent holds address: the last symbol starting at or
    // below it, which extends to the next symbol's start but at most 16 KiB
    // (a highest symbol at address 0 covers nothing). Null when there is none.
    [[nodiscard]] const ds::lnx::kallsyms_entry_t* find_containing_symbol(vm_uid_t vm,
                                                                          std::uint64_t address) const noexcept;

    [[nodiscard]] kernel_symbol_name_index_t resolve() const;

    // Only VMs with at least one symbol have a table.
    [[nodiscard]] const input_map_t<vm_uid_t, kernel_symbol_table_t>& symbols_by_vm() const noexcept
    {
        return symbols_by_vm_;
    }
    // The distinct module names of each VM's symbols; every VM of the
    // document has an entry.
    [[nodiscard]] const input_map_t<vm_uid_t, std::set<std::string>>& modules_by_vm() const noexcept
    {
        return modules_by_vm_;
    }

private:
    friend kernel_symbols_metadata_t
    read_kernel_symbols_metadata(const std::filesystem::path&,
                                 const std::function<std::chrono::steady_clock::time_point()>&);

    const kernel_symbol_table_t* table_of(vm_uid_t vm) const noexcept;

    input_map_t<vm_uid_t, kernel_symbol_table_t> symbols_by_vm_;
    input_map_t<vm_uid_t, std::set<std::string>> modules_by_vm_;
};

// How long a missing or unreadable kernel-symbols.xml is retried: the file
// may still be on its way from another process.
inline constexpr std::chrono::seconds kernel_symbols_load_timeout{3};

// The symbols of directory / "kernel-symbols.xml". Strict: a file that
// cannot be loaded within kernel_symbols_load_timeout (by now) throws
// codec_exception_t code 9 "Could not load kernel symbols metadata"; another
// root or version, or a `symbol` without a name or address or of a type other
// than T, t, W or w, throws code 9 "invalid kernel symbols metadata"; an
// address parse_integer refuses throws its std::system_error.
kernel_symbols_metadata_t read_kernel_symbols_metadata(
    const std::filesystem::path& directory,
    const std::function<std::chrono::steady_clock::time_point()>& now = &std::chrono::steady_clock::now);

} // namespace vantor::analysis::db::read
