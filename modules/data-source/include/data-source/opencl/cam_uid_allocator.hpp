#pragma once

// Identifiers of the tracks and jobs of a custom activity map, and the
// allocator from which the OpenCL side of the Dulra channel draws them.

#include <cstdint>

namespace vantor::ds::opencl {

enum class cam_track_uid_t : std::uint32_t { invalid = 0xFFFFFFFF };
enum class cam_job_uid_t : std::uint32_t { invalid = 0xFFFFFFFF };

// Hands out track and job identifiers in request order, each kind from its
// own counter; nothing is ever given back.
class cam_uid_allocator_t {
public:
    explicit cam_uid_allocator_t(std::uint32_t first_track_uid = 1, std::uint32_t first_job_uid = 1) noexcept
        : next_track_uid_(first_track_uid), next_job_uid_(first_job_uid)
    {}

    // Exhaustion (the value to hand out is the invalid one) fails the
    // assertion "uid != cam_track_uid_t::invalid"; the counter has wrapped
    // to 0 by then.
    cam_track_uid_t next_track_uid();
    // The same for jobs: "uid != cam_job_uid_t::invalid".
    cam_job_uid_t next_job_uid();

private:
    std::uint32_t next_track_uid_;
    std::uint32_t next_job_uid_;
};

} // namespace vantor::ds::opencl
