/*
 * Turns an event number into a 64-bit code: the event's key, with its type shifted into the upper
 * 32 bits.
 */
#include "analysis/metrics/metric_code_lookup.hpp"

#include <limits>

namespace vantor::analysis::metrics {

std::optional<std::uint64_t> metric_code_lookup_from_properties_t::lookup(std::uint64_t event_number) const
{
    // Without this check the cast would turn 0x100000011 into event 0x11.
    if (event_number > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    const auto* event = events_->find(static_cast<std::uint32_t>(event_number));
    if (event == nullptr) {
        return std::nullopt;
    }
    return std::uint64_t{event->key} | (std::uint64_t{static_cast<std::uint32_t>(event->type)} << 32);
}

} // namespace vantor::analysis::metrics
