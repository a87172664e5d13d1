/*
 * Builds an index of external channel data that tells which byte ranges cover which times, then
 * turns it into a replay list ordered by time. A protocol processor reads each chunk and reports
 * timestamps, warnings and message ends to a sink, which feeds a builder that cuts the chunk into
 * entries. Protocols whose messages can be reordered keep entries below chunk size, and
 * neighbouring ones may merge. For the others each chunk stays whole, because its messages depend
 * on earlier ones.
 */
#include "ozqformat/pass_one/external_frame_index.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "core/assertion_failure.hpp"
#include "ozqformat/external/ftrace_v2_header.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"

namespace vantor::ozqformat::pass_one {

using capture::clock_source_t;

namespace {

// Timed ranges that follow each other merge while they span less than this.
constexpr std::uint64_t merge_window_ns = 500'000'000;

// Whether b may follow a in time: equal or later; no time never follows a
// time, a time always follows no time.
bool not_before(const timestamp_tuple_t& b, const timestamp_tuple_t& a)
{
    return capture::compare(b, a) >= 0;
}

// latest lies less than 0.5 s after earliest, on one clock.
bool within_merge_window(const timestamp_tuple_t& earliest, const timestamp_tuple_t& latest)
{
    if (earliest.clock_source != latest.clock_source) {
        return false;
    }
    switch (earliest.clock_source) {
    case clock_source_t::none:
        return true;
    // Delta values are signed numbers held in an unsigned field. The distance is taken in unsigned
    // arithmetic, which cannot overflow: -5 and 10 are 15 apart.
    case clock_source_t::delta: {
        const auto a = static_cast<std::int64_t>(earliest.value);
        const auto b = static_cast<std::int64_t>(latest.value);
        const std::uint64_t distance = a < b ? static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a)
                                             : static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b);
        return distance < merge_window_ns;
    }
    default:
        // If latest were below earliest, the subtraction would wrap to a huge number and the
        // answer would be false.
        return latest.value - earliest.value < merge_window_ns;
    }
}

} // namespace

// Widens the current entry's range. The first timestamp after a cut sets both ends, since the
// cleared values must not take part in the comparison.
void external_frame_intermediate_index_builder_t::observe_timestamp(const timestamp_tuple_t& timestamp)
{
    if (!current_valid_) {
        first_ = timestamp;
        last_ = timestamp;
    } else {
        first_ = state::lower_timestamp(first_, timestamp);
        last_ = state::higher_timestamp(last_, timestamp);
    }
    current_valid_ = true;
}

// Ends the current entry at the given offset and starts the next one there: cuts at 40 and 100
// give entries at 0 with length 40 and at 40 with length 60. Offsets are relative to the chunk and
// must rise strictly.
void external_frame_intermediate_index_builder_t::cut(const cut_offset_t& cut_offset)
{
    VANTOR_ASSERT_MSG(cut_offset.offset > start_message_offset_, "cut_offset.offset > start_message_offset");
    if (cut_offset.has_timestamp) {
        observe_timestamp(cut_offset.timestamp);
    }
    entries_.push_back({first_, last_, start_message_offset_, cut_offset.offset - start_message_offset_,
                        !current_valid_, has_warning_});
    current_valid_ = false;
    has_warning_ = false;
    first_ = {};
    last_ = {};
    start_message_offset_ = cut_offset.offset;
}

// Closes the chunk and resets the builder for the next one. The entries cover the chunk without
// gaps, because bytes after the last cut become an entry of their own; only a chunk of length zero
// yields none.
std::vector<intermediate_entry_t> external_frame_intermediate_index_builder_t::finish(std::uint64_t frame_length)
{
    VANTOR_ASSERT_MSG(start_message_offset_ <= frame_length, "start_message_offset <= frame_length");
    if (start_message_offset_ < frame_length) {
        // A message that goes on in the next chunk leaves an untimed tail.
        VANTOR_ASSERT_MSG(start_message_offset_ == 0 || !current_valid_,
                          "(start_message_offset == 0) || !current_valid");
        cut({frame_length, {}, false});
    }
    std::vector<intermediate_entry_t> entries = std::move(entries_);
    entries_.clear();
    first_ = {};
    last_ = {};
    start_message_offset_ = 0;
    current_valid_ = false;
    has_warning_ = false;
    return entries;
}

void timestamp_tracking_external_event_consumer_t::add_warning(const std::string&, const std::string&,
                                                               warning_category_t, warning_severity_t)
{
    // Has no time to record, so it only flags the entry. The flag later keeps an untimed entry
    // from being treated as empty.
    builder_->note_warning();
}

