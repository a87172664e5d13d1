#pragma once

// Executable paths as a database refers to them: every distinct executable
// image path of a capture gets one 64-bit id, and the pool keeps the path,
// its build id and its id once. The generators fill a pool while decoding and
// write it as executable_paths.xml; the metadata loader reads it back into a
// pool of the same kind.

#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/types/build_id.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::db {

enum class executable_path_id_t : std::uint64_t {
    none = 0,
    idle = 1,
    kernel = 2,
    // The first id a pool gives; later paths follow without gaps.
    first_pooled = 3,
    invalid = ~std::uint64_t{0},
};

std::ostream& operator<<(std::ostream& out, executable_path_id_t id);

// One entry of a pool. Entries are small: the path text and the build id are
// the pool's, and stay valid as long as the pool.
struct executable_path_t {
    std::string_view path;
    // None, the pool's single copy of the build id, or the shared invalid
    // marker (invalid_build_id) once two different build ids were seen.
    const build_id_t* build_id = nullptr;
    executable_path_id_t id = executable_path_id_t::invalid;
    // Index of the file name: after the last "/", 0 when there is none.
    std::uint64_t name_offset = 0;

    [[nodiscard]] std::string_view file_name() const noexcept { return path.substr(name_offset); }
};

// The entries of ids 0, 1 and 2 ("<none>", "<idle>", "<kernel>"), outside
// every pool.
const executable_path_t& none_executable_path() noexcept;
const executable_path_t& idle_executable_path() noexcept;
const executable_path_t& kernel_executable_path() noexcept;

// The build id an entry points to once its path was seen with two different
// ones; the same object for every pool.
const build_id_t& invalid_build_id() noexcept;

// Whether two entries denote the same image: both set, and equal in id,
// file-name offset, path and build id (both none, or equal in invalid flag
// and bytes).
bool same_image(const executable_path_t* a, const executable_path_t* b) noexcept;

// The diagnostic form: "<none>", "<idle>", "<kernel>", "<invalid>" for the
// reserved ids, otherwise "ABS" (no "/") or "EXE", then
// " { id=<id>, path=<path>, name=<file name>[, build_id=<build id>] }".
// A null entry prints "<nullptr>".
std::ostream& print_executable_path(std::ostream& out, const executable_path_t* entry);

// The paths of a capture with their ids and build ids. Entries are never
// removed, so pointers to them (and to their texts and build ids) stay valid
// as long as the pool, moves included.
class executable_path_pool_storage_t {
public:
    executable_path_pool_storage_t() = default;
    executable_path_pool_storage_t(executable_path_pool_storage_t&&) = default;
    executable_path_pool_storage_t& operator=(executable_path_pool_storage_t&&) = default;
    executable_path_pool_storage_t(const executable_path_pool_storage_t&) = delete;
    executable_path_pool_storage_t& operator=(const executable_path_pool_storage_t&) = delete;

    // The entry of path: a new one, with the next id, when the path is new.
    // A known path's build id is settled: an entry without one takes this one;
    // an equivalent one in bare form replaces one in note form; a different
    // one logs a warning and marks the entry invalid for good. Empty build ids
    // (the invalid one included) are never attached.
    const executable_path_t* intern(std::string path, const build_id_t& build_id);

    // The entry of id: null for invalid, the fixed entries for 0 to 2.
    // Another id that the pool does not hold throws codec_exception_t code
    // 11 ("provided id was not recognized").
    [[nodiscard]] const executable_path_t* find_entry(executable_path_id_t id) const;

    // The pooled entries in ascending id, from id 3 without gaps.
    [[nodiscard]] const std::deque<executable_path_t>& entries() const noexcept { return entries_; }

    // Read back from executable_paths.xml: the kernel's build id and the ids
    // the generator marked referenced.
    build_id_t kernel_build_id;
    input_set_t<executable_path_id_t> referenced;

private:
    std::set<build_id_t> build_ids_;
    // Owns the path texts (nodes never move, so the entries' views stay
    // valid); lookups by view allocate nothing.
    input_map_t<std::string, executable_path_id_t> path_ids_;
    std::deque<executable_path_t> entries_;
};

} // namespace vantor::analysis::db
