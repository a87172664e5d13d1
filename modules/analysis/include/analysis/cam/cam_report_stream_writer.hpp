#pragma once

// One stream of the CAM report database (report-new/cam, root key 2, one
// child per report stream numbered from 0). It holds two kinds of record:
//
// - definitions (views, tracks, label texts, and the GPU timeline's job
//   descriptions and properties), found through keyed records in index.db
//   whose key is the cam_metadata_token_t; the loader applies them in the
//   order they were written;
// - jobs, indexed by four-field L1 entries under the time of the record
//   that opened the job. Jobs are written as they end, so their keys arrive
//   out of order; the stream's index sorts each block before writing it.
//
// Fields: u32 as the packed integer of the zero-extended value, i64 packed
// signed, text as packed length and bytes, ids as packed count and u32s,
// the alternative as one raw byte.
//
//   view   view_uid u32, vm_uid i64, name text, process_utid i64
//   label  label_id u32, text text
//   track  track_uid u32, parent_track_uid u32, name text
//   job    job_uid u32, track_uid u32, start i64, end i64, alternative,
//          then 0: label_id u32, text text, linked_job_uid u32, dependencies
//                  ids, ordinal u32
//          or   1: description key i64, properties key i64
//
// A track record names its own uid before its parent's: the reverse of the
// capture's track definition.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "analysis/report/cam_metadata_token.hpp"
#include "core/assertion_failure.hpp"
#include "core/binary_file_sink.hpp"
#include "db/write/db_structure_base.hpp"

namespace vantor::analysis::cam {

using report_db_root_t = ::vantor::db::write::report_db_root_t<binary_file_sink_t>;
// A report stream's key under the CAM directory.
using cam_stream_counter_t = std::uint64_t;
using cam_report_directory_t = ::vantor::db::write::db_directory_base_t<report_db_root_t, cam_stream_counter_t>;
using report::cam_metadata_token_t;

inline constexpr std::uint32_t cam_no_uid = 0xFFFFFFFF;

// Alternative 0: a job with its own label and text.
struct cam_job_details_t {
    std::uint32_t label_id = 0;
    std::string_view text;
    std::uint32_t linked_job_uid = cam_no_uid;
    std::span<const std::uint32_t> dependencies;
    std::uint32_t ordinal = 0;
};

// Alternative 1: a GPU timeline job described by the stream's job
// description and job properties records of these keys.
struct cam_job_keys_t {
    std::int64_t description_key = 0;
    std::int64_t properties_key = 0;
};

using cam_job_alternative_t = std::variant<cam_job_details_t, cam_job_keys_t>;

// Where a job record is indexed: the key and sequence of the record that
// opened it (or the writer's own).
struct cam_job_index_t {
    std::int64_t key = 0;
    std::uint64_t sequence = 0;
};

class cam_report_stream_writer_t {
public:
    using stream_t = report_db_root_t::stream_writer_type;

    explicit cam_report_stream_writer_t(std::unique_ptr<stream_t> stream) noexcept : stream_(std::move(stream)) {}
    cam_report_stream_writer_t(const cam_report_stream_writer_t&) = delete;
    cam_report_stream_writer_t& operator=(const cam_report_stream_writer_t&) = delete;
    // Completes the stream when close was not called; a failure is only
    // logged then.
    ~cam_report_stream_writer_t() = default;

    std::uint64_t stream_id() const noexcept { return stream_->id(); }

    void write_view(std::uint32_t view_uid, std::int64_t vm_uid, std::string_view name, std::int64_t process_utid);
    void write_track(std::uint32_t track_uid, std::uint32_t parent_track_uid, std::string_view name);
    void write_label(std::uint32_t label_id, std::string_view text);

    // A definition record of any token, encoded by the caller: encode gets a
    // span of `bound` bytes and returns what it left unused. The GPU timeline
    // tracking writes its job descriptions and properties this way.
    template <class encode_t>
    void write_definition(cam_metadata_token_t token, std::size_t bound, encode_t&& encode)
    {
        const auto space = stream_->allocate(bound);
        if (space.size() < bound) {
            throw assertion_failure_t("unexpected short write", VANTOR_CURRENT_LOCATION());
        }
        const std::span<std::uint8_t> rest = encode(space);
        stream_->add_keyed_record_entry(static_cast<std::uint64_t>(token), stream_->commit(rest.size()));
    }

    void write_job_record(cam_job_index_t index, std::uint32_t job_uid, std::uint32_t track_uid, std::int64_t start,
                          std::int64_t end, const cam_job_alternative_t& alternative);

    // Writes the last L1 block and the buffered records; failures propagate.
    void close() { stream_->close(); }

    // Job records not yet written as an L1 block.
    std::size_t pending_job_count() const noexcept { return stream_->pending_entry_count(); }

private:
    std::unique_ptr<stream_t> stream_;
};

// A new stream under the report's CAM directory.
std::unique_ptr<cam_report_stream_writer_t> open_report_stream(cam_report_directory_t& directory,
                                                               cam_stream_counter_t key);

inline void write_job_record(cam_report_stream_writer_t& writer, cam_job_index_t index, std::uint32_t job_uid,
                             std::uint32_t track_uid, std::int64_t start, std::int64_t end,
                             const cam_job_alternative_t& alternative)
{
    writer.write_job_record(index, job_uid, track_uid, start, end, alternative);
}

// A job record of alternative 0.
inline void write_job(cam_report_stream_writer_t& writer, cam_job_index_t index, std::uint32_t job_uid,
                      std::uint32_t track_uid, std::int64_t start, std::int64_t end, std::uint32_t label_id,
                      std::string_view text, std::uint32_t linked_job_uid, std::span<const std::uint32_t> dependencies,
                      std::uint32_t ordinal)
{
    writer.write_job_record(index, job_uid, track_uid, start, end,
                            cam_job_details_t{label_id, text, linked_job_uid, dependencies, ordinal});
}

} // namespace vantor::analysis::cam
