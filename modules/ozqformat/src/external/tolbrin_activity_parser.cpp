/*
 * Turns an activity change into an event on the monotonic clock, keyed by a static counter, with
 * no device number and the activity as its slot.
 */
#include "ozqformat/external/tolbrin_activity_parser.hpp"

namespace vantor::ozqformat::external {

void dulra_uds_tolbrin_activity_parser_t::switch_activity(std::uint32_t counter_key, std::uint64_t timestamp,
                                                          std::optional<task_id_t> task, std::uint32_t activity,
                                                          std::uint32_t value)
{
    out_->enqueue({capture::clock_source_t::monotonic, timestamp},
                  events::activity_switch_event_t{.device_no = std::nullopt,
                                                  .task = task,
                                                  .key = static_cast<std::int32_t>(counter_key),
                                                  .key_kind = events::counter_key_kind_t::static_counter,
                                                  .slot = activity,
                                                  .value = static_cast<std::int32_t>(value)});
}

} // namespace vantor::ozqformat::external
