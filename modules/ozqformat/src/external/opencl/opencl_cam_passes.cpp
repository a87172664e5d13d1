#include "ozqformat/external/opencl/opencl_cam_passes.hpp"

#include <utility>

#include "core/assertion_failure.hpp"
#include "ozqformat/db/cam_stream_family.hpp"

namespace vantor::ozqformat::external::opencl {
namespace {

template <class holder_t, class slot_t, class make_t>
std::shared_ptr<opencl_cam_generator_t> share_generator(std::shared_ptr<slot_t>& slot, make_t make)
{
    if (!slot) {
        slot = make();
    }
    const std::shared_ptr<holder_t> holder = std::dynamic_pointer_cast<holder_t>(slot);
    VANTOR_ASSERT_MSG(holder != nullptr, "generator != nullptr");
    return std::shared_ptr<opencl_cam_generator_t>(holder, &holder->generator);
}

} // namespace

void pass_two_opencl_output_t::note_job(const capture::timestamp_tuple_t& start, events::cam_job_event_t&& job)
{
    enqueuer_->enqueue(start, std::move(job));
}

void pass_two_opencl_output_t::define_track(bool& view_defined, cam_track_uid_t host_track, std::uint32_t parent_track,
                                            cam_track_uid_t track, std::string_view name)
{
    db::define_opencl_track(view_defined, static_cast<std::uint32_t>(host_track), *writer_, parent_track,
                            static_cast<std::uint32_t>(track), name);
}

void pass_two_opencl_output_t::add_warning(warning_t warning)
{
    writer_->add_warning(std::move(warning));
}

void pass_one_opencl_generator_t::drain(pass_one::timestamp_tracking_external_event_consumer_t& sink)
{
    pass_one_opencl_output_t out(sink);
    generator.finish_channels(out);
}

void pass_two_opencl_generator_t::finish(pass_two::vm_event_enqueuer_t& enqueuer)
{
    pass_two_opencl_output_t out(enqueuer, *writer_);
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
