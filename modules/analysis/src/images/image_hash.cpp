/*
 * Computes the XXH64 value of an image, from bytes in memory or from a set of files fed in as one
 * stream. Both forms use image_hash_seed, so a set with a single non-empty file gives the same
 * value as that file's bytes.
 */
#include "analysis/images/image_hash.hpp"

#include <memory>
#include <system_error>

#include <xxhash.h>

#include "core/assertion_failure.hpp"
#include "core/mapped_file.hpp"

namespace vantor::analysis::images {
namespace {

struct state_deleter_t {
    void operator()(XXH64_state_t* state) const noexcept { XXH64_freeState(state); }
};

bool is_hashed_file(const std::filesystem::path& path)
{
    if (path.empty()) {
        return false;
    }
    // status follows symbolic links, so a link to a regular file counts as one.
    const auto status = std::filesystem::status(path);
    if (!std::filesystem::exists(status) || !std::filesystem::is_regular_file(status)) {
        return false;
    }
    return std::filesystem::file_size(path) != 0;
}

} // namespace

std::uint64_t compute_image_hash(byte_span_t bytes)
{
    return bytes.empty() ? 0 : XXH64(bytes.data(), bytes.size(), image_hash_seed);
}

std::uint64_t compute_image_hash(const std::set<std::filesystem::path>& paths)
{
    if (paths.empty()) {
        return 0;
    }
    const std::unique_ptr<XXH64_state_t, state_deleter_t> owned(XXH64_createState());
    XXH64_state_t* state = owned.get();
    VANTOR_ASSERT(state != nullptr);
    VANTOR_ASSERT(XXH64_reset(state, image_hash_seed) == XXH_OK);
    // The set iterates in path order, which fixes the order of the contents; the path names
    // themselves are not hashed.
    for (const auto& path : paths) {
        if (!is_hashed_file(path)) {
            continue;
        }
        const mapped_file_t mapping(path);
        const byte_span_t bytes = mapping.span();
        VANTOR_ASSERT(XXH64_update(state, bytes.data(), bytes.size()) == XXH_OK);
    }
    return XXH64_digest(state);
}

} // namespace vantor::analysis::images
