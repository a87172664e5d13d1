/*
 * Connects one OpenCL generator to each of the two passes over a trace. The generator is created
 * on first request and kept in the pass's state, so later requests work on the same model. At the
 * end, each pass wraps its own sink in an output object and lets the generator define its tracks
 * there.
 */
#include "ozqformat/external/opencl/opencl_cam_passes.hpp"

#include <utility>

#include "core/assertion_failure.hpp"

namespace vantor::ozqformat::external::opencl {
namespace {

template <class holder_t, class slot_t, class make_t>
std::shared_ptr<opencl_cam_generator_t> share_generator(std::shared_ptr<slot_t>& slot, make_t make)
{
    if (!slot) {
        slot = make();
    }
    const std::shared_ptr<holder_t> holder = std::dynamic_pointer_cast<holder_t>(slot);
    // The cast yields null when the slot holds another kind of generator.
    VANTOR_ASSERT_MSG(holder != nullptr, "generator != nullptr");
    // The returned pointer addresses the inner generator but shares ownership of the holder, which
    // therefore lives as long as any user of the generator.
    return std::shared_ptr<opencl_cam_generator_t>(holder, &holder->generator);
}

} // namespace

void pass_one_opencl_generator_t::drain(pass_one::timestamp_tracking_external_event_consumer_t& sink)
{
    pass_one_dulra_output_t out(sink);
    generator.finish_channels(out);
}

void pass_two_opencl_generator_t::finish(pass_two::vm_event_enqueuer_t& enqueuer)
{
    pass_two_dulra_output_t out(enqueuer, *writer_);
    generator.finish_channels(out);
}

std::shared_ptr<opencl_cam_generator_t> get_opencl_cam_generator(pass_one::vm_event_consumer_and_state_t& state)
{
    return share_generator<pass_one_opencl_generator_t>(state.opencl_cam_generator(),
                                                        [] { return std::make_shared<pass_one_opencl_generator_t>(); });
}

std::shared_ptr<opencl_cam_generator_t> get_opencl_cam_generator(pass_two::vm_pass_two_state_t& state)
{
    return share_generator<pass_two_opencl_generator_t>(
        state.opencl_generator(), [&] { return std::make_shared<pass_two_opencl_generator_t>(state.writer()); });
}

} // namespace vantor::ozqformat::external::opencl
