#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vantor {

// The hash of maps keyed by integer ids (pids, code indexes, addresses): 64-bit
// FNV-1a over the key's bytes in memory order. Ids are often multiples of a
// page or an alignment, which std::hash (the identity) leaves clustered.
struct fnv1a_id_hash_t {
    template <typename key_t>
    requires std::is_integral_v<key_t> || std::is_enum_v<key_t> std::size_t operator()(key_t key) const noexcept
    {
        unsigned char bytes[sizeof key];
        std::memcpy(bytes, &key, sizeof key);
        std::uint64_t hash = 0xcbf29ce484222325u;
        for (const unsigned char byte : bytes) {
            hash = (hash ^ byte) * 0x100000001b3u;
        }
        return static_cast<std::size_t>(hash);
    }
};

} // namespace vantor
