#pragma once

#include <cstdint>

namespace vantor::hoskel::codec::v1 {

// Which database counter series a record's value belongs to. The capture's
// counter map answers; it is built from the header before the first record
// and does not change during the walk. A miss throws (the counter map's
// "Invalid custom series id", "Invalid pmu series id" or "Invalid pmu series
// type: " texts).
class counter_series_lookup_t {
public:
    virtual ~counter_series_lookup_t() = default;
    // A custom series by the number records carry, counted over all charts.
    virtual std::uint32_t custom_series_id(std::uint32_t index) const = 0;
    // The series of a PMU slot of a core.
    virtual std::uint32_t pmu_series_id(std::uint32_t core_no, std::uint64_t slot) const = 0;
    // The series of a PMU event number on a core.
    virtual std::uint32_t pmu_series_id_for_event(std::uint32_t core_no, std::uint32_t event) const = 0;
};

} // namespace vantor::hoskel::codec::v1
