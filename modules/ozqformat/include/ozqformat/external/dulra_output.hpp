#pragma once

// Where everything a Dulra channel produces goes: the OpenCL CAM generator's
// jobs, definitions and warnings, and the channel's job-slot activity,
// hardware counter values and images. Pass one observes their times and
// marks the pieces that pass two must replay; pass two queues the events and
// writes the definitions and capture warnings.

#include "ozqformat/external/opencl/opencl_cam_generator.hpp"
#include "ozqformat/pass_one/external_frame_index.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"
#include "ozqformat/pass_two/vm_event_enqueuer.hpp"

namespace vantor::ozqformat::db {
class db_writer_event_consumer_t;
} // namespace vantor::ozqformat::db

namespace vantor::ozqformat::external {

class dulra_output_t : public opencl::opencl_cam_output_t {
public:
    virtual void enqueue(const capture::timestamp_tuple_t& time, events::activity_switch_event_t&& event) = 0;
    virtual void enqueue(const capture::timestamp_tuple_t& time, events::counter_event_t&& event) = 0;
    virtual void enqueue(const capture::timestamp_tuple_t& time, events::annotation_visual_event_t&& event) = 0;
};

using opencl::cam_track_uid_t;

// Pass one writes nothing: it observes the jobs' times and marks the piece
// that defines the view, so that pass two replays it.
class pass_one_dulra_output_t final : public dulra_output_t {
public:
    explicit pass_one_dulra_output_t(pass_one::timestamp_tracking_external_event_consumer_t& sink) noexcept
        : sink_(&sink)
    {}

    void note_job(const capture::timestamp_tuple_t& start, events::cam_job_event_t&&) override
    {
        sink_->observe_timestamp(start);
    }
    void define_track(bool& view_defined, cam_track_uid_t, std::uint32_t, cam_track_uid_t, std::string_view) override
    {
        if (!view_defined) {
            sink_->mark_warning();
            view_defined = true;
        }
    }
    void add_warning(warning_t warning) override
    {
        sink_->add_warning(warning.title, warning.text, warning.category, warning.severity);
    }
    void enqueue(const capture::timestamp_tuple_t& time, events::activity_switch_event_t&&) override
    {
        sink_->observe_timestamp(time);
    }
    void enqueue(const capture::timestamp_tuple_t& time, events::counter_event_t&&) override
    {
        sink_->observe_timestamp(time);
    }
    void enqueue(const capture::timestamp_tuple_t& time, events::annotation_visual_event_t&&) override
    {
        sink_->observe_timestamp(time);
    }

private:
    pass_one::timestamp_tracking_external_event_consumer_t* sink_;
};

// Pass two queues the jobs at their start times and writes the definitions
// and the capture warnings at once.
class pass_two_dulra_output_t final : public dulra_output_t {
public:
    pass_two_dulra_output_t(pass_two::vm_event_enqueuer_t& enqueuer, db::db_writer_event_consumer_t& writer) noexcept
        : enqueuer_(&enqueuer), writer_(&writer)
    {}

    void note_job(const capture::timestamp_tuple_t& start, events::cam_job_event_t&& job) override;
    void define_track(bool& view_defined, cam_track_uid_t host_track, std::uint32_t parent_track, cam_track_uid_t track,
                      std::string_view name) override;
    void add_warning(warning_t warning) override;
    void enqueue(const capture::timestamp_tuple_t& time, events::activity_switch_event_t&& event) override;
    void enqueue(const capture::timestamp_tuple_t& time, events::counter_event_t&& event) override;
    void enqueue(const capture::timestamp_tuple_t& time, events::annotation_visual_event_t&& event) override;

private:
    pass_two::vm_event_enqueuer_t* enqueuer_;
    db::db_writer_event_consumer_t* writer_;
};

} // namespace vantor::ozqformat::external
