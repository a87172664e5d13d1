// A "KOVNN_V1" channel, as the fuzzer writes it, through the channel
// processor frame by frame. Every failure of a frame is the processor's to
// catch, so nothing may leave consume; a sanitizer report, a leak or an
// allocation beyond the limit is a finding.
//
// Input: frames, each a 16-bit little-endian length and that many bytes; a
// last frame shorter than its length takes what is left. The first frame is
// the stream metadata, as in a capture.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "channel_frames.hpp"
#include "data-source/opencl/cam_uid_allocator.hpp"
#include "ozqformat/external/estate_kovnn_v1.hpp"

namespace {

using namespace vantor;

// Takes the events and keeps the latest time, so that the renderer's calls
// are not optimised away.
struct sink_t {
    std::uint64_t events = 0;
    std::uint64_t latest = 0;
    std::uint64_t warnings = 0;

    template <typename event_t>
    void enqueue(const ozqformat::capture::timestamp_tuple_t& timestamp, const event_t&)
    {
        ++events;
        latest = timestamp.value > latest ? timestamp.value : latest;
    }
    void add_warning(const std::string&, const std::string&, warning_category_t, warning_severity_t) { ++warnings; }
};

struct state_t {
    ds::opencl::cam_uid_allocator_t uids;
    ds::opencl::cam_uid_allocator_t& cam_uids() noexcept { return uids; }
};

} // namespace

// The pipe library writes its error lines to standard output, which would
// only slow the run down; libFuzzer reports on standard error.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    state_t state;
    sink_t sink;
    ozqformat::external::estate_kovnn_v1_t<state_t, sink_t> processor(state, sink);
    fuzz::consume_frames(processor, data, size);
    // One warning per channel, however many frames failed.
    if (sink.warnings > 1) {
        __builtin_trap();
    }
    return 0;
}
