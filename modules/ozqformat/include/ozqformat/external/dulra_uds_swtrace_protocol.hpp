#pragma once

// A software-trace stream of the Dulra driver: a "DULRA_GRAPHICS 1" channel
// whose first byte is 3, or one timeline stream of a zolp channel. Its
// messages update the VM's OpenCL CAM generator and, for a zolp stream, the
// Tolbrin job-slot tracking.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "data-source/zolp/message_mapper.hpp"
#include "data-source/zolp/swtrace_processor.hpp"
#include "ozqformat/external/detail/message_visitor.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"

namespace vantor::ozqformat::external {

class dulra_uds_swtrace_protocol_t final : public external_protocol_processor_t {
public:
    // level: which messages are mapped (0 for a channel of its own; a zolp
    // stream's compatibility tiebreak shifted right by 22).
    dulra_uds_swtrace_protocol_t(dulra_output_t& out,
                                 std::shared_ptr<dulra_uds_tolbrin_activity_parser_t> activity_parser,
                                 std::shared_ptr<opencl::opencl_cam_generator_t> generator, std::uint32_t level);

    void consume(const std::uint8_t* data, std::size_t size) override;
    // The Tolbrin events still queued are applied; a message cut short is
    // dropped.
    void finish() override;

private:
    ds::zolp::dulra_message_mapper_factory_t factory_;
    ds::zolp::swtrace_processor_t processor_;
    std::shared_ptr<dulra_uds_tolbrin_activity_parser_t> activity_parser_;
    detail::message_visitor_t visitor_;
};

} // namespace vantor::ozqformat::external
