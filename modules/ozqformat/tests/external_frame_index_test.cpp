// External channels in pass one: each channel's bytes run once through a
// processor (fakes here: one that cuts at message ends, one that does not)
// and become a list of byte ranges with times.

#include "ozqformat/pass_one/external_frame_index.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ozqformat/capture/pass_one_steps.hpp"
#include "ozqformat/external/ftrace_v2_header.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"
#include "pass_one_test_support.hpp"

namespace vantor::ozqformat::pass_one {
namespace {

using capture::clock_source_t;
using state::external_channel_properties_t;
using state::external_protocol_t;
using testing::failure_of;

// The fakes and expected entries share this one clock because timestamps of different clock
// sources refuse to be compared and throw.
timestamp_tuple_t delta(std::uint64_t value)
{
    return {clock_source_t::delta, value};
}

// An event of the fake channels: a time in ns on the delta clock.
struct line_event_t {
    std::uint64_t time = 0;
};

std::optional<timestamp_tuple_t> timestamp_of(const line_event_t& event)
{
    return delta(event.time);
}

// Lines "<time>:<text>\n"; "!\n" is a warning without a time. A cutting
// processor ends a piece after every line, with the line's time.
class fake_line_processor_t final : public external::external_protocol_processor_t {
public:
    fake_line_processor_t(timestamp_tracking_external_event_consumer_t& sink, bool cuts) : sink_(sink), cuts_(cuts) {}

    // Processes one chunk of the channel. The unfinished line stays in line_ between calls, so
    // "40" ending one chunk and "0:d\n" opening the next parse together as time 400.
    void consume(const std::uint8_t* data, std::size_t size) override
    {
        for (std::size_t i = 0; i < size; ++i) {
            if (data[i] != '\n') {
                line_ += static_cast<char>(data[i]);
                continue;
            }
            // Stays empty for the "!" line, so its cut below reports a piece without a time.
            std::optional<timestamp_tuple_t> time;
            if (line_ == "!") {
                sink_.add_warning("t", "warning", warning_category_t::corruption, warning_severity_t::high);
            } else {
                // Everything before the colon must parse as a number, or std::stoull throws. An
                // unterminated tail never gets here, which is why a test can end a chunk with
                // plain words.
                const line_event_t event{std::stoull(line_.substr(0, line_.find(':')))};
                // The time reaches the sink by one route only: a cutting processor hands it over
                // with the cut, a non-cutting one enqueues the event itself.
                if (cuts_) {
                    time = timestamp_of(event);
                } else {
                    sink_.enqueue(event);
                }
            }
            // Must be cleared before the next byte is read, or the next line would be appended to
            // this one and parsed with the wrong time.
            line_.clear();
            if (cuts_) {
                // The offset is relative to this call's data and lies one past the newline, so the
                // newline belongs to the piece it ends. With "100:a\n" at the start of a chunk the
                // cut is at 6. Bytes carried over from an earlier chunk are not counted.
                sink_.cut(i + 1, time);
            }
        }
    }
    // Only counts the call. A line still held in line_ is dropped without an event, so a channel
    // that never completes a line reports nothing.
    void finish() override { ++finished; }

    int finished = 0;

private:
    timestamp_tracking_external_event_consumer_t& sink_;
    bool cuts_;
    std::string line_;
};

// Data files in memory, sliced as the capture's files are.
struct memory_files_t {
    std::map<std::uint32_t, std::string> files;
    // Counts reads through slice(), letting a test prove that a channel was rejected before its
    // bytes were touched.
    int slices = 0;

    // The returned callable keeps a pointer to this object, which must outlive it. The spans it
    // hands out point into the stored strings, so a later add() to the same file can invalidate
    // them. An unknown file number throws from at(), but offset and length are not checked against
    // the string.
    data_slice_t slice()
    {
        return [this](std::uint32_t file, std::uint64_t offset, std::uint64_t length) {
            ++slices;
            const std::string& bytes = files.at(file);
            return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + offset, length);
        };
    }
    // The chunk of text appended to file 0.
    frame_address_t add(const std::string& text)
    {
        std::string& bytes = files[0];
        // The address is taken before the append, so its offset is the old end of the file.
        // Successive calls give adjacent ranges: a first chunk of 20 bytes is {0, 0, 20} and the
        // next one starts at offset 20.
        const frame_address_t address{0, bytes.size(), text.size()};
        bytes += text;
        return address;
    }
};

// Runs one channel at a time through the pass-one indexing with the fake processor, keeping the
// state, the files and the factory count within reach of the assertions.
class channel_fixture_t {
public:
    channel_fixture_t() : properties_(testing::perf_properties()), state(properties_) {}

