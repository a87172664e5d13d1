#pragma once

#include <cstdint>
#include <iosfwd>

namespace vantor {

// The fixed identifier of each timeline source's view in a custom activity
// map. The values are date-like numbers, each chosen once and never reused.
enum class cam_timeline_view_uid_t : std::uint32_t {
    kovnn_timeline = 9999,
    zolp_opencl_timeline = 19901127,
    perfetto_gpu_timeline = 20220613,
    // Reserved: no source defines this view; tessly records join the jobs of
    // perfetto_gpu_timeline.
    tessly_timeline = 20250602,
    qerb_syscall_events_timeline_per_core = 20250916,
    qerb_syscall_events_timeline_per_thread = 20250925,
};

// The enumerator's name, or any other value as its unsigned decimal number
// (with the stream's formatting flags).
std::ostream& operator<<(std::ostream& out, cam_timeline_view_uid_t view);

} // namespace vantor
