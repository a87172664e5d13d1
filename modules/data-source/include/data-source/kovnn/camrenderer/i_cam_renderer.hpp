#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data-source/opencl/cam_uid_allocator.hpp"

namespace vantor::ds::kovnn::camrenderer {

using cam_track_uid_t = ds::opencl::cam_track_uid_t;
using cam_job_uid_t = ds::opencl::cam_job_uid_t;

// Where the kovnn entity model draws its timeline: views, tracks and jobs of
// one custom activity map view ("Kov NN timeline", 9999). `tid` is the
// network's process id as the runtime reported it; times are the timeline's
// own timestamps, which the implementation maps onto the capture's clock.
// The model relies on fresh uids from the two allocators and on the event
// operations having no effect back on it.
class i_cam_renderer_t {
public:
    virtual ~i_cam_renderer_t() = default;

    virtual cam_track_uid_t next_track_uid() = 0;
    virtual cam_job_uid_t next_job_uid() = 0;

    virtual void define_view(std::uint32_t tid, std::uint64_t time) = 0;
    // `parent` is cam_track_uid_t::invalid for a track at the top.
    virtual void define_track(std::uint32_t tid, std::uint64_t time, cam_track_uid_t parent, cam_track_uid_t track,
                              const std::string& name) = 0;
    virtual void start_job(std::uint32_t tid, std::uint64_t time, cam_track_uid_t track, cam_job_uid_t job,
                           const std::string& name) = 0;
    virtual void stop_job(std::uint32_t tid, std::uint64_t time, cam_job_uid_t job) = 0;
    virtual void add_job_dependency(std::uint32_t tid, std::uint64_t time, cam_job_uid_t job,
                                    cam_job_uid_t dependency) = 0;
    // A whole job from `start` to `end`, which it carries as end - start.
    virtual void add_job(std::uint32_t tid, std::uint64_t start, std::uint64_t end, cam_track_uid_t track,
                         cam_job_uid_t job, std::string name, std::vector<std::uint32_t> dependencies) = 0;
};

} // namespace vantor::ds::kovnn::camrenderer
