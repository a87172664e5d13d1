#pragma once

// Whether an index.db and data.db pair is a whole database, before anything
// reuses it. Generation never leaves a cut file behind it (a stopped
// generation leaves no completion marker); cuts come from outside: a full
// disk while copying, an interrupted transfer, a file system repaired after
// a crash. A cut the check misses reaches the reader, whose assertions then
// fail each open that reads the database, so every database an open reuses
// passes here first.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "db/db_feature_flags.hpp"

namespace vantor::db::read {

enum class db_damage_t : std::uint8_t {
    none,
    // index.db or data.db is missing or not a regular file.
    missing,
    // index.db is shorter than its header, or the header is not one the
    // policy accepts.
    header,
    // index.db ends inside an entry, or an entry has a tag of no kind.
    index_entry,
    // A block or record that index.db names lies, wholly or in part, past
    // the end of data.db, or the blocks and records together claim more
    // bytes than data.db holds (they never share bytes).
    named_range,
    // data.db goes on past the last chunk that index.db names: index.db lost
    // its last entries at an entry's end. Every chunk of data.db is named by
    // an index entry written after the chunk, so the last chunk of a whole
    // database ends where the furthest named range ends (at most its
    // alignment padding further).
    unnamed_tail,
};

// How a log line names the damage.
std::string_view describe(db_damage_t damage) noexcept;

// The damage of the pair, from the bytes of index.db and the size of
// data.db: every entry of index.db is read once, and nothing of data.db but
// its size, so the cost follows index.db alone. The tree is not checked
// here: its corruption is the parser's to name.
db_damage_t find_db_damage(const db_feature_flags_t& flags, std::span<const std::uint8_t> index,
                           std::uint64_t data_size) noexcept;

// The same for the two files, which must both be regular files. A file that
// cannot be opened or mapped throws as mapping it does.
db_damage_t find_db_files_damage(const db_feature_flags_t& flags, const std::filesystem::path& index,
                                 const std::filesystem::path& data);

} // namespace vantor::db::read
