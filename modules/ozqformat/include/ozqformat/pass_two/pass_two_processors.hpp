#pragma once

// The pass-two processor of each external channel: built over the VM's
// pass-two state, it queues the channel's events through the VM's
// enqueuer. A protocol whose decoding is not built has none; its channel
// still takes part in the replay, which steps over its entries.

#include <functional>
#include <memory>

#include "ozqformat/external/external_protocol_processor.hpp"
#include "ozqformat/external/ftrace_v2_header.hpp"
#include "ozqformat/state/external_channel_properties.hpp"

namespace vantor::ozqformat::pass_two {

class vm_pass_two_state_t;

// ftrace_page_layout: for an FTRACE 2 channel, the page layout that passed
// the checks of the VM's ftrace headers; null for other channels.
using pass_two_processor_factory_t = std::function<std::shared_ptr<external::external_protocol_processor_t>(
    const state::external_channel_properties_t& channel, const external::ftrace_v2_page_layout_t* ftrace_page_layout,
    vm_pass_two_state_t& state)>;

// The processor of every known protocol; none for the unknown ones.
const pass_two_processor_factory_t& default_pass_two_processor_factory();

} // namespace vantor::ozqformat::pass_two
