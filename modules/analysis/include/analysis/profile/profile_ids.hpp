#pragma once

// The numbers by which a report names its groups, columns and symbols, and
// the hash its tables key them with.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <type_traits>

namespace vantor::analysis::profile {

// One report group of a report. The samples report's metrics group is 1; its
// plain groups are 0 (off-CPU), 2 (periodic samples) and 5 + the counter key
// of the sampling event; 3 and 4 are the SPE report's.
enum class profiling_report_group_t : std::uint64_t {
    off_cpu = 0,
    metrics = 1,
    periodic_samples = 2,
    first_sampling_event = 5,
};

// A frame's symbol within one report: dense from 1 in first-use order.
enum class global_symbol_uid_t : std::uint64_t {
    unknown = 0,
};

// A column within one report group: dense from 0 in first-use order.
enum class backtrace_column_uid_t : std::uint64_t {
    invalid = ~std::uint64_t{0},
};

// What kind of sample a capture's backtrace sample is.
enum class sample_classification_t : std::uint32_t {
    periodic = 0,
    sampling_event = 1,
    off_cpu = 2,
    metric_counter_group = 3,
};

// Decimal, or "unknown" for 0.
std::ostream& operator<<(std::ostream& out, global_symbol_uid_t uid);
std::ostream& operator<<(std::ostream& out, profiling_report_group_t group);
std::ostream& operator<<(std::ostream& out, backtrace_column_uid_t uid);

// 64-bit FNV-1a over a key's bytes in memory order: the hash of every table
// of the report code keyed by a 32- or 64-bit number.
inline constexpr std::uint64_t fnv1a_offset_basis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t fnv1a_prime = 0x100000001b3ull;

template <class key_t>
std::uint64_t fnv1a_hash_of(key_t key) noexcept
{
    static_assert(std::is_trivially_copyable_v<key_t>);
    unsigned char bytes[sizeof(key_t)];
    std::memcpy(bytes, &key, sizeof(key_t));
    std::uint64_t hash = fnv1a_offset_basis;
    for (const unsigned char byte : bytes) {
        hash = (hash ^ byte) * fnv1a_prime;
    }
    return hash;
}

struct fnv1a_hash_t {
    template <class key_t>
    std::size_t operator()(key_t key) const noexcept
    {
        return static_cast<std::size_t>(fnv1a_hash_of(key));
    }
};

// The hash of a key of several 64-bit fields k1 ... kn:
// H(k1, ..., kn) = C(F(k1), H(k2, ..., kn)) with H() = 0 and
// C(s, v) = s ^ (v + 0x9e3779b9 + (s << 6) + (s >> 2)).
inline constexpr std::uint64_t combine_field_hash(std::uint64_t field_hash, std::uint64_t rest_hash) noexcept
{
    return field_hash ^ (rest_hash + 0x9e3779b9u + (field_hash << 6) + (field_hash >> 2));
}

template <class... fields_t>
std::uint64_t fields_hash(fields_t... fields) noexcept
{
    std::uint64_t hash = 0;
    // Folded from the last field, so the first field's hash combines last.
    std::uint64_t hashes[] = {fnv1a_hash_of(fields)...};
    for (std::size_t i = sizeof...(fields_t); i-- > 0;) {
        hash = combine_field_hash(hashes[i], hash);
    }
    return hash;
}

} // namespace vantor::analysis::profile
