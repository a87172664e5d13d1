#pragma once

#include <cstdint>
#include <filesystem>
#include <unordered_map>

#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::db::read {

// One VM's time base as virtual-machines.xml records it.
struct vm_metadata_t {
    std::uint64_t base = 0;
    std::uint64_t monotonic_base = 0; // start - earliest_monotonic_delta
    std::uint64_t earliest_monotonic_delta = 0;
    std::uint64_t duration = 0; // end - start
    bool application_mode = false;
    // monotonic_start - monotonic_base (wrapping); 0 without a readable monotonic_start.
    std::uint64_t monotonic_start_offset = 0;

    friend bool operator==(const vm_metadata_t&, const vm_metadata_t&) = default;
};

// The VMs of directory / "virtual-machines.xml". A missing or unreadable
// document, or one without its root, gives an empty map. Documents this
// system did not write may break its rules: an end before the start, a start
// before the earliest delta or a uid seen twice is a broken invariant ("start
// <= end", "start >= earliest_monotonic_delta", "inserted").
input_map_t<vm_uid_t, vm_metadata_t> read_virtual_machines_metadata(const std::filesystem::path& directory);

} // namespace vantor::analysis::db::read
