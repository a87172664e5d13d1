#pragma once

// index.db parsed once into hash maps: the tree, the L0 index of every
// stream and the keyed records of every owner.

#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "db/db_feature_flags.hpp"
#include "db/db_format.hpp"

namespace vantor::db::read {

// parent id -> (child key -> child id)
using db_children_map_t = std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, std::uint64_t>>;

struct db_metadata_contents_t {
    db_children_map_t directories;
    db_children_map_t streams;
    // stream id -> its L0 entries, sorted
    std::unordered_map<std::uint64_t, std::vector<l0_index_entry_t>> l0_index;
    // owner id -> its keyed records, in file order
    std::unordered_map<std::uint64_t, std::vector<keyed_record_t>> keyed_records;
};

// A wrong header, a feature word the policy rejects or an unknown entry tag
// is a codec error ("Invalid db metadata file"); a damaged tree is an
// assertion failure naming the corruption.
db_metadata_contents_t parse_db_metadata_file(const db_feature_flags_t& flags, std::span<const std::uint8_t> file);

} // namespace vantor::db::read
