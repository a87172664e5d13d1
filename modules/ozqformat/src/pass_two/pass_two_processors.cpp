/*
 * Picks the decoder for an external channel by its protocol type and builds it over the VM's
 * pass-two state and, for nearly all protocols, the VM's event enqueuer. The mapping is exposed
 * only as a shared default factory. A channel whose protocol has no decoder gets a null pointer,
 * which callers must expect.
 */
#include "ozqformat/pass_two/pass_two_processors.hpp"

#include <cstdint>

#include "core/assertion_failure.hpp"
#include "ozqformat/external/estate_annotate.hpp"
#include "ozqformat/external/estate_dulra_uds_data.hpp"
#include "ozqformat/external/estate_ftrace_v1.hpp"
#include "ozqformat/external/estate_ftrace_v2.hpp"
#include "ozqformat/external/estate_kovnn_v1.hpp"
#include "ozqformat/external/estate_perfetto.hpp"
#include "ozqformat/external/estate_tessly_timeline.hpp"
#include "ozqformat/pass_two/vm_pass_two_state.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

// Each channel's decoding adds its protocol here, built over the VM's
// pass-two state.
std::shared_ptr<external::external_protocol_processor_t>
make_pass_two_processor(const state::external_channel_properties_t& channel,
                        const external::ftrace_v2_page_layout_t* ftrace_page_layout, vm_pass_two_state_t& vm)
{
    // There is no default label, so a value that matches no case leaves the switch and ends in the
    // same null result as none.
    switch (channel.protocol_type) {
    case state::external_protocol_t::dulra_graphics_1:
        return external::make_dulra_uds_data_processor(vm);
    case state::external_protocol_t::kovnn_v1:
        return std::make_shared<external::estate_kovnn_v1_t<vm_pass_two_state_t, vm_event_enqueuer_t>>(vm,
                                                                                                       vm.enqueuer());
    // All five annotate protocols share one class, so the protocol type is passed along to tell it
    // which of them the channel uses.
    case state::external_protocol_t::annotate_1:
    case state::external_protocol_t::annotate_2:
    case state::external_protocol_t::annotate_3:
    case state::external_protocol_t::annotate_4:
    case state::external_protocol_t::annotate_5:
        return std::make_shared<external::estate_annotate_t<vm_pass_two_state_t, vm_event_enqueuer_t>>(
            vm, vm.enqueuer(), channel.protocol_type);
    case state::external_protocol_t::ftrace_1:
        return std::make_shared<external::estate_ftrace_v1_t<vm_pass_two_state_t, vm_event_enqueuer_t>>(vm,
                                                                                                        vm.enqueuer());
    case state::external_protocol_t::ftrace_2:
        // The layout is dereferenced just below, so a null one has to stop here. The other
        // protocols ignore the argument and can be built without a layout.
        VANTOR_ASSERT_MSG(ftrace_page_layout != nullptr, "ftrace_page_layout != nullptr");
        return std::make_shared<external::estate_ftrace_v2_t<vm_pass_two_state_t, vm_event_enqueuer_t>>(
            vm, vm.enqueuer(), *ftrace_page_layout, static_cast<std::uint32_t>(channel.instance));
    case state::external_protocol_t::none:
        break;
    case state::external_protocol_t::perfetto:
        return std::make_shared<external::estate_perfetto_t<vm_pass_two_state_t, vm_event_enqueuer_t>>(vm,
                                                                                                       vm.enqueuer());
    case state::external_protocol_t::dulra_gpu_timeline:
        return std::make_shared<external::estate_tessly_timeline_t<vm_pass_two_state_t, vm_event_enqueuer_t>>(
            vm, vm.enqueuer());
    }
    return nullptr;
}

} // namespace

const pass_two_processor_factory_t& default_pass_two_processor_factory()
{
    // The local static is built on the first call, which C++ makes thread-safe, and later calls
    // return the same object. The returned reference therefore stays usable until static
    // destruction at exit.
    static const pass_two_processor_factory_t factory = make_pass_two_processor;
    return factory;
}

} // namespace vantor::ozqformat::pass_two
