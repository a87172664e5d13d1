/*
 * Picks the decoder for a Dulra channel from the first byte it receives and passes all data on to
 * it. The choice is made once and kept for the life of the channel. The two factory functions
 * build the same processor for the first and second pass, differing in the output, the source of
 * the counters and the state that supplies the generator.
 */
#include "ozqformat/external/estate_dulra_uds_data.hpp"

#include <string>
#include <utility>

#include "core/string_printf.hpp"
#include "ozqformat/external/dulra_uds_encapsulated_protocol.hpp"
#include "ozqformat/external/dulra_uds_swtrace_protocol.hpp"
#include "ozqformat/external/opencl/opencl_cam_passes.hpp"

namespace vantor::ozqformat::external {
namespace {

// A channel of a version we cannot read: its bytes are ignored.
class dummy_protocol_t final : public external_protocol_processor_t {
public:
    void consume(const std::uint8_t*, std::size_t) override {}
    void finish() override {}
};

// A bare channel has no stream info packet from which a level could be derived, so a fixed one is
// used.
constexpr std::uint32_t swtrace_channel_level = 0;

} // namespace

estate_dulra_uds_data_t::estate_dulra_uds_data_t(std::unique_ptr<dulra_output_t> out,
                                                 const capture::detail::capture_counters_t& counters,
                                                 std::shared_ptr<opencl::opencl_cam_generator_t> generator)
    : out_(std::move(out)), counters_(&counters), generator_(std::move(generator))
{}

// Counters are held by pointer and must outlive this object, as they are read only when the first
// data arrives.
void estate_dulra_uds_data_t::consume(const std::uint8_t* data, std::size_t size)
{
    if (!implementation_) {
        // Without a byte there is no version to read, so the choice waits for the next call.
        if (size == 0) {
            return;
        }
        // The version byte is only looked at, not removed: a first chunk of 10 bytes reaches the
        // decoder as all 10.
        const std::uint8_t version = data[0];
        switch (version) {
        case dulra_encapsulated_version:
            implementation_ = std::make_unique<dulra_uds_encapsulated_protocol_t>(*out_, *counters_, generator_);
            break;
        case dulra_swtrace_version:
            implementation_ =
                std::make_unique<dulra_uds_swtrace_protocol_t>(*out_, nullptr, generator_, swtrace_channel_level);
            break;
        default:
            // Installing a processor that ignores its input also ensures that the warning below is
            // given once, not for every chunk.
            implementation_ = std::make_unique<dummy_protocol_t>();
            out_->add_warning({"Protocol Error",
                               string_printf("The Dulra protocol version %u is not supported", unsigned{version}),
                               warning_category_t::dovek_protocol, warning_severity_t::medium});
            break;
        }
    }
    implementation_->consume(data, size);
}

// A channel that never delivered a byte has no decoder and nothing to finish.
void estate_dulra_uds_data_t::finish()
{
    if (implementation_) {
        implementation_->finish();
    }
}

std::unique_ptr<external_protocol_processor_t>
make_dulra_uds_data_processor(pass_one::vm_event_consumer_and_state_t& state,
                              pass_one::timestamp_tracking_external_event_consumer_t& sink)
{
    return std::make_unique<estate_dulra_uds_data_t>(std::make_unique<pass_one_dulra_output_t>(sink), state.counters(),
                                                     opencl::get_opencl_cam_generator(state));
}

std::unique_ptr<external_protocol_processor_t> make_dulra_uds_data_processor(pass_two::vm_pass_two_state_t& state)
{
    return std::make_unique<estate_dulra_uds_data_t>(
        std::make_unique<pass_two_dulra_output_t>(state.enqueuer(), state.writer()), state.properties().counters,
        opencl::get_opencl_cam_generator(state));
}

} // namespace vantor::ozqformat::external
