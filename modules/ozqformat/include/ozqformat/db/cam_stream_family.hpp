#pragma once

// The record writers of the CAM events (kinds 11 to 16), into the VM's CAM
// stream pairs, and of the GPU timelines (kinds 30 to 39), into its GPU
// layer timeline and Perfetto trace streams; and the OpenCL timeline's
// track definitions, which reach the CAM streams without the queue.

#include <cstdint>
#include <memory>
#include <string_view>

#include "data-source/opencl/cam_timeline_view_uid.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/db/pass_two_stream_families.hpp"

namespace vantor::ozqformat::db {

// Over the consumer's CAM, GPU layer timeline and Perfetto trace stream
// sets.
std::unique_ptr<cam_stream_family_t> make_cam_stream_family(db_writer_event_consumer_t& consumer);

inline constexpr auto opencl_view = cam_timeline_view_uid_t::zolp_opencl_timeline;
inline constexpr std::string_view opencl_view_name = "OpenCL";
inline constexpr std::string_view opencl_host_track_name = "Host";

// One track of the OpenCL view, in the pair of (view, no process) where the
// generator's jobs go, at time -1 so that the CAM analysis meets every
// definition before the jobs. The first call of a generator (view_defined
// clear) defines the view and the generator's host track first. With the
// CAM switch off nothing is written, but the view counts as defined.
void define_opencl_track(bool& view_defined, std::uint32_t host_track, db_writer_event_consumer_t& consumer,
                         std::uint32_t parent_track, std::uint32_t track, std::string_view name);

// The same for an OpenCL CAM generator (its host_track and view_defined)
// and the pass-two state of its VM (its writer()).
template <class generator_t, class pass_two_state_t>
void define_opencl_track(generator_t& generator, pass_two_state_t& state, std::uint32_t parent_track,
                         std::uint32_t track, std::string_view name)
{
    define_opencl_track(generator.view_defined, static_cast<std::uint32_t>(generator.host_track), state.writer(),
                        parent_track, track, name);
}

} // namespace vantor::ozqformat::db