void timestamp_tracking_external_event_consumer_t::add_warning(const std::string&, const std::string&,
                                                               warning_category_t, warning_severity_t,
                                                               const timestamp_tuple_t& timestamp)
{
    // The timestamp alone makes the entry timed, and timed entries count as content, so no warning
    // flag is needed.
    builder_->observe_timestamp(timestamp);
}

void timestamp_tracking_external_event_consumer_t::cut(std::uint64_t offset,
                                                       const std::optional<timestamp_tuple_t>& timestamp)
{
    builder_->cut({offset, timestamp.value_or(timestamp_tuple_t{}), timestamp.has_value()});
}

// Appends a range to the index or extends the last entry by it. With either bound absent the entry
// is untimed and borrows the latest time of its predecessor, or an empty timestamp at the start.
void external_channel_index_add(bool merge_allowed, state::timestamp_tracker_t& tracker,
                                std::vector<channel_index_entry_t>& index, const frame_address_t& address,
                                const std::optional<timestamp_tuple_t>& earliest,
                                const std::optional<timestamp_tuple_t>& latest)
{
    if (!earliest || !latest) {
        const timestamp_tuple_t previous = index.empty() ? timestamp_tuple_t{} : index.back().latest;
        index.push_back({address, previous, previous, true});
        return;
    }
    // Only the bounds count: the index keeps the tuples as they came.
    tracker.observe_timestamp(*earliest);
    tracker.observe_timestamp(*latest);
    if (merge_allowed && !index.empty()) {
        channel_index_entry_t& last = index.back();
        const frame_address_t& last_address = last.message_address;
        // Merging needs the same file, directly adjoining bytes, times that do not go back, and a
        // total span under 0.5 s. After an entry of 0 to 400 ms, a range of 410 to 480 ms joins
        // it, while one of 450 to 510 ms starts a new entry.
        if (!last.untimed && last_address.file_index == address.file_index &&
            last_address.frame_offset + last_address.frame_length == address.frame_offset &&
            not_before(*earliest, last.latest) && within_merge_window(last.earliest, *latest)) {
            last.message_address.frame_length += address.frame_length;
            last.latest = *latest;
            return;
        }
    }
    index.push_back({address, *earliest, *latest, false});
}

// Runs the channel's chunks, in order, through one processor and collects their index entries. No
// result means that the protocol is unknown or the factory made no processor; an index without
// content is still returned.
std::optional<channel_index_t> process_external_frames_to_intermediate_state(
    const state::external_channel_properties_t& channel, const std::vector<frame_address_t>& chunks,
    const pass_one_processor_factory_t& factory, vm_event_consumer_and_state_t& state, const data_slice_t& slice,
    state::timestamp_tracker_t& tracker)
{
    const auto protocol = static_cast<std::uint32_t>(channel.protocol_type);
    if (protocol == 0 || protocol > static_cast<std::uint32_t>(state::external_protocol_t::dulra_gpu_timeline)) {
        // No protocol this system knows: nothing of the channel is read.
        return std::nullopt;
    }
    if (channel.protocol_type == state::external_protocol_t::ftrace_2) {
        // Refused before any of the channel's data is read.
        external::check_ftrace_v2_header(state.vm.ftrace_header_page, state.vm.ftrace_header_event);
    }
    // The sink refers to the builder and the processor is given the sink, so this order of
    // declaration lets them be destroyed in reverse, users first.
    external_frame_intermediate_index_builder_t builder;
    timestamp_tracking_external_event_consumer_t sink(builder);
    std::unique_ptr<external::external_protocol_processor_t> processor = factory(channel, state, sink);
    if (!processor) {
        return std::nullopt;
    }
    channel_index_t result;
    result.sortable = state::external_protocol_is_reorderable(channel.protocol_type);
    result.entries.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const frame_address_t& chunk = chunks[i];
        const std::span<const std::uint8_t> bytes = slice(chunk.file_index, chunk.frame_offset, chunk.frame_length);
        processor->consume(bytes.data(), bytes.size());
        // Must come before builder.finish, which closes the chunk's entries; events released later
        // would have no chunk to belong to.
        if (i + 1 == chunks.size()) {
            // Its last events still belong to this chunk.
            processor->finish();
        }
        const std::vector<intermediate_entry_t> sub_frame_entries = builder.finish(chunk.frame_length);
        VANTOR_ASSERT(!sub_frame_entries.empty());
        if (result.sortable) {
            for (const intermediate_entry_t& entry : sub_frame_entries) {
                // Comparing against the remaining length avoids adding start and length, a sum
                // that could wrap past the limit.
                if (entry.start >= chunk.frame_length || entry.length > chunk.frame_length - entry.start) {
                    throw std::invalid_argument("Invalid sub-frame address");
                }
                const frame_address_t address{chunk.file_index, chunk.frame_offset + entry.start, entry.length};
                if (!entry.untimed) {
                    external_channel_index_add(true, tracker, result.entries, address, entry.first, entry.last);
                    result.has_content = true;
                } else if (entry.has_warning) {
                    // A warning without a time still has to be shown, so the entry is indexed
                    // under an empty timestamp instead of as untimed.
                    external_channel_index_add(true, tracker, result.entries, address, timestamp_tuple_t{},
                                               timestamp_tuple_t{});
                    result.has_content = true;
                } else {
                    external_channel_index_add(true, tracker, result.entries, address, std::nullopt, std::nullopt);
                }
            }
            continue;
        }
        // Messages of other protocols depend on what came before them: the
        // chunk is replayed whole.
        std::optional<timestamp_tuple_t> earliest;
        std::optional<timestamp_tuple_t> latest;
        for (const intermediate_entry_t& entry : sub_frame_entries) {
            if (entry.has_warning) {
                result.has_content = true;
            }
            if (entry.untimed) {
                continue;
            }
            result.has_content = true;
            // The chunk's range is the lowest first and highest last time over its timed entries.
            // Both stay empty when there are none, which makes the whole chunk untimed.
            earliest = earliest ? state::lower_timestamp(*earliest, entry.first) : entry.first;
            latest = latest ? state::higher_timestamp(*latest, entry.last) : entry.last;
        }
        external_channel_index_add(false, tracker, result.entries, chunk, earliest, latest);
    }
    return result;
}

