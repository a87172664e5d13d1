/*
 * Writes the backtrace samples of a capture into one stream per thread below the capture root.
 * write_sample wraps a single frame as a backtrace and adds it to its thread's stream, and
 * close_thread passes on the end of a thread. close comes last and completes the streams.
 */
#include "hoskel/capture/v1/capture_backtrace_writer.hpp"

#include <algorithm>
#include <vector>

#include "analysis/db/codec/capture_sample_record.hpp"
#include "ozqformat/db/backtrace_event_streams.hpp"

namespace vantor::hoskel::capture::v1 {
namespace {

// Samples of a bare-metal target carry no registers and no counter values;
// their classification is 0 and their switch state the core's reason.
class capture_backtrace_writer_t final : public backtrace_sample_writer_t {
public:
    explicit capture_backtrace_writer_t(capture_root_t& root) : streams_(root, vm_uid_t{0}, false) {}

    void write_sample(std::int64_t time, std::uint32_t core, unique_thread_id_t utid,
                      codec::v1::context_switch_reason_t reason, const db_frame_t& frame) override
    {
        // Exactly one frame per sample. Address 0x8004 with path id 3 gives {0x8004, 3}; without a
        // path the id is -1. The array lives on this stack, so sample must not be kept beyond the
        // call.
        const ::vantor::codec::capture_sample_frame_t frames[] = {
            {frame.address, frame.path != nullptr ? static_cast<std::int64_t>(frame.path->id) : -1}};
        ::vantor::codec::capture_sample_view_t sample;
        sample.cpu = core;
        sample.classification = 0;
        sample.switch_state = static_cast<std::uint32_t>(reason);
        sample.frames = frames;
        streams_.write_sample(time, utid, sample);
    }

    void close_thread(std::int64_t time, unique_thread_id_t utid) override { streams_.close_thread(time, utid); }

    // In thread order, so that equal captures give equal index files.
    void close() override
    {
        std::vector<unique_thread_id_t> threads;
        threads.reserve(streams_.streams.size());
        for (const auto& [utid, stream] : streams_.streams) {
            threads.push_back(utid);
        }
        // The order of the map is not relied on: threads met as 7, 2, 5 are completed as 2, 5, 7.
        std::sort(threads.begin(), threads.end());
        for (const unique_thread_id_t utid : threads) {
            streams_.complete_thread_stream(utid);
        }
    }

private:
    ::vantor::ozqformat::db::db_backtrace_event_streams_t streams_;
};

} // namespace

std::unique_ptr<backtrace_sample_writer_t> make_capture_backtrace_writer(capture_root_t& root)
{
    return std::make_unique<capture_backtrace_writer_t>(root);
}

} // namespace vantor::hoskel::capture::v1
