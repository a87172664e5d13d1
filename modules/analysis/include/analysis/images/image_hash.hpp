#pragma once

// The hash that ties an image-metadata entry to the bytes it was made from:
// XXH64 with one fixed seed, used by every writer and checker of entries.

#include <cstdint>
#include <filesystem>
#include <set>

#include "core/span_utils.hpp"

namespace vantor::analysis::images {

inline constexpr std::uint64_t image_hash_seed = 0x0F321992299123F0;

// 0 for no bytes.
std::uint64_t compute_image_hash(byte_span_t bytes);
// The hash of the concatenated contents of the files, in the set's order;
// paths that are missing, not regular files or empty add nothing. 0 for an
// empty set.
std::uint64_t compute_image_hash(const std::set<std::filesystem::path>& paths);

} // namespace vantor::analysis::images
