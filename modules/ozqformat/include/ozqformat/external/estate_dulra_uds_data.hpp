#pragma once

// The processor of a "DULRA_GRAPHICS 1" channel. The channel's first byte
// names its protocol: 0 zolp packets, 3 a software-trace stream; any other
// version is ignored with a warning. The choice waits for the first
// non-empty frame and then holds for the channel's life. Every Dulra channel
// of a VM works on the VM's one OpenCL CAM generator.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ozqformat/capture/detail/capture_xml_properties.hpp"
#include "ozqformat/external/dulra_output.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"
#include "ozqformat/pass_two/vm_pass_two_state.hpp"

namespace vantor::ozqformat::external {

inline constexpr std::uint8_t dulra_encapsulated_version = 0;
inline constexpr std::uint8_t dulra_swtrace_version = 3;

class estate_dulra_uds_data_t final : public external_protocol_processor_t {
public:
    // generator: the VM's, shared with its other Dulra channels.
    estate_dulra_uds_data_t(std::unique_ptr<dulra_output_t> out, const capture::detail::capture_counters_t& counters,
                            std::shared_ptr<opencl::opencl_cam_generator_t> generator);

    void consume(const std::uint8_t* data, std::size_t size) override;
    void finish() override;

private:
    std::unique_ptr<dulra_output_t> out_;
    const capture::detail::capture_counters_t* counters_;
    std::shared_ptr<opencl::opencl_cam_generator_t> generator_;
    std::unique_ptr<external_protocol_processor_t> implementation_;
};

std::unique_ptr<external_protocol_processor_t>
make_dulra_uds_data_processor(pass_one::vm_event_consumer_and_state_t& state,
                              pass_one::timestamp_tracking_external_event_consumer_t& sink);
std::unique_ptr<external_protocol_processor_t> make_dulra_uds_data_processor(pass_two::vm_pass_two_state_t& state);

} // namespace vantor::ozqformat::external
