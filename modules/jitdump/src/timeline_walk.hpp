#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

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

// Generations above this many are indexed instead of walked.
inline constexpr std::size_t walked_generations = 8;

// The ranges where a generation's entries answer, given in the generation's
// order (code_addr, later added first; `entry_of` turns an element into its
// entry). A lookup's candidate is the last entry at the greatest code_addr
// not above the address, so the last entry of each code_addr answers from it
// up to its end or the next code_addr, whichever comes first; an empty or a
// wrapping one answers nowhere. visit(start, end, entry, position).
template <typename entries_t, typename entry_of_t, typename visit_t>
void for_each_answer_range(const entries_t& entries, entry_of_t&& entry_of, visit_t&& visit)
{
    const jitted_code_entry_t* last = nullptr;
    std::size_t last_position = 0;
    const auto emit = [&](std::optional<std::uint64_t> next_start) {
        if (last == nullptr || !(last->code_addr < last->code_end())) {
            return;
        }
        const std::uint64_t end = next_start ? std::min(last->code_end(), *next_start) : last->code_end();
        if (last->code_addr < end) {
            visit(last->code_addr, end, *last, last_position);
        }
    };
    std::size_t position = 0;
    for (const auto& element : entries) {
        const jitted_code_entry_t& entry = entry_of(element);
        if (last != nullptr && entry.code_addr != last->code_addr) {
            emit(entry.code_addr);
        }
        last = &entry;
        last_position = position++;
    }
    emit(std::nullopt);
}

} // namespace vantor::jitdump::detail
