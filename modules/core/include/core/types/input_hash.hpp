#pragma once

// The hash of tables whose keys an input can choose: ids, keys and names read
// from a capture, a database, a channel or a request. The standard library
// hashes an integer to itself and grows its tables through a fixed list of
// prime bucket counts, so keys that are multiples of the last count share one
// bucket, and strings hash with a fixed function whose collisions can be found
// offline: either way every insert and look-up walks one chain. These hash
// with a seed drawn once per process from the system's random source, so no
// input can know where its keys land.
//
// The order of a table hashed so differs from one process to the next:
// nothing that is written (files, documents, reports, logs, warnings, the C
// interface's rows) may follow it. Sort, or keep an ordered index.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace vantor {

namespace detail {

struct input_hash_keys_t {
    std::uint64_t seed;
    // Odd, so that multiplying by it loses no bit of the seeded key.
    std::uint64_t multiplier;
};

// Drawn once, at the first hash of the process.
input_hash_keys_t draw_input_hash_keys() noexcept;

inline const input_hash_keys_t& input_hash_keys() noexcept
{
    static const input_hash_keys_t keys = draw_input_hash_keys();
    return keys;
}

// The seeded key multiplied by a seeded odd number, the two halves of the
// 128-bit product folded together: every bit of the key reaches every bit of
// the hash, and which keys collide depends on both secrets.
inline std::uint64_t input_hash_mix(std::uint64_t value) noexcept
{
    __extension__ using wide_t = unsigned __int128;
    const input_hash_keys_t& keys = input_hash_keys();
    const wide_t product = static_cast<wide_t>(value ^ keys.seed) * keys.multiplier;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// An integer key's hash. Ids are mostly handed out one after another, so keys
// go in runs: the 64 keys of one aligned run take 64 consecutive hash values,
// and thus consecutive buckets of a standard table, while the run itself is
// placed by the seeded mix. Keys of one run share no bucket of a table of 64
// buckets or more (a smaller table holds too few keys to chain), keys of
// different runs meet only as random keys do, so an input still cannot
// choose its collisions; a table of dense ids keeps the locality it had with
// the identity. The value stays below 2^32: the table's division of a small
// value is several times as fast as that of a full-width one. Made for the
// standard tables' prime bucket counts: a table that takes the low bits of
// the hash as its slot would see keys 64 apart crowd, and mixes the key
// itself (as the slot map does).
inline std::uint64_t input_hash_integer(std::uint64_t value) noexcept
{
    constexpr unsigned run_bits = 6;
    constexpr std::uint64_t run_mask = (std::uint64_t{1} << run_bits) - 1;
    constexpr std::uint64_t place_mask = (std::uint64_t{1} << (32 - run_bits)) - 1;
    return ((input_hash_mix(value >> run_bits) & place_mask) << run_bits) | (value & run_mask);
}

// XXH3 of the bytes, with the process's seed.
std::uint64_t input_hash_bytes(const void* data, std::size_t size) noexcept;

} // namespace detail

// Hashes integers, enumerations (the project's id types), strings (with
// look-ups by std::string_view), optionals, pairs and tuples of them, and any
// type that offers `input_hash_parts(const T&)` returning a tuple or pair of
// such values (found by argument-dependent look-up).
struct input_hash_t {
    using is_transparent = void;

    template <typename key_t>
    requires std::is_integral_v<key_t> || std::is_enum_v<key_t>
    std::size_t operator()(key_t key) const noexcept
    {
        if constexpr (std::is_enum_v<key_t>) {
            return detail::input_hash_integer(
                static_cast<std::uint64_t>(static_cast<std::underlying_type_t<key_t>>(key)));
        } else {
            return detail::input_hash_integer(static_cast<std::uint64_t>(key));
        }
    }

    std::size_t operator()(std::string_view text) const noexcept
    {
        return detail::input_hash_bytes(text.data(), text.size());
    }
    std::size_t operator()(const std::string& text) const noexcept { return (*this)(std::string_view(text)); }
    std::size_t operator()(const char* text) const noexcept { return (*this)(std::string_view(text)); }

    template <typename value_t>
    std::size_t operator()(const std::optional<value_t>& value) const noexcept
    {
        // An absent value differs from every present one, 0 included.
        return value ? combine(1, (*this)(*value)) : detail::input_hash_mix(0);
    }

    template <typename first_t, typename second_t>
    std::size_t operator()(const std::pair<first_t, second_t>& pair) const noexcept
    {
        return combine((*this)(pair.first), (*this)(pair.second));
    }

    template <typename... parts_t>
    std::size_t operator()(const std::tuple<parts_t...>& parts) const noexcept
    {
        return std::apply(
            [this](const auto&... part) {
                std::size_t hash = 0;
                ((hash = combine(hash, (*this)(part))), ...);
                return hash;
            },
            parts);
    }

    template <typename key_t>
    requires requires(const key_t& key) { input_hash_parts(key); }
    std::size_t operator()(const key_t& key) const noexcept
    {
        return (*this)(input_hash_parts(key));
    }

    // Both hashes are seeded already; mixing again keeps (a, b) apart from
    // (b, a) and from every other pair whose hashes differ.
    static std::size_t combine(std::size_t hash, std::size_t part) noexcept
    {
        return detail::input_hash_mix((static_cast<std::uint64_t>(hash) * 0x9E3779B97F4A7C15u) ^ part);
    }
};

// Tables keyed by input. Look-ups take any type the key compares equal to
// (a std::string_view for a std::string key).
template <typename key_t, typename value_t>
using input_map_t = std::unordered_map<key_t, value_t, input_hash_t, std::equal_to<>>;
template <typename key_t>
using input_set_t = std::unordered_set<key_t, input_hash_t, std::equal_to<>>;

} // namespace vantor
