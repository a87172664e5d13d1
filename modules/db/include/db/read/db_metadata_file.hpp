#pragma once

// index.db parsed once into hash maps: the tree, the L0 index of every
// stream and the keyed records of every owner. Every id and key is the
// file's to choose, so the maps hash with the process's seed; their order
// differs from one process to the next, and what is read in order is read
// through a sorted copy (db_directory_base_t's child keys).

#include <cstdint>
#include <span>
#include <vector>

#include "core/types/input_hash.hpp"
#include "db/db_feature_flags.hpp"
#include "db/db_format.hpp"

namespace vantor::db::read {

// parent id -> (child key -> child id)
using db_children_map_t = input_map_t<std::uint64_t, input_map_t<std::uint64_t, std::uint64_t>>;

struct db_metadata_contents_t {
    db_children_map_t directories;
    db_children_map_t streams;
    // stream id -> its L0 entries, sorted
    input_map_t<std::uint64_t, std::vector<l0_index_entry_t>> l0_index;
    // owner id -> its keyed records, in file order
    input_map_t<std::uint64_t, std::vector<keyed_record_t>> keyed_records;
};

// A wrong header, a feature word the policy rejects or an unknown entry tag
// is a codec error ("Invalid db metadata file"); a damaged tree is an
// assertion failure naming the corruption.
db_metadata_contents_t parse_db_metadata_file(const db_feature_flags_t& flags, std::span<const std::uint8_t> file);

} // namespace vantor::db::read
