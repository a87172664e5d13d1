#pragma once

// The pass-one processor of each external channel protocol. A protocol whose
// decoding is not built has none, and its channels are skipped: their bytes
// never reach pass two.

#include <memory>

#include "ozqformat/external/external_protocol_processor.hpp"
#include "ozqformat/pass_one/external_frame_index.hpp"

namespace vantor::ozqformat::pass_one {

std::unique_ptr<external::external_protocol_processor_t>
make_pass_one_processor(const state::external_channel_properties_t& channel, vm_event_consumer_and_state_t& state,
                        timestamp_tracking_external_event_consumer_t& sink);

// make_pass_one_processor as the driver takes it.
const pass_one_processor_factory_t& default_pass_one_processor_factory();

} // namespace vantor::ozqformat::pass_one
