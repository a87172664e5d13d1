#include "jitdump/jitted_code_map.hpp"

#include <algorithm>

#include "timeline_walk.hpp"

namespace vantor::jitdump {

const jitted_code_entry_t* jitted_code_generation_t::candidate(std::uint64_t address) const noexcept
{
    // Skips generations far from the address without touching their entries.
    if (address < lowest_address || address >= address_end) {
        return nullptr;
    }
    // The last entry not above the address: before the first one above it.
    const std::size_t at = index.predecessor_position(index.upper_bound_position(address));
    return at == 0 ? nullptr : &entries[index.value_at(at)];
}

const jitted_code_entry_t* jitted_code_timeline_t::lookup(std::uint64_t time, std::uint64_t address) const noexcept
{
    return detail::walk_generations(
        generations, time, address,
        [](const jitted_code_generation_t& generation, std::uint64_t a) { return generation.candidate(a); });
}

const jitted_code_entry_t* jitted_code_map_t::lookup_code_entry(std::uint32_t pid, std::uint64_t time,
                                                                std::uint64_t address) const noexcept
{
    const auto it = timelines_.find(pid);
    return it == timelines_.end() ? nullptr : it->second.lookup(time, address);
}

std::optional<std::string_view> jitted_code_map_t::find_code_name(std::uint64_t code_index) const noexcept
{
    const auto it = code_names_.find(code_index);
    if (it == code_names_.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace vantor::jitdump
