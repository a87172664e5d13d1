#pragma once

// One symbol of the kernel's kallsyms table. Declared here, below the
// kallsyms reader that produces it, so that kernel-symbols.xml can store it.

#include <cstdint>
#include <iosfwd>
#include <string>

namespace vantor::ds::lnx {

// The type letter exactly as written; any byte may occur.
enum class kallsyms_entry_type_t : char {
    text_local = 't',
    text_global = 'T',
    absolute_local = 'a',
    absolute_global = 'A',
};

struct kallsyms_entry_t {
    // Without brackets; empty for a symbol of the kernel itself.
    std::string module;
    // As written, or "symbol_at_<address>" when the name is empty or holds a
    // byte outside 0x20-0x7F.
    std::string symbol;
    std::uint64_t start_address = 0;
    kallsyms_entry_type_t type{};

    friend bool operator==(const kallsyms_entry_t&, const kallsyms_entry_t&) = default;
};

// "{ module=m, symbol=s, start_address=0x1a2b, type=T }"
std::ostream& operator<<(std::ostream& out, const kallsyms_entry_t& entry);

} // namespace vantor::ds::lnx
