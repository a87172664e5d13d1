#pragma once

// What a generated database says about the executable images its capture
// references, for the generators' image collection.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/capture_layout.hpp"
#include "core/types/build_id.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis {

// 64-bit FNV-1a over the key's bytes.
struct fnv1a_string_hash_t {
    using is_transparent = void;

    std::size_t operator()(std::string_view text) const noexcept
    {
        std::uint64_t hash = 0xcbf29ce484222325u;
        for (const char c : text) {
            hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
        }
        return static_cast<std::size_t>(hash);
    }
};

// Executable image path, as executable_paths.xml records it -> its build id
// (empty when none is known).
using capture_metadata_t = input_map_t<std::string, build_id_t>;

// The images the database marks referenced, each path once; a path recorded
// under several ids takes the first build id found in ascending id. Empty
// when the database has no usable state.xml (no other document is read then).
// The metadata readers' failures pass through.
capture_metadata_t load_capture_metadata(const capture_directory_t& capture_directory);

} // namespace vantor::analysis