    // Indexes the chunks as one channel of the given protocol. The protocol also decides how the
    // fake behaves: reorderable ones get a processor that cuts at line ends, others one that only
    // enqueues events. The result is empty when the protocol has no processor, in which case the
    // factory is not called.
    std::optional<channel_index_t> index(external_protocol_t protocol, const std::vector<frame_address_t>& chunks)
    {
        external_channel_properties_t channel;
        channel.protocol_type = protocol;
        const pass_one_processor_factory_t factory = [&](const external_channel_properties_t& properties,
                                                         vm_event_consumer_and_state_t&,
                                                         timestamp_tracking_external_event_consumer_t& sink) {
            ++factory_calls;
            return std::make_unique<fake_line_processor_t>(
                sink, state::external_protocol_is_reorderable(properties.protocol_type));
        };
        return process_external_frames_to_intermediate_state(channel, chunks, factory, state, files.slice(),
                                                             state.vm.timestamp_tracker);
    }

private:
    // Declared ahead of state because members are initialised in declaration order and state is
    // constructed from it.
    capture::detail::capture_xml_properties_t properties_;

public:
    vm_event_consumer_and_state_t state;
    memory_files_t files;
    int factory_calls = 0;
};

TEST(external_frame_index, builder_cuts_a_chunk_into_messages)
{
    external_frame_intermediate_index_builder_t builder;
    // Times arrive out of order on purpose: the entry must hold the minimum 10 and the maximum 30,
    // not the first and last seen. With no cut, the whole frame of 50 bytes becomes one entry.
    builder.observe_timestamp(delta(30));
    builder.observe_timestamp(delta(10));
    EXPECT_THAT(builder.finish(50),
                ::testing::ElementsAre(intermediate_entry_t{delta(10), delta(30), 0, 50, false, false}));

    // The builder is used again after finish(), so these offsets count from 0 once more. The cuts
    // at 10, 20 and 30 close the pieces 0+10, 10+10 and 20+10, and finish(45) adds the remaining
    // 30+15.
    builder.cut({10, delta(1), true});
    // A warning belongs to the piece that is open when it is noted, here 10 to 20, and does not
    // carry over to the next one.
    builder.note_warning();
    builder.cut({20, {}, false});
    // A time observed inside a piece is combined with the time of the cut that closes it: 3 and 2
    // give the range 2..3.
    builder.observe_timestamp(delta(3));
    builder.cut({30, delta(2), true});
    EXPECT_THAT(builder.finish(45),
                ::testing::ElementsAre(intermediate_entry_t{delta(1), delta(1), 0, 10, false, false},
                                       intermediate_entry_t{{}, {}, 10, 10, true, true},
                                       intermediate_entry_t{delta(2), delta(3), 20, 10, false, false},
                                       intermediate_entry_t{{}, {}, 30, 15, true, false}));
    // Cut offsets must rise strictly, since a second cut at 10 would make an empty message.
    builder.cut({10, {}, false});
    EXPECT_EQ(failure_of([&] { builder.cut({10, {}, false}); }), "assertion: cut_offset.offset > start_message_offset");
    // After a cut at 10, a time observed in the tail has no cut to close it, and finish() rejects
    // that. The very first case may do the same because nothing had been cut and the tail was the
    // whole frame.
    builder.observe_timestamp(delta(1));
    EXPECT_EQ(failure_of([&] { builder.finish(20); }), "assertion: (start_message_offset == 0) || !current_valid");
    external_frame_intermediate_index_builder_t past;
    // Cuts are not checked against the frame's end when made, as the length is first known in
    // finish(): 30 is accepted here and fails against 20 there.
    past.cut({30, {}, false});
    EXPECT_EQ(failure_of([&] { past.finish(20); }), "assertion: start_message_offset <= frame_length");
    external_frame_intermediate_index_builder_t mixed;
    mixed.observe_timestamp({clock_source_t::daemon, 5});
    EXPECT_EQ(failure_of([&] {
                  mixed.observe_timestamp({clock_source_t::perf, 6});
              }),
              "invalid_argument: cannot compare timestamp_tuple_t with different clock sources");
}

TEST(external_frame_index, contiguous_timed_ranges_merge_within_half_a_second)
{
    struct case_t {
        const char* name;
        timestamp_tuple_t second_earliest;
        timestamp_tuple_t second_latest;
        frame_address_t second;
        std::size_t entries;
    };
    const frame_address_t first{0, 100, 10};
    // The first range covers bytes 100 to 109 and times 100 to 200. Merging is limited by the
    // combined span: 500'000'099 - 100 is 499'999'999 ns and merges, 500'000'100 - 100 is exactly
    // 0.5 s and does not. Each later case breaks one other condition: starting at 150, before 200;
    // a gap of one byte; a different file.
    const std::vector<case_t> cases{
        {"under 0.5 s", delta(1000), delta(499'999'999 + 100), {0, 110, 5}, 1},
        {"at 0.5 s", delta(1000), delta(500'000'100), {0, 110, 5}, 2},
        {"starting before the last one ended", delta(150), delta(1000), {0, 110, 5}, 2},
        {"not adjacent", delta(1000), delta(1000), {0, 111, 5}, 2},
        {"another file", delta(1000), delta(1000), {1, 110, 5}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        state::frame_index_t frames;
        state::timestamp_tracker_t tracker(frames);
        std::vector<channel_index_entry_t> index;
        external_channel_index_add(true, tracker, index, first, delta(100), delta(200));
        external_channel_index_add(true, tracker, index, c.second, c.second_earliest, c.second_latest);
        EXPECT_EQ(index.size(), c.entries);
        // Holds for both outcomes: a merge extends the existing entry to the second range's latest
        // time, otherwise the second range is the last entry.
        EXPECT_EQ(index.back().latest, c.second_latest);
        // The tracker has to see the times of the ranges as well, whether or not they merge.
        EXPECT_EQ(tracker.bounds(clock_source_t::delta).min, 100u);
    }
    state::frame_index_t frames;
    state::timestamp_tracker_t tracker(frames);
    std::vector<channel_index_entry_t> index;
    // Untimed ranges stay separate even when adjacent. One with nothing before it keeps default
    // times, and one after a timed range takes that range's latest as both its bounds, so the
    // third entry reads 9..9.
    external_channel_index_add(true, tracker, index, {0, 0, 5}, std::nullopt, std::nullopt);
    external_channel_index_add(true, tracker, index, {0, 5, 5}, delta(7), delta(9));
    external_channel_index_add(true, tracker, index, {0, 10, 5}, std::nullopt, std::nullopt);
    EXPECT_THAT(index, ::testing::ElementsAre(channel_index_entry_t{{0, 0, 5}, {}, {}, true},
                                              channel_index_entry_t{{0, 5, 5}, delta(7), delta(9), false},
                                              channel_index_entry_t{{0, 10, 5}, delta(9), delta(9), true}));
    EXPECT_EQ(
        failure_of([&] {
            // Three adds share one expected failure. Perf 1 follows an untimed entry and perf 2
            // follows a range on its own clock, while daemon 1 directly follows a timed perf
            // range, so the two clocks meet.
            external_channel_index_add(true, tracker, index, {0, 15, 5}, timestamp_tuple_t{clock_source_t::perf, 1},
                                       timestamp_tuple_t{clock_source_t::perf, 1});
            external_channel_index_add(false, tracker, index, {0, 20, 5}, timestamp_tuple_t{clock_source_t::perf, 2},
                                       timestamp_tuple_t{clock_source_t::perf, 2});
            external_channel_index_add(true, tracker, index, {0, 25, 5}, timestamp_tuple_t{clock_source_t::daemon, 1},
                                       timestamp_tuple_t{clock_source_t::daemon, 1});
        }),
        "invalid_argument: cannot compare timestamp_tuple_t with different clock sources");
}

TEST(external_frame_index, a_sortable_channel_is_indexed_message_by_message)
{
    channel_fixture_t fixture;
    // Three whole messages and the start of a fourth, then its end.
    const frame_address_t a = fixture.files.add("100:a\n200:b\n300:c\n40");
    // The first chunk is 20 bytes, so this one starts at 20. Its "0:d\n" completes the "40" left
    // over and ends at 24, "!\n" ends at 26, and the remaining 12 bytes never end a line.
    const frame_address_t b = fixture.files.add("0:d\n!\nuntimed tail");
    const auto index = fixture.index(external_protocol_t::annotate_1, {a, b});
    ASSERT_TRUE(index);
    EXPECT_TRUE(index->sortable);
    EXPECT_TRUE(index->has_content);
    // The first three merge (contiguous, within 0.5 s); the fourth message's
    // start is untimed; "!" carries a warning.
    std::vector<std::string> entries;
    for (const channel_index_entry_t& entry : index->entries) {
        // Prints offset, length, the untimed mark and the bare time values; the clock source is
        // left out. The warning piece 24+2 shows 0..0 without being marked untimed, and the tail
        // after it inherits that 0.
        entries.push_back(std::to_string(entry.message_address.frame_offset) + "+" +
                          std::to_string(entry.message_address.frame_length) + (entry.untimed ? " untimed" : "") + " " +
                          std::to_string(entry.earliest.value) + ".." + std::to_string(entry.latest.value));
    }
    EXPECT_THAT(entries, ::testing::ElementsAre("0+18 100..300", "18+2 untimed 300..300", "20+4 400..400", "24+2 0..0",
                                                "26+12 untimed 0..0"));
}

TEST(external_frame_index, a_non_sortable_channel_is_indexed_chunk_by_chunk)
{
    channel_fixture_t fixture;
    const frame_address_t a = fixture.files.add("500:a\n100:b\n");
    // A message across two chunks counts for the chunk it ends in.
    const frame_address_t b = fixture.files.add("90");
    const frame_address_t c = fixture.files.add("0:c\n");
    const auto index = fixture.index(external_protocol_t::perfetto, {a, b, c});
    ASSERT_TRUE(index);
    EXPECT_FALSE(index->sortable);
    // Each chunk gives one entry, even though they are adjacent. The first spans the minimum and
    // maximum of its events, 100..500; "90" completes no line and inherits 500; the last one gets
    // the whole message's time, 900.
    EXPECT_THAT(index->entries, ::testing::ElementsAre(channel_index_entry_t{a, delta(100), delta(500), false},
                                                       channel_index_entry_t{b, delta(500), delta(500), true},
                                                       channel_index_entry_t{c, delta(900), delta(900), false}));

    channel_fixture_t silent;
    // No newline means no event and no warning, so the channel gets an index but is marked as
    // having no content.
    const frame_address_t only = silent.files.add("123 never ends");
    const auto dropped = silent.index(external_protocol_t::perfetto, {only});
    ASSERT_TRUE(dropped);
    EXPECT_FALSE(dropped->has_content);
}

TEST(external_frame_index, channels_without_a_processor_are_not_read)
{
    channel_fixture_t fixture;
    const frame_address_t a = fixture.files.add("100:a\n");
    EXPECT_FALSE(fixture.index(external_protocol_t::none, {a}));
    // A value cast to the enum that has no processor ends the same way as none: an empty result
    // rather than an error.
    EXPECT_FALSE(fixture.index(static_cast<external_protocol_t>(12), {a}));
    EXPECT_EQ(fixture.factory_calls, 0);
    // FTRACE 2 needs the ring buffer's descriptions before any byte is read.
    EXPECT_EQ(failure_of([&] { fixture.index(external_protocol_t::ftrace_2, {a}); }),
              "codec 28: No tracepoint header_event / header_page received");
    EXPECT_EQ(fixture.factory_calls, 0);
    EXPECT_EQ(fixture.files.slices, 0);
}

TEST(external_frame_index, replay_lists_never_go_back_in_time)
{
    capture::timesync_info_t info;
    // With a base of 0 the mapper passes delta times through unchanged, so the expected values
    // below can be read straight from the entries.
    info.monotonic_base = 0;
    const capture::timestamp_mapper_t mapper(info);
    channel_index_t non_sortable;
    non_sortable.entries = {
        {{0, 0, 10}, delta(50), delta(60), false},
        {{0, 10, 10}, delta(60), delta(60), true},
        {{0, 20, 10}, delta(40), delta(45), false},
        {{0, 30, 10}, delta(45), delta(45), true},
    };
    const auto times = [](const std::vector<external_frame_item_t>& items) {
        std::vector<std::int64_t> result;
        for (const auto& item : items) {
            result.push_back(item.time);
        }
        return result;
    };
    // Order by address is kept, so a time may not exceed one that follows: 50 is pulled down to
    // the later 40. An untimed range goes with the timed one before it, which is why the last item
    // is 40 and not its stored 45.
    EXPECT_THAT(times(make_external_frame_list(non_sortable, mapper, std::nullopt)),
                ::testing::ElementsAre(40, 40, 40, 40));
    // The optional argument is an upper limit on every item's time, here below all of them.
    EXPECT_THAT(times(make_external_frame_list(non_sortable, mapper, delta(30))),
                ::testing::ElementsAre(30, 30, 30, 30));
    // Without the ranges at 40 and 45 nothing later pulls the first one back. It stays at 50, and
    // the untimed one takes 50 instead of its stored 60.
    non_sortable.entries.pop_back();
    non_sortable.entries.pop_back();
    EXPECT_THAT(times(make_external_frame_list(non_sortable, mapper, std::nullopt)), ::testing::ElementsAre(50, 50));

    channel_index_t sortable;
    sortable.sortable = true;
    sortable.entries = {
        {{0, 0, 10}, delta(70), delta(70), false},
        {{0, 10, 10}, delta(70), delta(70), true},
        {{0, 20, 10}, delta(20), delta(30), false},
        {{0, 30, 10}, delta(30), delta(30), true},
    };
    const auto items = make_external_frame_list(sortable, mapper, std::nullopt);
    std::vector<std::uint64_t> offsets;
    for (const auto& item : items) {
        offsets.push_back(item.frame_address.frame_offset);
    }
    // A sortable channel may be reordered, so the range at 70 keeps its time and moves to the end.
    // The untimed range at offset 10 does not stay with it but goes ahead of the range at 20, with
    // that range's time; equal times remain in address order.
    EXPECT_THAT(times(items), ::testing::ElementsAre(20, 20, 20, 70));
    EXPECT_THAT(offsets, ::testing::ElementsAre(10, 20, 30, 0));
    // Now starts at offset 0 like the entry before it, which breaks the rule that addresses in an
    // index rise strictly.
    sortable.entries[1].message_address = {0, 0, 5};
    EXPECT_EQ(failure_of([&] { make_external_frame_list(sortable, mapper, std::nullopt); }),
              "assertion: index_it->message_address < next_address");
}

// The OpenCL generator's end-of-stream events, drained once per VM after all
// channels, cap the times of the VM's DULRA_GRAPHICS 1 channel.
class recording_drain_t final : public opencl_end_of_stream_drain_t {
public:
    explicit recording_drain_t(std::vector<std::uint64_t> times) : times_(std::move(times)) {}
    void drain(timestamp_tracking_external_event_consumer_t& sink) override
    {
        ++drains;
        for (const std::uint64_t time : times_) {
            sink.enqueue(line_event_t{time});
        }
    }
    // Read by the test through its own shared pointer after the indexing, to show that two
    // channels cause only one drain.
    int drains = 0;

private:
    std::vector<std::uint64_t> times_;
};

TEST(external_frame_index, the_opencl_end_caps_the_dulra_channel)
{
    channel_fixture_t fixture;
    const frame_address_t a = fixture.files.add("100:a\n900:b\n");
    const frame_address_t b = fixture.files.add("950:c\n");
    external_channel_properties_t dulra;
    dulra.protocol_type = external_protocol_t::dulra_graphics_1;
    dulra.sequence = 1;
    external_channel_properties_t annotations;
    annotations.protocol_type = external_protocol_t::annotate_1;
    annotations.sequence = 2;
    // Listed in reverse on purpose: b lies at offset 12, behind a. The order of the replay list
    // below shows that the chunks are put in address order first.
    fixture.state.frame_index.external_channels[dulra] = {b, a};
    fixture.state.frame_index.external_channels[annotations] = {a};
    // The larger time comes first, so the expected end of 300 can only be the maximum, not the
    // last event seen.
    auto drain = std::make_shared<recording_drain_t>(std::vector<std::uint64_t>{300, 200});
    fixture.state.opencl_cam_generator() = drain;
    const pass_one_processor_factory_t factory = [](const external_channel_properties_t& properties,
                                                    vm_event_consumer_and_state_t&,
                                                    timestamp_tracking_external_event_consumer_t& sink) {
        return std::make_unique<fake_line_processor_t>(
            sink, state::external_protocol_is_reorderable(properties.protocol_type));
    };
    const auto indexes =
        capture::perfprotocol::detail::index_external_channels(fixture.state, factory, fixture.files.slice());
    EXPECT_EQ(drain->drains, 1);
    // Indexing consumes the channel map, so it cannot be run a second time on the same state.
    EXPECT_TRUE(fixture.state.frame_index.external_channels.empty());
    EXPECT_EQ(indexes.opencl_end_timestamps.at(vm_uid_t{0}), delta(300));

    capture::timesync_info_t info;
    const capture::timestamp_mapper_t mapper(info);
    const auto lists = capture::perfprotocol::detail::make_external_frame_lists(indexes, mapper);
    std::vector<std::int64_t> times;
    for (const auto& item : lists.at(dulra)) {
        times.push_back(item.time);
    }
    // Chunks in address order, each at most the OpenCL end.
    EXPECT_THAT(times, ::testing::ElementsAre(100, 300));
    EXPECT_EQ(lists.at(dulra).front().frame_address, a);
    // The limit is for the other channel. Here the two adjacent lines at 100 and 900 merge into a
    // single item.
    EXPECT_EQ(lists.at(annotations).size(), 1u);
}

} // namespace
} // namespace vantor::ozqformat::pass_one

