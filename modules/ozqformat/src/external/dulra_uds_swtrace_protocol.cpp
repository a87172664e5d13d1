/*
 * Decodes one swtrace byte stream and sends its messages to a message visitor, with an optional
 * activity parser flushed at the end.
 */
#include "ozqformat/external/dulra_uds_swtrace_protocol.hpp"

#include <utility>

namespace vantor::ozqformat::external {

// The parser is copied into the member and then moved into the visitor. The member must be
// declared before visitor_, or it would copy an emptied pointer.
dulra_uds_swtrace_protocol_t::dulra_uds_swtrace_protocol_t(
    dulra_output_t& out, std::shared_ptr<dulra_uds_tolbrin_activity_parser_t> activity_parser,
    std::shared_ptr<opencl::opencl_cam_generator_t> generator, std::uint32_t level)
    : processor_(level, factory_), activity_parser_(activity_parser),
      visitor_(out, std::move(activity_parser), std::move(generator))
{}

void dulra_uds_swtrace_protocol_t::consume(const std::uint8_t* data, std::size_t size)
{
    if (size != 0) {
        processor_.consume({data, size}, visitor_);
    }
}

void dulra_uds_swtrace_protocol_t::finish()
{
    if (activity_parser_) {
        activity_parser_->processor().flush(*activity_parser_);
    }
}

} // namespace vantor::ozqformat::external
