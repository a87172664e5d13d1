#pragma once

// The CPU topology of a capture as devices.xml records it: the clusters with
// their names, and for every VM the cores with their cluster, processor id,
// name and position.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/types/ids.hpp"

namespace vantor::analysis::db {

// A core's place as the target's topology reported it.
struct cpu_topology_t {
    std::uint32_t id = 0;
    std::uint32_t cluster = 0;
    std::uint32_t core = 0;
    std::uint32_t thread = 0;

    friend bool operator==(const cpu_topology_t&, const cpu_topology_t&) = default;
};

// One core's description.
struct cpu_record_t {
    std::optional<cpu_topology_t> topology;
    std::string name; // the core's processor name
    // 20 significant bits; 0 and 0xfffff (a core the cluster sanitiser made
    // up) both mean that no processor id is known.
    std::uint32_t cpuid = 0;
    // The core's position in its cluster; all bits set when there is none.
    std::uint32_t relativecoreid = 0;

    friend bool operator==(const cpu_record_t&, const cpu_record_t&) = default;
};

inline constexpr std::uint32_t no_relative_core_id = 0xFFFF'FFFFu;

struct device_cpu_t {
    cluster_no_t cluster{};
    cpu_record_t record;

    friend bool operator==(const device_cpu_t&, const device_cpu_t&) = default;
};

using cluster_names_t = std::map<cluster_no_t, std::string>;
// Per VM, the cores by core number.
using device_cpus_t = std::map<vm_uid_t, std::map<std::uint32_t, device_cpu_t>>;

struct device_metadata_t {
    cluster_names_t cluster_names;
    device_cpus_t cpus;

    friend bool operator==(const device_metadata_t&, const device_metadata_t&) = default;
};

} // namespace vantor::analysis::db
