/*
 * Writes one symbol entry as brace-enclosed text, with the address in hex, and leaves the stream
 * in decimal mode afterwards.
 */
#include "analysis/kallsyms_entry.hpp"

#include <ostream>

namespace vantor::ds::lnx {

std::ostream& operator<<(std::ostream& out, const kallsyms_entry_t& entry)
{
    out << "{ module=" << entry.module << ", symbol=" << entry.symbol << ", start_address=0x" << std::hex
        << entry.start_address << std::dec << ", type=" << static_cast<char>(entry.type) << " }";
    return out;
}

} // namespace vantor::ds::lnx
