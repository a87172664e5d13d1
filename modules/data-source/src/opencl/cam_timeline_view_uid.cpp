/*
 * Prints a timeline view identifier as its enumerator name, and falls back to the numeric value
 * when it matches none of the listed views.
 */
#include "data-source/opencl/cam_timeline_view_uid.hpp"

#include <ostream>

namespace vantor {

std::ostream& operator<<(std::ostream& out, cam_timeline_view_uid_t view)
{
    switch (view) {
    case cam_timeline_view_uid_t::kovnn_timeline:
        return out << "kovnn_timeline";
    case cam_timeline_view_uid_t::zolp_opencl_timeline:
        return out << "zolp_opencl_timeline";
    case cam_timeline_view_uid_t::perfetto_gpu_timeline:
        return out << "perfetto_gpu_timeline";
    case cam_timeline_view_uid_t::tessly_timeline:
        return out << "tessly_timeline";
    case cam_timeline_view_uid_t::qerb_syscall_events_timeline_per_core:
        return out << "qerb_syscall_events_timeline_per_core";
    case cam_timeline_view_uid_t::qerb_syscall_events_timeline_per_thread:
        return out << "qerb_syscall_events_timeline_per_thread";
    }
    // The cast picks the integer overload; streaming the enum itself would call this operator
    // again without end.
    return out << static_cast<std::uint32_t>(view);
}

} // namespace vantor
