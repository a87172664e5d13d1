/*
 * Picks the decoder for an external channel by its protocol type and builds it with the pass-one
 * state and the sink, both passed by reference. The default factory wraps that same choice in one
 * shared object, so callers can hold a factory and be given another in its place.
 */
#include "ozqformat/pass_one/pass_one_processors.hpp"

#include "ozqformat/external/estate_annotate.hpp"
#include "ozqformat/external/estate_dulra_uds_data.hpp"
#include "ozqformat/external/estate_ftrace_v1.hpp"
#include "ozqformat/external/estate_ftrace_v2.hpp"
#include "ozqformat/external/estate_kovnn_v1.hpp"
#include "ozqformat/external/estate_perfetto.hpp"
#include "ozqformat/external/estate_tessly_timeline.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"

namespace vantor::ozqformat::pass_one {

// The result is null for a channel without a protocol, so callers have to test it. With no default
// label in the switch, a compiler that warns on unhandled enumerators can point out a new protocol
// that has no case yet.
std::unique_ptr<external::external_protocol_processor_t>
make_pass_one_processor(const state::external_channel_properties_t& channel, vm_event_consumer_and_state_t& vm,
                        timestamp_tracking_external_event_consumer_t& sink)
{
    // Each channel's decoding adds its protocol here, built over the pass-one
    // state and the timestamp-tracking sink.
    switch (channel.protocol_type) {
    case state::external_protocol_t::kovnn_v1:
        return std::make_unique<
            external::estate_kovnn_v1_t<vm_event_consumer_and_state_t, timestamp_tracking_external_event_consumer_t>>(
            vm, sink);
    case state::external_protocol_t::dulra_graphics_1:
        return external::make_dulra_uds_data_processor(vm, sink);
    // One class decodes all five annotate versions, so it is also given the protocol type to tell
    // them apart.
    case state::external_protocol_t::annotate_1:
    case state::external_protocol_t::annotate_2:
    case state::external_protocol_t::annotate_3:
    case state::external_protocol_t::annotate_4:
    case state::external_protocol_t::annotate_5:
        return std::make_unique<
            external::estate_annotate_t<vm_event_consumer_and_state_t, timestamp_tracking_external_event_consumer_t>>(
            vm, sink, channel.protocol_type);
    case state::external_protocol_t::ftrace_1:
        return std::make_unique<
            external::estate_ftrace_v1_t<vm_event_consumer_and_state_t, timestamp_tracking_external_event_consumer_t>>(
            vm, sink);
    // The header page and header event are read from the vm while the processor is being built, so
    // both must have been parsed by then. The instance is the channel's number among those of the
    // same protocol, counted from 0.
    case state::external_protocol_t::ftrace_2:
        return std::make_unique<
            external::estate_ftrace_v2_t<vm_event_consumer_and_state_t, timestamp_tracking_external_event_consumer_t>>(
            vm, sink, external::check_ftrace_v2_header(vm.vm.ftrace_header_page, vm.vm.ftrace_header_event),
            static_cast<std::uint32_t>(channel.instance));
    case state::external_protocol_t::none:
        break;
    case state::external_protocol_t::perfetto:
        return std::make_unique<
            external::estate_perfetto_t<vm_event_consumer_and_state_t, timestamp_tracking_external_event_consumer_t>>(
            vm, sink);
    case state::external_protocol_t::dulra_gpu_timeline:
        return std::make_unique<external::estate_tessly_timeline_t<vm_event_consumer_and_state_t,
                                                                   timestamp_tracking_external_event_consumer_t>>(vm,
                                                                                                                  sink);
    }
    // Reached for none, and for a value that matches no enumerator.
    return nullptr;
}

const pass_one_processor_factory_t& default_pass_one_processor_factory()
{
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // can be stored.
    static const pass_one_processor_factory_t factory = make_pass_one_processor;
    return factory;
}

} // namespace vantor::ozqformat::pass_one
