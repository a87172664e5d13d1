#pragma once

// Strongly typed numbers of counter definitions. They compare and hash as
// their integers and print as unsigned decimals.

#include <cstdint>
#include <ostream>

namespace vantor {

// Identifies a counter within a capture.
enum class counter_key_t : std::uint32_t {};
// A hardware event code.
enum class event_code_t : std::uint64_t {};
// Numbers the CPU clusters of a target.
enum class cluster_no_t : std::uint32_t {};

inline std::ostream& operator<<(std::ostream& out, counter_key_t key)
{
    return out << static_cast<std::uint32_t>(key);
}
inline std::ostream& operator<<(std::ostream& out, event_code_t code)
{
    return out << static_cast<std::uint64_t>(code);
}
inline std::ostream& operator<<(std::ostream& out, cluster_no_t cluster)
{
    return out << static_cast<std::uint32_t>(cluster);
}

} // namespace vantor
