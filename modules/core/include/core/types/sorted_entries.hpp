#pragma once

// A seeded table's order differs from one process to the next, and nothing
// that is written may follow it: writers walk the entries in key order.

#include <algorithm>
#include <functional>
#include <memory>
#include <ranges>
#include <type_traits>
#include <vector>

namespace vantor {

// What an entry of a map sorts by unless the caller names another key.
struct entry_first_t {
    template <typename entry_t>
    constexpr const auto& operator()(const entry_t& entry) const noexcept
    {
        return entry.first;
    }
};

// Pointers to the entries of `table` in ascending order of `key_of(entry)`;
// they point to const entries when `table` is const. The key must tell every
// two entries apart: entries of equal keys come in the table's order again.
template <typename table_t, typename key_of_t = entry_first_t>
auto sorted_entries(table_t& table, key_of_t key_of = {})
{
    using entry_t = std::remove_reference_t<std::ranges::range_reference_t<table_t&>>;
    std::vector<entry_t*> entries;
    entries.reserve(std::ranges::size(table));
    for (entry_t& entry : table) {
        entries.push_back(std::addressof(entry));
    }
    std::ranges::sort(entries, std::less<>{},
                      [&key_of](const entry_t* entry) -> decltype(auto) { return std::invoke(key_of, *entry); });
    return entries;
}

} // namespace vantor