// Gives each entry a mapped time and returns one item per entry. Both branches walk backwards, so
// an untimed entry takes its time from what follows it.
std::vector<external_frame_item_t> make_external_frame_list(const channel_index_t& index,
                                                            const capture::timestamp_mapper_t& mapper,
                                                            const std::optional<timestamp_tuple_t>& end_time)
{
    const std::vector<channel_index_entry_t>& entries = index.entries;
    const auto mapped = [&](const timestamp_tuple_t& tuple) { return static_cast<std::int64_t>(mapper.map(tuple)); };
    const auto last_timed = std::find_if(entries.rbegin(), entries.rend(),
                                         [](const channel_index_entry_t& entry) { return !entry.untimed; });
    // Start value for untimed entries at the end, which have no successor to borrow from. It is -1
    // when the index has no timed entry at all.
    std::int64_t time = last_timed == entries.rend() ? -1 : mapped(last_timed->earliest);

    std::vector<external_frame_item_t> result(entries.size());
    if (!index.sortable) {
        if (end_time) {
            time = std::min(time, mapped(*end_time));
        }
        // Keeps the running minimum from the end, so times never fall along the file: 10, 30, 20
        // become 10, 20, 20. A chunk is thus never due later than one that follows it.
        for (std::size_t i = entries.size(); i-- > 0;) {
            if (!entries[i].untimed) {
                time = std::min(time, mapped(entries[i].earliest));
            }
            result[i] = {entries[i].message_address, time};
        }
    } else {
        for (std::size_t i = entries.size(); i-- > 0;) {
            if (i + 1 < entries.size()) {
                // Addresses must rise strictly, since the sort below relies on them to break ties.
                VANTOR_ASSERT_MSG(entries[i].message_address < entries[i + 1].message_address,
                                  "index_it->message_address < next_address");
            }
            if (!entries[i].untimed) {
                time = mapped(entries[i].earliest);
            }
            result[i] = {entries[i].message_address, time};
        }
        std::sort(result.begin(), result.end(), [](const external_frame_item_t& a, const external_frame_item_t& b) {
            // Equal times fall back to the address, which keeps an untimed entry just ahead of the
            // one it borrowed from: timed 50, untimed, timed 30 sorts to untimed, 30, 50.
            return std::tie(a.time, a.frame_address) < std::tie(b.time, b.frame_address);
        });
    }
    VANTOR_ASSERT_MSG(result.size() == entries.size(), "result.size() == index.size()");
    return result;
}

} // namespace vantor::ozqformat::pass_one
