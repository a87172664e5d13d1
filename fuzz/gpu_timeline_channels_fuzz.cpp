// A "PERFETTO" or "DULRA_GPU_TIMELINE" channel, as the fuzzer writes it,
// through its pass-two processor frame by frame, definitions written into a
// stand-in stream. Damaged data may only end the channel with the decoders'
// errors (codec_exception_t; for tessly also assertion_failure_t, its check
// of inconsistent instrumentation data); any other exception, a sanitizer
// report, a leak or an allocation beyond the limit is a finding. A
// definition that overflows its reserved space is one too.
//
// Input: a first byte whose lowest bit picks the channel (0 Perfetto,
// 1 tessly), then frames, each a 16-bit little-endian length and that many
// bytes; a last frame shorter than its length takes what is left.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "channel_frames.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "ozqformat/external/estate_perfetto.hpp"
#include "ozqformat/external/estate_tessly_timeline.hpp"

namespace {

using namespace vantor;

// The Perfetto trace stream's keyed records, kept in one buffer.
struct definition_stream_t {
    std::vector<std::uint8_t> bytes;
    std::size_t reserved = 0;
    std::uint64_t records = 0;

    std::span<std::uint8_t> allocate(std::size_t space)
    {
        reserved = bytes.size();
        bytes.resize(reserved + space);
        return std::span<std::uint8_t>(bytes).subspan(reserved);
    }
    std::size_t commit(std::size_t left)
    {
        bytes.resize(bytes.size() - left);
        return reserved;
    }
    void add_keyed_record_entry(std::uint64_t, std::size_t) { ++records; }
};

struct writer_t {
    definition_stream_t stream;
    bool cam_enabled() const noexcept { return true; }
    definition_stream_t& perfetto_trace_stream() noexcept { return stream; }
};

// Takes the events and keeps the latest time, so that the decoding is not
// optimised away.
struct sink_t {
    writer_t definitions;
    std::uint64_t events = 0;
    std::uint64_t latest = 0;

    template <typename event_t>
    void enqueue(const ozqformat::capture::timestamp_tuple_t& timestamp, const event_t&)
    {
        ++events;
        latest = timestamp.value > latest ? timestamp.value : latest;
    }
    void add_warning(const std::string&, const std::string&, warning_category_t, warning_severity_t) {}
    writer_t& writer() noexcept { return definitions; }
};

struct state_t {
    std::int32_t gpu_generation() const noexcept { return 0; }
};

} // namespace

// protobuf logs each string that is not UTF-8 on standard error, which would
// only slow the run down; this program's log handler is its own to drop.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    state_t state;
    sink_t sink;
    if ((data[0] & 1) == 0) {
        ozqformat::external::estate_perfetto_t<state_t, sink_t> processor(state, sink);
        try {
            fuzz::consume_frames(processor, data + 1, size - 1);
        } catch (const codec_exception_t&) {
        }
    } else {
        ozqformat::external::estate_tessly_timeline_t<state_t, sink_t> processor(state, sink);
        try {
            fuzz::consume_frames(processor, data + 1, size - 1);
        } catch (const codec_exception_t&) {
        } catch (const assertion_failure_t&) {
        }
    }
    return 0;
}
