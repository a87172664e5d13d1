/*
 * Joins each core's cluster number with its CPU record into one map for cores 0 to core_count - 1.
 * A core below the count that either input lacks ends the build with std::out_of_range, while
 * entries at or above the count are ignored.
 */
#include "ozqformat/capture/core_cluster_map.hpp"

#include <stdexcept>

#include "core/assertion_failure.hpp"

namespace vantor::ozqformat::capture::perfprotocol {
namespace {

template <typename map_t>
auto& lookup(map_t& map, std::uint32_t core)
{
    const auto found = map.find(core);
    if (found == map.end()) {
        throw std::out_of_range("invalid map<K, T> key");
    }
    return found->second;
}

} // namespace

core_cluster_map_t make_core_cluster_map(std::uint32_t core_count,
                                         const std::map<std::uint32_t, cluster_no_t>& core_to_cluster,
                                         std::map<std::uint32_t, analysis::db::cpu_record_t>&& cores)
{
    core_cluster_map_t result;
    for (std::uint32_t core = 0; core < core_count; ++core) {
        const cluster_no_t cluster = lookup(core_to_cluster, core);
        const bool inserted = result.try_emplace(core, cluster, lookup(cores, core)).second;
        VANTOR_ASSERT(inserted);
    }
    // Reached only when every core was found; after a failed lookup the caller's records are still
    // there.
    cores.clear();
    return result;
}

} // namespace vantor::ozqformat::capture::perfprotocol
