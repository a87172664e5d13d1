#pragma once

// The OpenCL CAM generator in each pass: the per-VM share that the VM's
// Dulra channels draw on and the end-of-pass code finishes.

#include <memory>
#include <string_view>

#include "ozqformat/external/dulra_output.hpp"
#include "ozqformat/external/opencl/opencl_cam_generator.hpp"
#include "ozqformat/pass_one/external_frame_index.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"
#include "ozqformat/pass_two/vm_pass_two_state.hpp"

namespace vantor::ozqformat::external::opencl {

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
