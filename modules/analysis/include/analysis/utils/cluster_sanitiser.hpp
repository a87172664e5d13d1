#pragma once

// A capture describes its CPUs twice: counters.xml names clusters and says
// which core belongs to which, and the summary frames describe each core with
// its processor id and name. The two may disagree, be incomplete or name one
// processor in different forms. The sanitiser merges them into one
// numbering: every core from 0 to n-1 has exactly one cluster, clusters are
// numbered from 0 without gaps, cores of one processor type share a cluster,
// and each cluster has one display name.

#include <cstdint>
#include <map>

#include "analysis/db/device_metadata.hpp"
#include "core/types/ids.hpp"

namespace vantor::analysis::utils {

struct cluster_information_t {
    db::cluster_names_t cluster_names;
    // Every core 0 .. n-1.
    std::map<std::uint32_t, cluster_no_t> core_to_cluster;
    // Every core 0 .. n-1, named with its processor's display name.
    std::map<std::uint32_t, db::cpu_record_t> core_records;

    friend bool operator==(const cluster_information_t&, const cluster_information_t&) = default;
};

// in_clusters and in_core_to_cluster come from counters.xml (names already
// canonical), in_cores from the summary frames. counters.xml clusters are
// numbered densely over their distinct names first, so repeated or gapped
// numbers are no error; a cluster named "Unknown..." raises codec_exception_t
// code 8 with its name.
cluster_information_t sanitize_cluster_information(std::uint32_t core_count, const db::cluster_names_t& in_clusters,
                                                   const std::map<std::uint32_t, cluster_no_t>& in_core_to_cluster,
                                                   const std::map<std::uint32_t, db::cpu_record_t>& in_cores);

// The processor table look-ups (canonical names, models by id or by name)
// the calling thread's sanitisers have made: one per distinct name or id of
// the capture, however many cores share it.
std::uint64_t& cpu_model_lookups() noexcept;

} // namespace vantor::analysis::utils
