#pragma once

// The jobs of one CAM report stream, rebuilt from the capture's jobs
// stream: complete jobs are written at once, started jobs when their stop
// arrives, each under the key and sequence of the record that opened it.
// Jobs on a track the stream never wrote, and stops or dependencies of jobs
// that are not open, are dropped without a word; jobs still open at the end
// of the stream are counted in one warning.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analysis/cam/cam_report_stream_writer.hpp"
#include "analysis/db/codec/cam_capture_record.hpp"
#include "core/assertion_failure.hpp"
#include "core/types/input_slot_map.hpp"
#include "core/warning_tracker.hpp"

namespace vantor::analysis::cam {

// The label ids of one stream: equal texts share one id, ids count from 0
// in order of first use, and each text's label record is written before
// its id is first returned.
class cam_label_table_t {
public:
    explicit cam_label_table_t(cam_report_stream_writer_t& writer) noexcept : writer_(&writer) {}

    std::size_t size() const noexcept { return ids_.size(); }

private:
    friend std::uint32_t intern_label(cam_label_table_t& table, std::string_view text);

    std::map<std::string, std::uint32_t, std::less<>> ids_;
    cam_report_stream_writer_t* writer_;
};

inline std::uint32_t intern_label(cam_label_table_t& table, std::string_view text)
{
    const auto found = table.ids_.find(text);
    if (found != table.ids_.end()) {
        return found->second;
    }
    const auto id = static_cast<std::uint32_t>(table.ids_.size());
    const auto [it, inserted] = table.ids_.emplace(std::string(text), id);
    VANTOR_ASSERT(inserted);
    table.writer_->write_label(id, text);
    return id;
}

// A job started and not yet stopped; its texts are views into the mapped
// capture data.
struct open_job_t {
    cam_job_index_t start;
    std::uint32_t track_uid = cam_no_uid;
    std::uint32_t job_uid = cam_no_uid;
    std::uint32_t ordinal = 0;
    std::uint32_t linked_job_uid = cam_no_uid;
    std::vector<std::uint32_t> dependencies;
    std::string_view label;
    std::string_view text;
};

class cam_jobs_tracker_t {
public:
    // written_tracks: the tracks the stream's definitions wrote, kept by its
    // definitions tracker.
    cam_jobs_tracker_t(const std::set<std::uint32_t>& written_tracks, cam_report_stream_writer_t& writer,
                       warning_tracker_t& warnings) noexcept
        : written_tracks_(&written_tracks), writer_(&writer), warnings_(&warnings), labels_(writer)
    {}

    // One record of the jobs stream, in stream order, with its L1 key and
    // sequence.
    void process(const ::vantor::db::codec::cam_capture_record_t& record, cam_job_index_t entry)
    {
        using namespace ::vantor::db::codec;
        if (const auto* job = std::get_if<cam_job_record_t>(&record)) {
            if (written_tracks_->contains(job->track_uid)) {
                // Sums of capture values wrap rather than overflow.
                const auto end = static_cast<std::int64_t>(static_cast<std::uint64_t>(entry.key) +
                                                           static_cast<std::uint64_t>(job->duration));
                write_job(*writer_, entry, job->job_uid, job->track_uid, entry.key, end,
                          intern_label(labels_, job->label), job->text, job->linked_job_uid, job->dependencies,
                          job->ordinal);
            }
        } else if (const auto* start = std::get_if<cam_job_start_record_t>(&record)) {
            if (written_tracks_->contains(start->track_uid)) {
                const auto [job, inserted] = open_jobs_.try_emplace(start->job_uid, open_job_t{entry,
                                                                                              start->track_uid,
                                                                                              start->job_uid,
                                                                                              start->ordinal,
                                                                                              cam_no_uid,
                                                                                              {},
                                                                                              start->label,
                                                                                              start->text});
                VANTOR_ASSERT(inserted);
            }
        } else if (const auto* stop = std::get_if<cam_job_stop_record_t>(&record)) {
            if (const open_job_t* open = open_jobs_.find(stop->job_uid)) {
                // The stop's key is taken as it is, even below the start.
                write_job(*writer_, open->start, open->job_uid, open->track_uid, open->start.key, entry.key,
                          intern_label(labels_, open->label), open->text, open->linked_job_uid, open->dependencies,
                          open->ordinal);
                open_jobs_.erase(stop->job_uid);
            }
        } else if (const auto* dependencies = std::get_if<cam_job_dependencies_record_t>(&record)) {
            if (open_job_t* open = open_jobs_.find(dependencies->job_uid)) {
                open->linked_job_uid = dependencies->linked_job_uid;
                open->dependencies = dependencies->dependencies;
            }
        }
    }

    // The end of the jobs stream, also after a cancelled walk: the jobs
    // still open are counted and discarded.
    void finish()
    {
        if (!open_jobs_.empty()) {
            warnings_->add_warning("CAM analysis",
                                   "The analysis dropped " + std::to_string(open_jobs_.size()) + " cam jobs",
                                   warning_severity_t::low, warning_category_t::cam);
        }
        open_jobs_.clear();
    }

    std::size_t open_job_count() const noexcept { return open_jobs_.size(); }

private:
    const std::set<std::uint32_t>* written_tracks_;
    cam_report_stream_writer_t* writer_;
    warning_tracker_t* warnings_;
    // Every start, stop and dependency record looks its job up: slots, not
    // the standard table's divided hash and scattered nodes.
    input_slot_map_t<std::uint32_t, open_job_t> open_jobs_;
    cam_label_table_t labels_;
};

} // namespace vantor::analysis::cam
