/*
 * Hands out track and job uids from two separate counters: each call returns the current count and
 * advances it, and asserts that the invalid value has not been reached.
 */
#include "data-source/opencl/cam_uid_allocator.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::ds::opencl {

cam_track_uid_t cam_uid_allocator_t::next_track_uid()
{
    const auto uid = static_cast<cam_track_uid_t>(next_track_uid_++);
    VANTOR_ASSERT(uid != cam_track_uid_t::invalid);
    return uid;
}

cam_job_uid_t cam_uid_allocator_t::next_job_uid()
{
    const auto uid = static_cast<cam_job_uid_t>(next_job_uid_++);
    VANTOR_ASSERT(uid != cam_job_uid_t::invalid);
    return uid;
}

} // namespace vantor::ds::opencl
