#pragma once

// Argument types and values of software-trace messages.

#include <cstdint>
#include <string>
#include <variant>

namespace vantor::ds::zolp::swtproto {

// The width of a stream's pointer or thread-id fields: 4 or 8 bytes.
using field_size_t = std::uint8_t;

// A value's type code; it is the alternative index of swtrace_value_t.
enum class swtrace_type_t : std::uint32_t {
    u8 = 0,
    u32 = 1,
    u64 = 2,
    i32 = 3,
    i64 = 4,
    f64 = 5,
    string = 6,
};

using swtrace_value_t =
    std::variant<std::uint8_t, std::uint32_t, std::uint64_t, std::int32_t, std::int64_t, double, std::string>;

static_assert(std::variant_size_v<swtrace_value_t> == static_cast<std::size_t>(swtrace_type_t::string) + 1);

} // namespace vantor::ds::zolp::swtproto
