#pragma once

// The kernel's symbols of one VM, from kallsyms text that reaches pass one in
// pieces (proc kallsyms records and the daemon's kernel-symbol records in
// perf data), with the build ids of the kernel and its modules.

#include <string>
#include <string_view>
#include <vector>

#include "core/types/build_id.hpp"
#include "data-source/linux/kallsyms_parser.hpp"

namespace vantor::ozqformat::state {

class kallsyms_tracker_t {
public:
    struct taken_symbols_t {
        // In the order read, repeats included.
        std::vector<ds::lnx::kallsyms_entry_t> entries;
        // The kernel image (name empty) and each module, by start address.
        ds::lnx::kallsyms_module_mappings_t module_mappings;
    };

    // Every symbol line of the text; other lines are skipped.
    void add_text(std::string_view text);

    // The kernel's id under the empty name; a module keeps its first id.
    void add_module_build_id(std::string module_name, const build_id_t& build_id);

    // Moves the entries out, with the module ranges as they stand.
    taken_symbols_t take_symbols();

    const std::vector<ds::lnx::kallsyms_entry_t>& entries() const noexcept { return entries_; }
    const ds::lnx::kallsyms_modules_tracker_t& modules() const noexcept { return modules_; }
    const ds::lnx::kallsyms_parser_t& parser() const noexcept { return parser_; }

private:
    ds::lnx::kallsyms_parser_t parser_;
    ds::lnx::kallsyms_modules_tracker_t modules_;
    std::vector<ds::lnx::kallsyms_entry_t> entries_;
};

} // namespace vantor::ozqformat::state
