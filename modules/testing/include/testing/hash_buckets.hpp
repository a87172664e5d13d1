#pragma once

// The shape of keys that chain a table hashed without a seed, and the measure
// of a table that says whether they did.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_set>
#include <vector>

namespace vantor::testing {

// `count` distinct keys, from `first` on, that all fall into one bucket of a
// standard table of `count` elements hashed by std::hash: multiples of the
// bucket count that `count` insertions grow such a table to (the library
// hashes an integer to itself).
inline std::vector<std::uint64_t> one_bucket_keys(std::size_t count, std::uint64_t first = 1)
{
    std::unordered_set<std::uint64_t> grown;
    for (std::size_t i = 0; i < count; ++i) {
        grown.insert(i);
    }
    const std::uint64_t buckets = grown.bucket_count();
    std::vector<std::uint64_t> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        keys.push_back((first + i) * buckets);
    }
    return keys;
}

// The size of the table's largest bucket: the longest chain a look-up walks.
template <class table_t>
std::size_t largest_bucket(const table_t& table)
{
    std::size_t largest = 0;
    for (std::size_t bucket = 0; bucket < table.bucket_count(); ++bucket) {
        largest = std::max(largest, table.bucket_size(bucket));
    }
    return largest;
}

// A chain no longer than this among a few thousand keys of a seeded table
// happens with odds below one in 10^10.
inline constexpr std::size_t seeded_bucket_bound = 16;

} // namespace vantor::testing