namespace vantor::ozqformat::external {
namespace {

using ds::ftrace::tracepoint_field_t;
using ds::ftrace::tracepoint_value_type_t;

// Builds a field description from the values the header check looks at; count comes before size,
// and both are plain integers, so swapping them compiles.
tracepoint_field_t field(const char* name, tracepoint_value_type_t type, std::uint32_t count, std::uint32_t size,
                         std::uint32_t offset)
{
    tracepoint_field_t f;
    f.name = name;
    f.type.value_type = type;
    f.type.count = count;
    f.type.size = size;
    f.offset = offset;
    return f;
}

// The page size comes from the data field, else 4096; a data field that
// ends at 0 is refused before the missing descriptions are.
TEST(ftrace_v2_header, page_size_first_then_code_28_then_the_field_checks)
{
    const auto integer = tracepoint_value_type_t::integer;
    // The data field starts at 16 and is 4080 long, so it ends at 4096, the page size expected
    // from it.
    const std::vector<tracepoint_field_t> page{field("timestamp", integer, 1, 8, 0), field("commit", integer, 1, 8, 8),
                                               field("data", tracepoint_value_type_t::other, 1, 4080, 16)};
    const ds::ftrace::tracepoint_header_event_t event{5, 27, 32, 29, 30, 31};
    EXPECT_EQ(check_ftrace_v2_header(page, event).page_size, 4096u);

    struct case_t {
        const char* name;
        // An empty optional stands for a description that was never received, for the page and the
        // event independently.
        std::optional<std::vector<tracepoint_field_t>> page;
        std::optional<ds::ftrace::tracepoint_header_event_t> event;
        std::string failure;
    };
    std::vector<tracepoint_field_t> empty_data = page;
    // Offset 0 plus size 0 ends at 0. Its case also leaves out header_event, so the expected text
    // shows which of the two checks runs first.
    empty_data[2] = field("data", tracepoint_value_type_t::other, 0, 0, 0);
    // Dropping the last field removes data. The page size then falls back to 4096 and passes, and
    // the failure comes from the later check that the field exists.
    std::vector<tracepoint_field_t> no_data(page.begin(), page.end() - 1);
    std::vector<tracepoint_field_t> wide_commit = page;
    // One change to an otherwise valid page: 8 bytes is the largest commit field accepted.
    wide_commit[1].type.size = 16;
    ds::ftrace::tracepoint_header_event_t narrow = event;
    // Altered in a copy, so event stays valid for the cases that need to get past this check.
    narrow.bits_array = 16;
    const std::vector<case_t> cases{
        {"no descriptions", std::nullopt, std::nullopt, "codec 28: No tracepoint header_event / header_page received"},
        {"no header_event", page, std::nullopt, "codec 28: No tracepoint header_event / header_page received"},
        {"a data field ending at 0, no header_event", empty_data, std::nullopt, "assertion: page_size > 0"},
        {"no data field: 4096, then its check", no_data, event, "assertion: header_field_data != nullptr"},
        {"a commit field of 16 bytes", wide_commit, event, "assertion: header_field_commit->type.size <= 8"},
        {"an array of 16 bits", page, narrow, "assertion: tracepoint_header_event->bits_array == 32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ozqformat::testing::failure_of([&] { check_ftrace_v2_header(c.page, c.event); }), c.failure);
    }
}

} // namespace
} // namespace vantor::ozqformat::external
