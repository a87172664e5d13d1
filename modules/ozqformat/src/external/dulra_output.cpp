/*
 * Output for the second pass: timed events, jobs included, go to the enqueuer under their capture
 * time, while track definitions and warnings go straight to the writer.
 */
#include "ozqformat/external/dulra_output.hpp"

#include <utility>

#include "ozqformat/db/cam_stream_family.hpp"

namespace vantor::ozqformat::external {

void pass_two_dulra_output_t::note_job(const capture::timestamp_tuple_t& start, events::cam_job_event_t&& job)
{
    enqueuer_->enqueue(start, std::move(job));
}

// The writer works with 32-bit track ids, so both uids are narrowed here. The host track is passed
// ahead of the writer and the parent track after it; all are plain integers by then, so the
// compiler would not catch a swap.
void pass_two_dulra_output_t::define_track(bool& view_defined, cam_track_uid_t host_track, std::uint32_t parent_track,
                                           cam_track_uid_t track, std::string_view name)
{
    db::define_opencl_track(view_defined, static_cast<std::uint32_t>(host_track), *writer_, parent_track,
                            static_cast<std::uint32_t>(track), name);
}

void pass_two_dulra_output_t::add_warning(warning_t warning)
{
    writer_->add_warning(std::move(warning));
}

void pass_two_dulra_output_t::enqueue(const capture::timestamp_tuple_t& time, events::activity_switch_event_t&& event)
{
    enqueuer_->enqueue(time, std::move(event));
}

void pass_two_dulra_output_t::enqueue(const capture::timestamp_tuple_t& time, events::counter_event_t&& event)
{
    enqueuer_->enqueue(time, std::move(event));
}

void pass_two_dulra_output_t::enqueue(const capture::timestamp_tuple_t& time, events::annotation_visual_event_t&& event)
{
    enqueuer_->enqueue(time, std::move(event));
}

} // namespace vantor::ozqformat::external
