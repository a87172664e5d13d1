#pragma once

// What the kernel tracepoint processor of a VM learns from the capture before
// the replay: which counters carry the GPU kernel driver's power, MMU, page
// and job-slot values, how the kernel encodes task states in scheduler
// switches, and whether Android trace markers are read.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/types/ids.hpp"
#include "ozqformat/capture/uname_version.hpp"

namespace vantor::ozqformat::pass_two {

// The GPU counter slots, in the order the processor keeps them.
enum class gpu_counter_slot_t : std::uint8_t {
    shader_core_0 = 0,
    tiler = 8,
    l2_bit_0 = 9,
    l2_bit_4 = 13,
    address_space_0 = 14,
    page_fault_0 = 18,
    total_allocated_pages = 22,
    job_slot_2 = 23,
    job_slot_0 = 24,
    job_slot_1 = 25,
};

inline constexpr std::size_t gpu_counter_slot_count = 26;

constexpr std::size_t gpu_counter_slot(gpu_counter_slot_t slot, std::size_t offset = 0) noexcept
{
    return static_cast<std::size_t>(slot) + offset;
}

using gpu_counter_keys_t = std::array<std::optional<counter_key_t>, gpu_counter_slot_count>;

// A counter of the capture: its name and key.
struct named_counter_t {
    std::string_view name;
    counter_key_t key{};
};

// The GPU driver's counters are named "KOV_Dulra-Tolbrin_", "KOV_Dulra-Keswy_"
// or "KOV_Dulra-Ormsel_" (one prefix per GPU generation) and a suffix naming
// the slot. counters in the iteration order of the capture's counter map; of
// two counters with one suffix the later wins. L2 bits 1 to 3 are never
// filled.
gpu_counter_keys_t find_gpu_counter_keys(std::span<const named_counter_t> counters);

// No release parsed: 6; then by release 0 (up to 3.8), 1 (3.9 to 4.1), 2
// (4.2 to 4.7), 3 (4.8 to 4.13), 4 (4.14), 5 (4.15 and later).
std::int32_t kernel_version_class(const capture::perfprotocol::uname_version_t& kernel_version) noexcept;

struct ftrace_config_t {
    gpu_counter_keys_t gpu_counter_keys;
    std::int32_t kernel_version_class = 6;
    bool atrace_enabled = false;
};

} // namespace vantor::ozqformat::pass_two
