#pragma once

// The CAM stream set of one VM in the capture database: a pair of streams
// (definitions, jobs) per (view, process), in a directory numbered from 1
// in order of first use under the VM's directory of root key 6. Record
// layout: analysis/db/codec/cam_capture_record.hpp.
//
// A template over the task-state tracker, which gives the process of a
// thread life (get_process_utid), and over the database root.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "analysis/db/codec/cam_capture_record.hpp"
#include "analysis/db/write/stream_record.hpp"
#include "core/types/ids.hpp"
#include "db/db_format.hpp"
#include "db/write/db_stream_maps.hpp"

namespace vantor::analysis::db::write {

template <class tracker_t, class root_t>
class db_cam_event_streams_t {
public:
    // Creates root directory 6 and the VM's directory; pairs come later.
    db_cam_event_streams_t(root_t& root, vm_uid_t vm, const tracker_t& tracker)
        : tracker_(&tracker),
          pair_writers_(root.template root_directory<std::uint64_t>(::vantor::db::db_root_type_key_t::cam)
                            .template get_or_add_child_directory<std::uint64_t>(::vantor::db::db_key_of(vm)))
    {}

    db_cam_event_streams_t(const db_cam_event_streams_t&) = delete;
    db_cam_event_streams_t& operator=(const db_cam_event_streams_t&) = delete;

    // The process of an event's thread life; all ones without one.
    unique_thread_id_t process_of(std::optional<unique_thread_id_t> thread) const
    {
        return thread ? tracker_->get_process_utid(*thread) : unique_thread_id_t::system_wide;
    }

    // The record of an event of the view, in the pair of (view, the
    // process of its thread).
    void write(std::int64_t timestamp, std::uint32_t view, std::optional<unique_thread_id_t> thread,
               const ::vantor::db::codec::cam_capture_record_t& record)
    {
        write_to_process(timestamp, view, process_of(thread), record);
    }

    // The same, in the pair of a process named by the caller.
    void write_to_process(std::int64_t timestamp, std::uint32_t view, unique_thread_id_t process,
                          const ::vantor::db::codec::cam_capture_record_t& record)
    {
        auto& pair = pair_writer(view, process);
        if (::vantor::db::codec::cam_stream_kind_of(record) ==
            ::vantor::db::codec::cam_view_stream_kind_t::definitions) {
            write_stream_record(*pair.first, ::vantor::db::codec::cam_definition_key, pair.first_count++, record);
        } else {
            write_stream_record(*pair.second, timestamp, pair.second_count++, record);
        }
    }

    // The number of (view, process), given on first use, and the pair's
    // directory and streams, created with it.
    ::vantor::db::write::db_stream_pair_writer_t<root_t>& pair_writer(std::uint32_t view, unique_thread_id_t process)
    {
        const auto [number, inserted] =
            ::vantor::db::write::emplace_stream_writer(pair_numbers_, {view, static_cast<std::uint64_t>(process)});
        return ::vantor::db::write::find_stream_writer(pair_writers_, number);
    }

    std::size_t pair_count() const noexcept { return pair_numbers_.size(); }

    // Completes every pair's streams, before the root is closed; write
    // failures reach the caller.
    void close()
    {
        for (auto& [number, pair] : pair_writers_.writers) {
            pair->first->close();
            pair->second->close();
        }
    }

private:
    const tracker_t* tracker_;
    ::vantor::db::write::db_stream_numbers_t pair_numbers_;
    ::vantor::db::write::db_stream_pair_map_t<root_t> pair_writers_;
};

} // namespace vantor::analysis::db::write
