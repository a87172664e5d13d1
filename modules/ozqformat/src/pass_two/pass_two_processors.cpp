#include "ozqformat/pass_two/pass_two_processors.hpp"

namespace vantor::ozqformat::pass_two {

const pass_two_processor_factory_t& default_pass_two_processor_factory()
{
    static const pass_two_processor_factory_t factory =
        [](const state::external_channel_properties_t&, const external::ftrace_v2_page_layout_t*,
           vm_pass_two_state_t&) { return std::shared_ptr<external::external_protocol_processor_t>(); };
    return factory;
}

} // namespace vantor::ozqformat::pass_two
