#pragma once

// What pass one learns from an ozq capture's summary and metadata frames and
// summary.txt reports. Declared here, below pass one, so that the summary
// writer can take it.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "core/types/ids.hpp"

namespace vantor::ozqformat::pass_one {

// The clock readings of the first summary message of VM 0, in nanoseconds.
struct first_summary_t {
    std::int64_t wallclock_time = 0;
    std::int64_t boot_time = 0;
    std::int64_t monotonic_time = 0;
    std::optional<std::int64_t> clock_monotonic_start;

    friend bool operator==(const first_summary_t&, const first_summary_t&) = default;
};

// Per VM, the attributes of its summary messages (byte strings).
using summary_attributes_t = std::map<vm_uid_t, std::map<std::string, std::string>>;

// One record of a metadata frame. Records order by VM, then key, then value
// byte by byte.
struct metadata_record_t {
    vm_uid_t vm{};
    std::uint32_t key = 0;
    std::string value;

    friend auto operator<=>(const metadata_record_t&, const metadata_record_t&) = default;
};

using metadata_records_t = std::set<metadata_record_t>;

// The names of the metadata keys; other keys are written as numbers.
inline constexpr std::uint32_t metadata_key_edition = 0;
inline constexpr std::uint32_t metadata_key_suite = 1;

} // namespace vantor::ozqformat::pass_one
