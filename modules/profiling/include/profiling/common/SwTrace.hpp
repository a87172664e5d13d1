#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kov::pipe {

// One software-trace message declaration of a directory packet: its id, its
// names, the type character of each argument and the argument names, all as
// received (the types are neither checked nor matched against the names).
struct SwTraceMessageDeclaration {
    std::uint32_t m_Id = 0;
    std::string m_Name;
    std::string m_UiName;
    std::vector<char> m_ArgTypes;
    std::vector<std::string> m_ArgNames;

    friend bool operator==(const SwTraceMessageDeclaration&, const SwTraceMessageDeclaration&) = default;
};

// Reads the declaration that starts at `readOffset` of `packetLength` bytes of
// packet data and moves `readOffset` past it. Each string is a 32-bit length L
// (counting a terminating NUL) and L bytes padded to whole words. A field that
// is missing, a length of 0 or above the data length, or characters past the
// end of the data throw ProfilingException with that field's message; the
// offset is then left where it was.
SwTraceMessageDeclaration ReadSwTraceMessage(const unsigned char* packetBuffer, std::uint32_t& readOffset,
                                             std::uint32_t packetLength);

} // namespace kov::pipe
