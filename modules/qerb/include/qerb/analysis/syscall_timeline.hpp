#pragma once

// The Linux system calls of a qerb trace as CAM timeline jobs: one view with
// a track per core, one with a track per process and thread, and a job per
// call in each.

#include <cstdint>
#include <string_view>

#include "data-source/opencl/cam_timeline_view_uid.hpp"
#include "qerb/analysis/consumers/syscall_tracker.hpp"
#include "qerb/analysis/pid_tid_mapping.hpp"

namespace vantor::qerb::analysis {

struct qerb_trace_xml_t;

inline constexpr std::uint32_t cam_no_track = 0xFFFFFFFF;

// The field values of a system-call job: it lasts one time unit and carries
// the converter's fixed ordinal and no linked job.
inline constexpr std::int64_t syscall_job_duration = 1;
inline constexpr std::uint32_t syscall_job_ordinal = 0xFF648A10;
inline constexpr std::uint32_t syscall_job_linked_job = 0xFFFFFFFF;

// Where the CAM records of a view go: one pair of streams per view, the
// definitions indexed under -1 and the jobs under their start time, in the
// database's CAM directory of VM 0. The views belong to no process.
class cam_timeline_writer_t {
public:
    virtual ~cam_timeline_writer_t() = default;

    virtual void write_view_definition(cam_timeline_view_uid_t view, std::string_view name) = 0;
    virtual void write_track_definition(cam_timeline_view_uid_t view, std::uint32_t parent_track, std::uint32_t track,
                                        std::string_view name) = 0;
    // A job of one time unit with the system-call ordinal, no linked job, no
    // dependencies and an empty second text.
    virtual void write_job(cam_timeline_view_uid_t view, std::uint64_t start, std::uint32_t track, std::uint32_t job,
                           std::string_view label) = 0;

protected:
    cam_timeline_writer_t() = default;
    cam_timeline_writer_t(const cam_timeline_writer_t&) = default;
    cam_timeline_writer_t& operator=(const cam_timeline_writer_t&) = default;
};

inline void define_cam_view(cam_timeline_writer_t& writer, cam_timeline_view_uid_t view, std::string_view name)
{
    writer.write_view_definition(view, name);
}

inline void define_cam_track(cam_timeline_writer_t& writer, cam_timeline_view_uid_t view, std::uint32_t parent_track,
                             std::uint32_t track, std::string_view name)
{
    writer.write_track_definition(view, parent_track, track, name);
}

// What the timeline needs of the process tree: the thread-id map and the
// highest thread unique id, above which the process tracks are numbered.
struct syscall_timeline_threads_t {
    const pid_tid_map_t& thread_id_map;
    std::uint64_t highest_thread_unique_id = 0;
};

// Writes nothing for an empty event set.
void write_syscall_timeline(cam_timeline_writer_t& writer, const qerb_trace_xml_t& model,
                            const syscall_events_t& events, const syscall_timeline_threads_t& threads);

} // namespace vantor::qerb::analysis
