#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include "analysis/db/device_metadata.hpp"
#include "core/types/ids.hpp"

namespace vantor::ozqformat::capture::perfprotocol {

// Each core with its cluster and its sanitised description.
using core_cluster_map_t = std::map<std::uint32_t, std::pair<cluster_no_t, analysis::db::cpu_record_t>>;

// Cores 0 .. core_count - 1, each looked up in both maps: a core missing from
// either throws std::out_of_range "invalid map<K, T> key". The records are
// moved out.
core_cluster_map_t make_core_cluster_map(std::uint32_t core_count,
                                         const std::map<std::uint32_t, cluster_no_t>& core_to_cluster,
                                         std::map<std::uint32_t, analysis::db::cpu_record_t>&& cores);

} // namespace vantor::ozqformat::capture::perfprotocol
