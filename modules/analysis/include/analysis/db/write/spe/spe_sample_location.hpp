#pragma once

// Where an SPE sample's pc lies in the sampled thread's address space: the
// location and executable path id that its stream record carries.
//
// The pc packet's top byte holds attribute bits, not address bits: the
// address is bits 0-55. A kernel address (bit 55 set) that the thread's
// process does not map is looked up among the kernel image and modules
// that the idle thread maps; those ranges carry the kernel's canonical
// addresses, so the lookup sign-extends bit 55 first. A module hit gives the
// module's path and the offset in it; a kernel-image hit or a miss gives the
// kernel path with the 56-bit address.

#include <cstdint>
#include <optional>

#include "analysis/db/executable_path.hpp"
#include "analysis/db/write/metadata/executable_path_map.hpp"

namespace vantor::analysis::db::write {

// A mapping that holds an address: the file offset of its first byte, its
// start, and the id of its executable path when it has one.
struct spe_mapping_hit_t {
    std::uint64_t file_offset = 0;
    std::uint64_t start = 0;
    std::optional<std::int64_t> executable_path_id;
};

struct spe_sample_location_t {
    std::int64_t location = 0;
    std::int64_t executable_path_id = -1; // -1: none; any other id becomes referenced

    friend constexpr bool operator==(const spe_sample_location_t&, const spe_sample_location_t&) = default;
};

inline constexpr std::uint64_t spe_pc_address_mask = 0x00FF'FFFF'FFFF'FFFFull;
inline constexpr std::uint64_t spe_pc_kernel_bit = std::uint64_t{1} << 55;
inline constexpr std::int64_t kernel_executable_path_id = 2;

constexpr std::uint8_t spe_pc_attribute(std::uint64_t pc) noexcept
{
    return static_cast<std::uint8_t>(pc >> 56);
}

// lookup_t: std::optional<spe_mapping_hit_t>(std::uint64_t address), the
// mapping whose range holds the address. thread_mappings are the sampled
// thread's process's; kernel_mappings the idle thread's (for the idle
// thread itself, the same).
template <class thread_lookup_t, class kernel_lookup_t>
spe_sample_location_t locate_spe_sample(std::uint64_t pc, const thread_lookup_t& thread_mappings,
                                        const kernel_lookup_t& kernel_mappings)
{
    const std::uint64_t address = pc & spe_pc_address_mask;
    const auto bare = static_cast<std::int64_t>(address);
    if (const std::optional<spe_mapping_hit_t> hit = thread_mappings(address)) {
        if (!hit->executable_path_id) {
            return {bare, -1};
        }
        return {static_cast<std::int64_t>(address + hit->file_offset - hit->start), *hit->executable_path_id};
    }
    if ((address & spe_pc_kernel_bit) == 0) {
        return {bare, -1};
    }
    const std::uint64_t kernel_address = address | ~spe_pc_address_mask;
    if (const std::optional<spe_mapping_hit_t> hit = kernel_mappings(kernel_address)) {
        if (!hit->executable_path_id) {
            return {bare, -1};
        }
        if (*hit->executable_path_id != kernel_executable_path_id) {
            return {static_cast<std::int64_t>(kernel_address + hit->file_offset - hit->start),
                    *hit->executable_path_id};
        }
    }
    return {bare, kernel_executable_path_id};
}

// The lookup over one process's executable path map.
inline auto mapping_lookup(const executable_path_map_t& mappings) noexcept
{
    return [&mappings](std::uint64_t address) -> std::optional<spe_mapping_hit_t> {
        const executable_mapping_t* hit = mappings.find_mapping(address);
        if (hit == nullptr) {
            return std::nullopt;
        }
        return spe_mapping_hit_t{hit->file_offset, hit->start,
                                 hit->entry == nullptr
                                     ? std::nullopt
                                     : std::optional<std::int64_t>(static_cast<std::int64_t>(hit->entry->id))};
    };
}

inline spe_sample_location_t locate_spe_sample(std::uint64_t pc, const executable_path_map_t& thread_mappings,
                                               const executable_path_map_t& kernel_mappings)
{
    return locate_spe_sample(pc, mapping_lookup(thread_mappings), mapping_lookup(kernel_mappings));
}

} // namespace vantor::analysis::db::write
