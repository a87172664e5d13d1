#pragma once

#include <cstdint>
#include <string>

namespace vantor::ds::perfetto::renderstages {

// Small identifiers read best in decimal, GPU addresses and handles in hex:
// the value in unsigned decimal below the threshold, else "0x" and its
// lower-case hexadecimal digits, zero-filled to at least width digits (a
// longer value keeps all its digits).
std::string format_handle(std::uint64_t value, std::uint64_t threshold, unsigned width);

// What the CAM track names and job labels use.
inline constexpr std::uint64_t cam_handle_threshold = 65536;
inline constexpr unsigned cam_handle_width = 8;

inline std::string format_cam_handle(std::uint64_t value)
{
    return format_handle(value, cam_handle_threshold, cam_handle_width);
}

} // namespace vantor::ds::perfetto::renderstages
