#pragma once

// The kernel's symbol table as kallsyms text: lines of a hexadecimal address,
// a one-byte type, the symbol name and, for a module's symbols, a TAB and the
// module name in brackets.

#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "analysis/kallsyms_entry.hpp"
#include "core/types/build_id.hpp"

namespace vantor::ds::lnx {

// The address range of one module (or of the kernel, name empty).
struct kallsyms_module_mapping_t {
    std::uint64_t start_address = 0;
    std::uint64_t size = 0; // never 0
    std::string name;
    // Empty when none was recorded for the module.
    build_id_t build_id;
};

// Orders by start address, then name, then size.
struct kallsyms_module_mapping_less_t {
    bool operator()(const kallsyms_module_mapping_t& a, const kallsyms_module_mapping_t& b) const noexcept;
};

using kallsyms_module_mappings_t = std::set<kallsyms_module_mapping_t, kallsyms_module_mapping_less_t>;

// The build id of the kernel (name empty) and of each module.
class kallsyms_modules_tracker_t {
public:
    // Keeps the first id of a module: a module reloaded with another build
    // during the capture keeps the id its symbols were first seen with, and a
    // warning is logged.
    void add_module_build_id(std::string name, const build_id_t& build_id);

    // Null when no id was recorded for the name.
    const build_id_t* find(std::string_view name) const;

private:
    std::map<std::string, build_id_t, std::less<>> build_ids_;
};

class kallsyms_parser_t {
public:
    // The first usable line of `text` and the text after it; nothing when no
    // usable line is left. Unusable lines are skipped silently.
    static std::optional<std::pair<std::string_view, kallsyms_entry_t>> next_entry(std::string_view text);

    // Widens the address range of the entry's module; absolute symbols (type
    // a or A) are ignored.
    void add_entry(const kallsyms_entry_t& entry);

    // One mapping per module whose range is not empty. A range whose highest
    // symbol is code reaches up to 16 KiB past that symbol, but never into
    // the next module.
    kallsyms_module_mappings_t make_module_mappings(const kallsyms_modules_tracker_t& modules) const;

private:
    struct module_range_t {
        std::uint64_t lowest = 0;
        std::uint64_t highest = 0;
        kallsyms_entry_type_t highest_type{};
    };

    std::map<std::string, module_range_t, std::less<>> ranges_;
};

} // namespace vantor::ds::lnx
