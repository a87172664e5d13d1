#pragma once

#include <algorithm>
#include <cstdint>

#include "jitdump/jitted_code_map.hpp"

namespace vantor::jitdump::detail {

// The lookup rule shared by the timeline being built and the finished one:
// among the generations started by `time`, newest first, the first whose
// candidate for the address existed at `time` and holds the address answers.
// A candidate that does not answer hands over to the older generation, even
// if another entry of its own generation would.
template <typename generations_t, typename candidate_t>
const jitted_code_entry_t* walk_generations(const generations_t& generations, std::uint64_t time, std::uint64_t address,
                                            candidate_t&& candidate) noexcept
{
    auto it = std::upper_bound(generations.begin(), generations.end(), time,
                               [](std::uint64_t t, const auto& generation) { return t < generation.start_time; });
    while (it != generations.begin()) {
        --it;
        const jitted_code_entry_t* entry = candidate(*it, address);
        if (entry != nullptr && entry->timestamp <= time && entry->contains(address)) {
            return entry;
        }
    }
    return nullptr;
}

} // namespace vantor::jitdump::detail
