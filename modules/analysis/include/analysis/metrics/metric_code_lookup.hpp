#pragma once

// The counter keys of one VM's metric events by PMU event number, for the
// metric processor factories.

#include <cstdint>
#include <optional>

#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/metrics/metric_processor.hpp"
#include "core/types/ids.hpp"

namespace vantor::analysis::metrics {

class metric_code_lookup_from_properties_t final : public i_metric_code_lookup_t {
public:
    // The events must outlive the lookup.
    metric_code_lookup_from_properties_t(construct_in_place_t, const db::read::metric_event_map_t& events) noexcept
        : events_(&events)
    {}

    // The event's counter key in the low 32 bits, its type above; empty for
    // an event the VM does not count.
    std::optional<std::uint64_t> lookup(std::uint64_t event_number) const override;

private:
    const db::read::metric_event_map_t* events_;
};

} // namespace vantor::analysis::metrics
