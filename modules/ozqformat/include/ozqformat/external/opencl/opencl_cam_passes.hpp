#pragma once

// The OpenCL CAM generator in each pass: its output, and the per-VM share
// that the VM's Dulra channels draw on and the end-of-pass code finishes.

#include <memory>
#include <string_view>

#include "ozqformat/external/opencl/opencl_cam_generator.hpp"
#include "ozqformat/pass_one/external_frame_index.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"
#include "ozqformat/pass_two/vm_pass_two_state.hpp"

namespace vantor::ozqformat::external::opencl {

// Pass one writes nothing: it observes the jobs' times and marks the piece
// that defines the view, so that pass two replays it.
class pass_one_opencl_output_t final : public opencl_cam_output_t {
public:
    explicit pass_one_opencl_output_t(pass_one::timestamp_tracking_external_event_consumer_t& sink) noexcept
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

private:
    pass_one::timestamp_tracking_external_event_consumer_t* sink_;
};

// Pass two queues the jobs at their start times and writes the definitions
// and the capture warnings at once.
class pass_two_opencl_output_t final : public opencl_cam_output_t {
public:
    pass_two_opencl_output_t(pass_two::vm_event_enqueuer_t& enqueuer, db::db_writer_event_consumer_t& writer) noexcept
        : enqueuer_(&enqueuer), writer_(&writer)
    {}

    void note_job(const capture::timestamp_tuple_t& start, events::cam_job_event_t&& job) override;
    void define_track(bool& view_defined, cam_track_uid_t host_track, std::uint32_t parent_track, cam_track_uid_t track,
                      std::string_view name) override;
    void add_warning(warning_t warning) override;

private:
    pass_two::vm_event_enqueuer_t* enqueuer_;
    db::db_writer_event_consumer_t* writer_;
};

// The generator in the pass-one state's slot: drained once, after every
// channel of the VM was indexed.
class pass_one_opencl_generator_t final : public pass_one::opencl_end_of_stream_drain_t {
public:
    void drain(pass_one::timestamp_tracking_external_event_consumer_t& sink) override;
    opencl_cam_generator_t generator;
};

// The generator in the pass-two state's slot: finished when the last Dulra
// channel of the VM has been replayed.
class pass_two_opencl_generator_t final : public pass_two::opencl_cam_finisher_t {
public:
    explicit pass_two_opencl_generator_t(db::db_writer_event_consumer_t& writer) noexcept : writer_(&writer) {}
    void finish(pass_two::vm_event_enqueuer_t& enqueuer) override;
    opencl_cam_generator_t generator;

private:
    db::db_writer_event_consumer_t* writer_;
};

// The VM's generator, made on first use and shared with the state. A slot
// that holds something else fails "generator != nullptr".
std::shared_ptr<opencl_cam_generator_t> get_opencl_cam_generator(pass_one::vm_event_consumer_and_state_t& state);
std::shared_ptr<opencl_cam_generator_t> get_opencl_cam_generator(pass_two::vm_pass_two_state_t& state);

} // namespace vantor::ozqformat::external::opencl
