/*
 * Tests printing of timeline view ids and the allocation of track and job uids. Known view ids
 * print as names and others as numbers in the stream's current base. The allocator keeps one
 * counter per kind, starts both at 1 by default, and raises an assertion when a counter reaches
 * the invalid value.
 */
#include "data-source/opencl/cam_timeline_view_uid.hpp"
#include "data-source/opencl/cam_uid_allocator.hpp"

#include "core/assertion_failure.hpp"

#include "assertion_text.hpp"

#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

namespace vantor {
namespace {

// The cast lets a test print values that have no enumerator.
std::string printed(std::uint32_t value)
{
    std::ostringstream out;
    out << static_cast<cam_timeline_view_uid_t>(value);
    return out.str();
}

// Neighbours of known ids, such as 9998 and 10000 around 9999, must print as digits, so names are
// matched by exact value. The largest value prints as 4294967295, not as -1.
TEST(cam_timeline_view_uid, prints_the_enumerator_names_and_any_other_value_as_unsigned_digits)
{
    const struct {
        std::uint32_t value;
        const char* text;
    } cases[] = {
        {9999, "kovnn_timeline"},
        {19901127, "zolp_opencl_timeline"},
        {20220613, "perfetto_gpu_timeline"},
        {20250602, "tessly_timeline"},
        {20250916, "qerb_syscall_events_timeline_per_core"},
        {20250925, "qerb_syscall_events_timeline_per_thread"},
        {9998, "9998"},
        {10000, "10000"},
        {20220612, "20220612"},
        {20220614, "20220614"},
        {20250926, "20250926"},
        {0, "0"},
        {0xFFFFFFFF, "4294967295"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(printed(c.value), c.text);
    }
    std::ostringstream chained;
    chained << "View #" << cam_timeline_view_uid_t::perfetto_gpu_timeline << " has a duplicated definition; #"
            << std::hex << static_cast<cam_timeline_view_uid_t>(42);
    // The value without a name follows the std::hex set before it, so 42 comes out as 2a.
    EXPECT_EQ(chained.str(), "View #perfetto_gpu_timeline has a duplicated definition; #2a");
}

} // namespace
} // namespace vantor

namespace vantor::ds::opencl {
namespace {

TEST(cam_uid_allocator, tracks_and_jobs_count_from_1_independently)
{
    cam_uid_allocator_t allocator;
    EXPECT_EQ(allocator.next_track_uid(), cam_track_uid_t{1});
    for (std::uint32_t expected = 2; expected <= 6; ++expected) {
        EXPECT_EQ(allocator.next_track_uid(), cam_track_uid_t{expected});
    }
    EXPECT_EQ(allocator.next_job_uid(), cam_job_uid_t{1});
    EXPECT_EQ(allocator.next_track_uid(), cam_track_uid_t{7});
    EXPECT_EQ(allocator.next_job_uid(), cam_job_uid_t{2});

    // A second allocator begins at 1 again, so uids are unique only within one allocator.
    cam_uid_allocator_t again;
    EXPECT_EQ(again.next_job_uid(), cam_job_uid_t{1});
}

TEST(cam_uid_allocator, hands_out_0xfffffffe_then_fails_with_the_counter_wrapped_to_0)
{
    // The arguments are the first track uid and the first job uid.
    cam_uid_allocator_t allocator(0xFFFFFFFE, 0xFFFFFFFE);
    EXPECT_EQ(allocator.next_track_uid(), cam_track_uid_t{0xFFFFFFFE});
    // The counter has already moved on when the assertion is raised, so a caller that catches it
    // gets 0 from the next call instead of a second failure.
    EXPECT_EQ(testing::assertion_text_of([&] { allocator.next_track_uid(); }), "uid != cam_track_uid_t::invalid");
    EXPECT_EQ(allocator.next_track_uid(), cam_track_uid_t{0});

    EXPECT_EQ(allocator.next_job_uid(), cam_job_uid_t{0xFFFFFFFE});
    EXPECT_EQ(testing::assertion_text_of([&] { allocator.next_job_uid(); }), "uid != cam_job_uid_t::invalid");
    EXPECT_EQ(allocator.next_job_uid(), cam_job_uid_t{0});

    // Five queue tracks from 0xFFFFFFFB: four succeed, the fifth fails.
    cam_uid_allocator_t queue_tracks(0xFFFFFFFB);
    for (int i = 0; i < 4; ++i) {
        queue_tracks.next_track_uid();
    }
    EXPECT_THROW(queue_tracks.next_track_uid(), assertion_failure_t);
}

} // namespace
} // namespace vantor::ds::opencl
