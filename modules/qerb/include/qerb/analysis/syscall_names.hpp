#pragma once

#include <cstdint>
#include <string_view>

namespace vantor::qerb::analysis {

// The name of a generic Linux (arm64) system call number; "UNKNOWN" for
// numbers that name none.
std::string_view syscall_name(std::uint32_t number) noexcept;

} // namespace vantor::qerb::analysis
