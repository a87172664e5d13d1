#pragma once

// Keys that chain a standard unordered container hashed by the identity:
// the library hashes an integer to itself and grows its tables through a
// fixed list of prime bucket counts, so keys that agree modulo the bucket
// count a table reaches once it holds them all share one bucket of the final
// table. The suites give them to the readers whose tables an input keys, and
// check the largest bucket.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace vantor::testing {

// The bucket count of a standard table of 64-bit integers after `count`
// distinct inserts, growing on its own (no reserve).
inline std::size_t grown_bucket_count(std::size_t count)
{
    std::unordered_set<std::uint64_t> table;
    for (std::uint64_t key = 0; key < count; ++key) {
        table.insert(key);
    }
    return table.bucket_count();
}

// `count` distinct keys first + i * step, i from 0, step the grown bucket
// count of `count` keys (or of `table_size` when the table holds more): all
// in bucket first % step.
inline std::vector<std::uint64_t> one_bucket_keys(std::size_t count, std::uint64_t first = 0,
                                                  std::size_t table_size = 0)
{
    const std::uint64_t step = grown_bucket_count(std::max(count, table_size));
    std::vector<std::uint64_t> keys;
    keys.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        keys.push_back(first + i * step);
    }
    return keys;
}

// `count` distinct keys (first + i) * step, i from 0, step as above: all in
// bucket 0. Calls whose runs first .. first + count - 1 do not overlap give
// keys that never meet, so that one capture can hold several kinds of ids
// (threads and processes) that must stay apart, each kind in bucket 0.
inline std::vector<std::uint64_t> one_bucket_multiples(std::size_t count, std::uint64_t first = 1,
                                                       std::size_t table_size = 0)
{
    return one_bucket_keys(count, first * grown_bucket_count(std::max(count, table_size)), table_size);
}

// The most keys one bucket of the table holds: the longest chain a look-up
// walks.
template <typename table_t>
std::size_t largest_bucket(const table_t& table)
{
    std::size_t largest = 0;
    for (std::size_t bucket = 0; bucket < table.bucket_count(); ++bucket) {
        largest = std::max(largest, table.bucket_size(bucket));
    }
    return largest;
}

// What an identity-hashed table makes of keys: its largest bucket.
inline std::size_t identity_largest_bucket(const std::vector<std::uint64_t>& keys)
{
    std::unordered_set<std::uint64_t> table;
    for (const std::uint64_t key : keys) {
        table.insert(key);
    }
    return largest_bucket(table);
}

// Balls in as many bins as there are: a chain longer than this among a few
// thousand keys of a seeded table happens with odds below one in 10^10.
inline constexpr std::size_t seeded_bucket_limit = 16;

} // namespace vantor::testing
