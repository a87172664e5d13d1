#pragma once

// The CAM records of a capture database. Every writer of CAM data (pass
// two's CAM streams, the OpenCL track definitions, the qerb converter)
// writes these records, and the CAM analysis reads them back.
//
// Layout: root key 6, a directory per VM, under it a directory per
// (view, process) pair numbered from 1 in order of first use, holding the
// definitions stream (kind 0) and the jobs stream (kind 1). Definitions are
// indexed under key -1, jobs under their time (the start of a job or job
// start, the stop of a job stop); each stream counts its own sequence.
//
// A record is one raw tag byte, the alternative's index, then its fields:
//   u32   packed integer of the zero-extended value, read back as the low
//         32 bits of the packed value
//   i64   packed signed integer
//   text  packed length, then the bytes; a length past the record takes
//         what is left
//   ids   packed count, then each identifier as u32
//
//   0 view definition   view_uid u32, process_utid i64, name text
//   1 track definition  parent_track_uid u32, track_uid u32, name text
//   2 job               track_uid u32, job_uid u32, duration i64,
//                       ordinal u32, linked_job_uid u32, dependencies ids,
//                       label text, text text
//   3 job start         track_uid u32, job_uid u32, ordinal u32, label text,
//                       text text
//   4 job stop          job_uid u32
//   5 job dependencies  job_uid u32, linked_job_uid u32, dependencies ids
//
// The view of a record is that of its pair; only the view definition
// repeats it. All ones is the invalid track or job uid (no parent track,
// no linked job) and the process of a view without one.

#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

namespace vantor::db::codec {

enum class cam_view_stream_kind_t : std::uint8_t { definitions = 0, jobs = 1 };

// The L1 key of every definition record.
inline constexpr std::int64_t cam_definition_key = -1;
inline constexpr std::uint32_t cam_invalid_uid = 0xFFFFFFFF;

struct cam_view_definition_record_t {
    std::uint32_t view_uid = 0;
    std::int64_t process_utid = -1;
    std::string_view name;

    auto fields() const { return std::tie(view_uid, process_utid, name); }
    auto fields() { return std::tie(view_uid, process_utid, name); }
    friend bool operator==(const cam_view_definition_record_t&, const cam_view_definition_record_t&) = default;
};

struct cam_track_definition_record_t {
    std::uint32_t parent_track_uid = cam_invalid_uid;
    std::uint32_t track_uid = cam_invalid_uid;
    std::string_view name;

    auto fields() const { return std::tie(parent_track_uid, track_uid, name); }
    auto fields() { return std::tie(parent_track_uid, track_uid, name); }
    friend bool operator==(const cam_track_definition_record_t&, const cam_track_definition_record_t&) = default;
};

// A complete job: its start is the record's key, duration in the key's
// units. ordinal and linked_job_uid are the producer's, carried unchanged.
struct cam_job_record_t {
    std::uint32_t track_uid = cam_invalid_uid;
    std::uint32_t job_uid = cam_invalid_uid;
    std::int64_t duration = 0;
    std::uint32_t ordinal = 0;
    std::uint32_t linked_job_uid = cam_invalid_uid;
    std::vector<std::uint32_t> dependencies;
    std::string_view label;
    std::string_view text;

    auto fields() const
    {
        return std::tie(track_uid, job_uid, duration, ordinal, linked_job_uid, dependencies, label, text);
    }
    auto fields() { return std::tie(track_uid, job_uid, duration, ordinal, linked_job_uid, dependencies, label, text); }
    friend bool operator==(const cam_job_record_t&, const cam_job_record_t&) = default;
};

struct cam_job_start_record_t {
    std::uint32_t track_uid = cam_invalid_uid;
    std::uint32_t job_uid = cam_invalid_uid;
    std::uint32_t ordinal = 0;
    std::string_view label;
    std::string_view text;

    auto fields() const { return std::tie(track_uid, job_uid, ordinal, label, text); }
    auto fields() { return std::tie(track_uid, job_uid, ordinal, label, text); }
    friend bool operator==(const cam_job_start_record_t&, const cam_job_start_record_t&) = default;
};

struct cam_job_stop_record_t {
    std::uint32_t job_uid = cam_invalid_uid;

    auto fields() const { return std::tie(job_uid); }
    auto fields() { return std::tie(job_uid); }
    friend bool operator==(const cam_job_stop_record_t&, const cam_job_stop_record_t&) = default;
};

struct cam_job_dependencies_record_t {
    std::uint32_t job_uid = cam_invalid_uid;
    std::uint32_t linked_job_uid = cam_invalid_uid;
    std::vector<std::uint32_t> dependencies;

    auto fields() const { return std::tie(job_uid, linked_job_uid, dependencies); }
    auto fields() { return std::tie(job_uid, linked_job_uid, dependencies); }
    friend bool operator==(const cam_job_dependencies_record_t&, const cam_job_dependencies_record_t&) = default;
};

using cam_capture_record_t = std::variant<cam_view_definition_record_t, cam_track_definition_record_t, cam_job_record_t,
                                          cam_job_start_record_t, cam_job_stop_record_t, cam_job_dependencies_record_t>;

// The stream of the pair that holds the record.
constexpr cam_view_stream_kind_t cam_stream_kind_of(const cam_capture_record_t& record) noexcept
{
    return record.index() <= 1 ? cam_view_stream_kind_t::definitions : cam_view_stream_kind_t::jobs;
}

// Decodes one whole record; its texts are views into the bytes. A tag above
// 5 fails "Invalid index for tag list"; a packed integer past the record
// "failed to unpack value; chunk too short", one of more than 10 bytes
// "failed to unpack value; invalid encoding"; an identifier count above the
// bytes left fails as a short chunk before anything is allocated.
cam_capture_record_t read_cam_capture_record(std::span<const std::uint8_t> record);

} // namespace vantor::db::codec
