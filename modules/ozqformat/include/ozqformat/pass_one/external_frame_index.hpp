#pragma once

// External channels carry byte streams that the capture daemon cut wherever a
// frame ended, not where a message ended. Pass two replays them interleaved
// with everything else by time, so in pass one every channel runs once
// through its processor only to learn where its messages lie and which
// timestamps they carry. The result is, per channel, a list of byte ranges of
// the data files, each with a time, in non-decreasing time order.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/warning.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/capture/timestamp_mapper.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"
#include "ozqformat/state/external_channel_properties.hpp"
#include "ozqformat/state/frame_index.hpp"
#include "ozqformat/state/timestamp_tracker.hpp"

namespace vantor::ozqformat::pass_one {

using capture::timestamp_tuple_t;
using state::frame_address_t;

// Where a processor closed a message: an offset into the current chunk, and
// the message's timestamp when it is to be observed.
struct cut_offset_t {
    std::uint64_t offset = 0;
    timestamp_tuple_t timestamp;
    bool has_timestamp = false;
};

// A piece of one chunk between two cuts, with the timestamps observed in it.
struct intermediate_entry_t {
    timestamp_tuple_t first;
    timestamp_tuple_t last;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    bool untimed = true;
    bool has_warning = false;

    friend bool operator==(const intermediate_entry_t&, const intermediate_entry_t&) = default;
};

// Follows one chunk while its processor consumes it.
class external_frame_intermediate_index_builder_t {
public:
    void observe_timestamp(const timestamp_tuple_t& timestamp);
    void note_warning() noexcept { has_warning_ = true; }
    // Cut offsets must grow strictly within a chunk.
    void cut(const cut_offset_t& cut_offset);
    // The chunk's entries, the bytes after the last cut included; empties the
    // builder for the next chunk.
    std::vector<intermediate_entry_t> finish(std::uint64_t frame_length);

private:
    std::vector<intermediate_entry_t> entries_;
    timestamp_tuple_t first_;
    timestamp_tuple_t last_;
    std::uint64_t start_message_offset_ = 0;
    bool current_valid_ = false;
    bool has_warning_ = false;
};

// The sink every pass-one processor reports to. Pass one writes no event: it
// observes the timestamps of the events, warnings included, and takes the
// cuts of processors whose messages may be replayed piece by piece.
// An event type tells its time through timestamp_of(event), found by
// argument-dependent lookup, returning an optional timestamp_tuple_t.
class timestamp_tracking_external_event_consumer_t {
public:
    explicit timestamp_tracking_external_event_consumer_t(external_frame_intermediate_index_builder_t& builder) noexcept
        : builder_(&builder)
    {}

    template <typename event_t>
    void enqueue(const event_t& event)
    {
        const std::optional<timestamp_tuple_t> timestamp = timestamp_of(event);
        if (timestamp) {
            builder_->observe_timestamp(*timestamp);
        }
    }

    // An event queued at a timestamp of its own, as pass two's sink takes it.
    template <typename event_t>
    void enqueue(const timestamp_tuple_t& timestamp, const event_t&)
    {
        builder_->observe_timestamp(timestamp);
    }

    void observe_timestamp(const timestamp_tuple_t& timestamp) { builder_->observe_timestamp(timestamp); }

    // Marks the current piece as carrying a warning, for what pass two
    // writes outside the time order (definitions) and so must be replayed.
    void mark_warning() noexcept { builder_->note_warning(); }

    // A warning without a time still marks the piece it arose in.
    void add_warning(const std::string& title, const std::string& text, warning_category_t category,
                     warning_severity_t severity);
    void add_warning(const std::string& title, const std::string& text, warning_category_t category,
                     warning_severity_t severity, const timestamp_tuple_t& timestamp);

    void cut(std::uint64_t offset, const std::optional<timestamp_tuple_t>& timestamp);

private:
    external_frame_intermediate_index_builder_t* builder_;
};

// One indexed range of a channel's stream.
struct channel_index_entry_t {
    frame_address_t message_address;
    timestamp_tuple_t earliest;
    timestamp_tuple_t latest;
    // No timestamp of its own: the two tuples copy the previous entry's
    // latest (zero for the first entry).
    bool untimed = false;

    friend bool operator==(const channel_index_entry_t&, const channel_index_entry_t&) = default;
};

struct channel_index_t {
    std::vector<channel_index_entry_t> entries;
    bool sortable = false;    // the protocol's messages may be reordered
    bool has_content = false; // some piece carried a timestamp or a warning
};

using external_channel_index_map_t = std::map<state::external_channel_properties_t, channel_index_t>;

// An item of a channel's replay list: a byte range and its time.
struct external_frame_item_t {
    frame_address_t frame_address;
    std::int64_t time = 0; // ns since the capture start, -1 before it

    friend bool operator==(const external_frame_item_t&, const external_frame_item_t&) = default;
};

using external_frame_lists_t = std::map<state::external_channel_properties_t, std::vector<external_frame_item_t>>;

// Appends a range to the index. With timestamps, they widen the tracker's
// clock bounds, and a timed range may grow the last entry when merging is
// allowed, it directly follows the entry in the same file, does not start
// before the entry's latest time and ends within 0.5 s of its earliest.
void external_channel_index_add(bool merge_allowed, state::timestamp_tracker_t& tracker,
                                std::vector<channel_index_entry_t>& index, const frame_address_t& address,
                                const std::optional<timestamp_tuple_t>& earliest,
                                const std::optional<timestamp_tuple_t>& latest);

class vm_event_consumer_and_state_t;

// Creates a channel's pass-one processor, which reports to the sink; none for
// a channel whose protocol has no processor.
using pass_one_processor_factory_t = std::function<std::unique_ptr<external::external_protocol_processor_t>(
    const state::external_channel_properties_t&, vm_event_consumer_and_state_t&,
    timestamp_tracking_external_event_consumer_t&)>;

// The bytes of a data file range; views stay valid while the data files live.
using data_slice_t =
    std::function<std::span<const std::uint8_t>(std::uint32_t file_index, std::uint64_t offset, std::uint64_t length)>;

// Runs one channel's chunks (sorted by address) through its processor.
// Nothing when the factory yields no processor; otherwise the channel's index.
std::optional<channel_index_t> process_external_frames_to_intermediate_state(
    const state::external_channel_properties_t& channel, const std::vector<frame_address_t>& chunks,
    const pass_one_processor_factory_t& factory, vm_event_consumer_and_state_t& state, const data_slice_t& slice,
    state::timestamp_tracker_t& tracker);

// The replay list of one channel: one item per index entry, times never
// decreasing. A non-sortable channel keeps its stream order and takes each
// item's time from the first timed entry at or after it; end_time, when
// given, caps every item (the VM's OpenCL end, for DULRA_GRAPHICS 1). A
// sortable channel's items are sorted by (time, address).
std::vector<external_frame_item_t> make_external_frame_list(const channel_index_t& index,
                                                            const capture::timestamp_mapper_t& mapper,
                                                            const std::optional<timestamp_tuple_t>& end_time);

} // namespace vantor::ozqformat::pass_one
