#pragma once

// What every external channel processor has in common. Each processor is a
// class template over the pass's per-VM state and sink, instantiated once for
// each database-generation pass: the decoding is shared, only the sink's
// handling differs. Pass one's sink records the time range of each piece of
// the stream for the frame index and accepts cuts; pass two's sink files
// events in the VM's event queue and makes no cuts.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/warning.hpp"
#include "data-source/perf/timestamp_tuple.hpp"

namespace vantor::ozqformat::external {

class external_protocol_processor_t {
public:
    virtual ~external_protocol_processor_t() = default;

    // The next bytes of the channel's stream, in stream order. A message may
    // be split across calls; the processor keeps what it needs between them.
    virtual void consume(const std::uint8_t* data, std::size_t size) = 0;

    // The channel's data for this pass has ended; called once, after the last
    // consume.
    virtual void finish() = 0;
};

// A sink of either pass: it takes capture warnings (recorded once however
// often they recur).
template <typename sink_t>
concept external_event_sink = requires(sink_t& sink, std::string text, warning_category_t category,
                                       warning_severity_t severity)
{
    sink.add_warning(text, text, category, severity);
};

// A sink that takes events of this type: pass one only observes their
// timestamps, pass two queues them.
template <typename sink_t, typename event_t>
concept external_event_sink_for = external_event_sink<sink_t> && requires(sink_t& sink, event_t event)
{
    sink.enqueue(std::move(event));
};

// Pass one's sink, which closes a piece of the stream at an offset counted
// from the start of the current consume call's data.
template <typename sink_t>
concept cutting_external_event_sink = external_event_sink<sink_t> && requires(sink_t& sink, std::uint64_t offset)
{
    sink.cut(offset, std::nullopt);
};

// Ends the current piece at a message boundary when the sink indexes the
// stream, observing the timestamp first when there is one; pass two's sink
// makes no cuts, so the call compiles away.
template <external_event_sink sink_t, typename timestamp_t>
void cut_piece(sink_t& sink, std::uint64_t offset, const std::optional<timestamp_t>& timestamp)
{
    if constexpr (cutting_external_event_sink<sink_t>) {
        sink.cut(offset, timestamp);
    }
}

// Hands one event, stamped with its capture timestamp, to the sink of either
// pass: pass one observes the timestamp on the current piece, pass two maps
// it and queues the event.
template <external_event_sink sink_t, typename event_t>
void enqueue_at(sink_t& sink, const capture::timestamp_tuple_t& timestamp, event_t&& event)
{
    if constexpr (requires { sink.enqueue(timestamp, std::forward<event_t>(event)); }) {
        sink.enqueue(timestamp, std::forward<event_t>(event));
    } else {
        sink.observe_timestamp(timestamp);
    }
}

// Pass one's sink, which marks the current piece as one pass two must see
// even when nothing in it carries a time (a record written straight into
// the database in pass two, for instance).
template <typename sink_t>
concept marking_external_event_sink = external_event_sink<sink_t> && requires(sink_t& sink)
{
    sink.mark_warning();
};

} // namespace vantor::ozqformat::external
