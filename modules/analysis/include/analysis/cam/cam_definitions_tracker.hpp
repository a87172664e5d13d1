#pragma once

// The definitions of one capture stream pair, checked before they reach the
// report stream: one view, each track once, every track after its parent.
// Tracks that come before the view wait for it; tracks whose parent is not
// written yet are parked under that parent and written, depth first, as soon
// as it is. What never finds its view or parent is left out.

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "analysis/cam/cam_report_stream_writer.hpp"
#include "analysis/db/codec/cam_capture_record.hpp"
#include "core/assertion_failure.hpp"
#include "core/types/ids.hpp"
#include "core/warning_tracker.hpp"
#include "data-source/opencl/cam_timeline_view_uid.hpp"

namespace vantor::analysis::cam {

inline constexpr std::string_view cam_analysis_warning_title = "CAM analysis";

class cam_definitions_tracker_t {
public:
    using track_record_t = ::vantor::db::codec::cam_track_definition_record_t;

    cam_definitions_tracker_t(vm_uid_t vm, cam_report_stream_writer_t& writer, warning_tracker_t& warnings) noexcept
        : vm_(vm), writer_(&writer), warnings_(&warnings)
    {}

    // One record of the definitions stream; job records are ignored.
    void process(const ::vantor::db::codec::cam_capture_record_t& record)
    {
        using namespace ::vantor::db::codec;
        if (const auto* view = std::get_if<cam_view_definition_record_t>(&record)) {
            process_view(*view);
        } else if (const auto* track = std::get_if<cam_track_definition_record_t>(&record)) {
            VANTOR_ASSERT_MSG(track->track_uid != cam_no_uid, "record.track_uid != cam_track_uid_t::invalid");
            if (view_defined_) {
                track_step(*track);
            } else {
                before_view_.push_back(*track);
            }
        }
    }

    // The end of the definitions stream: tracks still waiting for a parent
    // are reported once.
    void finish()
    {
        if (!parked_.empty()) {
            add_warning("The capture has references to undefined tracks");
        }
    }

    // The tracks written to the report stream.
    const std::set<std::uint32_t>& defined() const noexcept { return defined_; }
    bool has_parked_tracks() const noexcept { return !parked_.empty(); }

private:
    void process_view(const ::vantor::db::codec::cam_view_definition_record_t& view)
    {
        if (view_defined_) {
            std::ostringstream text;
            text << "View #" << static_cast<cam_timeline_view_uid_t>(view.view_uid) << " has a duplicated definition";
            add_warning(text.str());
            return;
        }
        view_defined_ = true;
        writer_->write_view(view.view_uid, static_cast<std::int64_t>(vm_), view.name, view.process_utid);
        auto waiting = std::move(before_view_);
        before_view_.clear();
        for (const auto& track : waiting) {
            track_step(track);
        }
    }

    void track_step(const track_record_t& track)
    {
        if (defined_.contains(track.track_uid)) {
            add_warning("Track #" + std::to_string(track.track_uid) + " has a duplicated definition");
        } else if (track.parent_track_uid != cam_no_uid && !defined_.contains(track.parent_track_uid)) {
            parked_[track.parent_track_uid].push_back(track);
        } else {
            define_and_release(track);
        }
    }

    // Writes the track, then its parked descendants depth first: each child
    // before the next sibling. An explicit stack keeps a long chain of
    // parked tracks off the call stack.
    void define_and_release(const track_record_t& track)
    {
        struct pending_children_t {
            std::vector<track_record_t> children;
            std::size_t next = 0;
        };
        std::vector<pending_children_t> stack;
        const auto define = [&](const track_record_t& record) {
            const auto [it, inserted] = defined_.insert(record.track_uid);
            VANTOR_ASSERT(inserted);
            writer_->write_track(record.track_uid, record.parent_track_uid, record.name);
            if (const auto parked = parked_.find(record.track_uid); parked != parked_.end()) {
                stack.push_back({std::move(parked->second), 0});
                parked_.erase(parked);
            }
        };
        define(track);
        while (!stack.empty()) {
            auto& top = stack.back();
            if (top.next == top.children.size()) {
                stack.pop_back();
                continue;
            }
            const auto child = top.children[top.next++];
            // A copy defined meanwhile is dropped without a word.
            if (!defined_.contains(child.track_uid)) {
                define(child);
            }
        }
    }

    void add_warning(std::string text)
    {
        warnings_->add_warning(std::string(cam_analysis_warning_title), std::move(text), warning_severity_t::low,
                               warning_category_t::cam);
    }

    vm_uid_t vm_;
    cam_report_stream_writer_t* writer_;
    warning_tracker_t* warnings_;
    bool view_defined_ = false;
    std::map<std::uint32_t, std::vector<track_record_t>> parked_;
    std::set<std::uint32_t> defined_;
    std::vector<track_record_t> before_view_;
};

} // namespace vantor::analysis::cam
