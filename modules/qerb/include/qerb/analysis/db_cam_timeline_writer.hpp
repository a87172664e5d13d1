#pragma once

// The CAM timeline writer over a capture database's CAM streams of VM 0: the
// views of a qerb trace belong to no process, so each view has the pair of
// (view, all ones). Definitions are indexed under -1, jobs under their
// start time.

#include <cstdint>
#include <string_view>

#include "analysis/db/codec/cam_capture_record.hpp"
#include "analysis/db/write/cam/db_cam_event_streams.hpp"
#include "core/types/ids.hpp"
#include "qerb/analysis/syscall_timeline.hpp"

namespace vantor::qerb::analysis {

template <class root_t>
class db_cam_timeline_writer_t final : public cam_timeline_writer_t {
public:
    // Creates the CAM directory and VM 0's directory in it; the pairs come
    // with their first record.
    explicit db_cam_timeline_writer_t(root_t& root) : streams_(root, vm_uid_t{0}, no_threads_) {}

    void write_view_definition(cam_timeline_view_uid_t view, std::string_view name) override
    {
        write(view, ::vantor::db::codec::cam_definition_key,
              ::vantor::db::codec::cam_view_definition_record_t{static_cast<std::uint32_t>(view), no_process, name});
    }

    void write_track_definition(cam_timeline_view_uid_t view, std::uint32_t parent_track, std::uint32_t track,
                                std::string_view name) override
    {
        write(view, ::vantor::db::codec::cam_definition_key,
              ::vantor::db::codec::cam_track_definition_record_t{parent_track, track, name});
    }

    void write_job(cam_timeline_view_uid_t view, std::uint64_t start, std::uint32_t track, std::uint32_t job,
                   std::string_view label) override
    {
        write(view, static_cast<std::int64_t>(start),
              ::vantor::db::codec::cam_job_record_t{
                  track, job, syscall_job_duration, syscall_job_ordinal, syscall_job_linked_job, {}, label, ""});
    }

    // Completes every stream; write failures reach the caller.
    void close() { streams_.close(); }

private:
    static constexpr std::int64_t no_process = -1;

    // Nothing here is written for a thread.
    struct no_threads_t {
        unique_thread_id_t get_process_utid(unique_thread_id_t) const noexcept
        {
            return unique_thread_id_t::system_wide;
        }
    };

    void write(cam_timeline_view_uid_t view, std::int64_t key, const ::vantor::db::codec::cam_capture_record_t& record)
    {
        streams_.write_to_process(key, static_cast<std::uint32_t>(view), unique_thread_id_t::system_wide, record);
    }

    no_threads_t no_threads_;
    vantor::analysis::db::write::db_cam_event_streams_t<no_threads_t, root_t> streams_;
};

} // namespace vantor::qerb::analysis
