#pragma once

// The CAM timeline writer over a capture database: the pair of streams of
// each (view, no process), numbered from 1 in order of first use under the
// CAM directory (root key 6) of VM 0, holding the capture CAM records.
// Definitions go to the pair's first stream under key -1, jobs to its
// second under their start time; each stream counts its own sequence.

#include <cstdint>
#include <string_view>

#include "analysis/db/codec/cam_capture_record.hpp"
#include "core/types/ids.hpp"
#include "db/db_format.hpp"
#include "db/write/db_stream_maps.hpp"
#include "qerb/analysis/syscall_timeline.hpp"

namespace vantor::qerb::analysis {

template <class root_t>
class db_cam_timeline_writer_t final : public cam_timeline_writer_t {
public:
    // Creates the CAM directory and VM 0's directory in it; the pairs come
    // with their first record.
    explicit db_cam_timeline_writer_t(root_t& root)
        : pairs_(root.template root_directory<std::uint64_t>(::vantor::db::db_root_type_key_t::cam)
                     .template get_or_add_child_directory<std::uint64_t>(::vantor::db::db_key_of(vm_uid_t{0})))
    {}

    void write_view_definition(cam_timeline_view_uid_t view, std::string_view name) override
    {
        write_definition(view, ::vantor::db::codec::cam_view_definition_record_t{static_cast<std::uint32_t>(view),
                                                                                 no_process, name});
    }

    void write_track_definition(cam_timeline_view_uid_t view, std::uint32_t parent_track, std::uint32_t track,
                                std::string_view name) override
    {
        write_definition(view, ::vantor::db::codec::cam_track_definition_record_t{parent_track, track, name});
    }

    void write_job(cam_timeline_view_uid_t view, std::uint64_t start, std::uint32_t track, std::uint32_t job,
                   std::string_view label) override
    {
        auto& pair = pair_of(view);
        pair.second->write_record(
            static_cast<std::int64_t>(start), pair.second_count++,
            ::vantor::db::codec::cam_capture_record_t{::vantor::db::codec::cam_job_record_t{
                track, job, syscall_job_duration, syscall_job_ordinal, syscall_job_linked_job, {}, label, ""}});
    }

    // Completes every stream; write failures reach the caller.
    void close()
    {
        for (auto& [number, pair] : pairs_.writers) {
            pair->first->close();
            pair->second->close();
        }
    }

private:
    // The views of a qerb trace belong to no process.
    static constexpr std::int64_t no_process = -1;

    ::vantor::db::write::db_stream_pair_writer_t<root_t>& pair_of(cam_timeline_view_uid_t view)
    {
        const auto [number, inserted] = ::vantor::db::write::emplace_stream_writer(
            numbers_, {static_cast<std::uint32_t>(view), static_cast<std::uint64_t>(no_process)});
        return ::vantor::db::write::find_stream_writer(pairs_, number);
    }

    void write_definition(cam_timeline_view_uid_t view, const ::vantor::db::codec::cam_capture_record_t& record)
    {
        auto& pair = pair_of(view);
        pair.first->write_record(::vantor::db::codec::cam_definition_key, pair.first_count++, record);
    }

    ::vantor::db::write::db_stream_numbers_t numbers_;
    ::vantor::db::write::db_stream_pair_map_t<root_t> pairs_;
};

} // namespace vantor::qerb::analysis
