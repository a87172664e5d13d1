/*
 * Replays small data files through the two reload sources of pass two and compares what arrives
 * with text logs. data_file_fixture_t writes frames to disk and notes their addresses, and
 * source_fixture_t joins that file, a pass-two state and a logging perf parser to one consumer.
 * Frame entries end up in the state's log and runs of perf records in the parser's calls, so a
 * test looks at one or both. The external channel source needs none of that state and is given a
 * processor that logs its bytes.
 */
#include "ozqformat/pass_two/reload_sources.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ozqformat/codec/frame_readers.hpp"
#include "pass_one_test_support.hpp"
#include "pass_two_test_support.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using ::testing::ElementsAre;
using vantor::testing::bytes_t;

const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);
// As a length it takes in the rest of a frame, and as an offset it lies far outside one.
constexpr std::uint64_t all_ones = std::numeric_limits<std::uint64_t>::max();

class logging_perf_parser_t final : public perf_record_parser_t {
public:
    // Steps over one record without interpreting it and returns the offset just after it, from
    // which the caller goes on to the next record of the block.
    std::uint64_t parse(const codec::perf_data_block_t& block, std::uint64_t offset_in_block) override
    {
        codec::frame_iterator_t it(block.bytes);
        it.cursor += offset_in_block;
        const auto header = static_cast<std::uint64_t>(codec::read_packed_int("perf.header", it));
        // The top 16 bits of a perf header are the record's size in bytes, header included. A size
        // of 32 gives 4 words; the header has been read already, so the loop starts at 1 and reads
        // the other 3.
        for (std::uint64_t i = 1; i < (header >> 48) / 8; ++i) {
            codec::read_packed_int("perf.word", it);
        }
        calls.push_back("block " + std::to_string(block.offset_in_frame) + "+" + std::to_string(block.bytes.size()) +
                        " device " + std::to_string(block.device_no) + " record " + std::to_string(offset_in_block));
        return it.offset();
    }

    std::vector<std::string> calls;
};

class recording_processor_t final : public external::external_protocol_processor_t {
public:
    // The log belongs to the caller and must outlive the processor. That lets a test read it after
    // the processor is gone.
    explicit recording_processor_t(std::vector<std::string>& log) : log_(&log) {}
    void consume(const std::uint8_t* data, std::size_t size) override
    {
        log_->push_back("consume " + std::string(reinterpret_cast<const char*>(data), size));
    }
    void finish() override { log_->push_back("finish"); }

private:
    std::vector<std::string>* log_;
};

// A data file of frames in a directory of its own; the addresses of the
// frames as pass one gives them.
struct data_file_fixture_t {
    explicit data_file_fixture_t(const std::vector<bytes_t>& frames)
    {
        bytes_t file;
        for (const auto& frame : frames) {
            // The address is taken before the frame is appended and skips the four bytes that
            // append_frame puts in front. Frames of 2 and 3 bytes thus start at 4 and at 10, since
            // the file is 6 bytes long after the first.
            addresses.push_back({0, file.size() + 4, frame.size()});
            vantor::testing::append_frame(file, frame);
        }
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before a data_mapping_set_t is made for the directory.
        std::ofstream(directory.path() / "0000000000", std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }

    ::vantor::testing::temporary_directory_t directory;
    std::vector<state::frame_address_t> addresses;
};

// The order of the members matters: data_files is made from the directory of file, and consumer
// from state and perf_parser, so those have to be constructed first.
struct source_fixture_t {
    explicit source_fixture_t(const std::vector<bytes_t>& frames)
        : file(frames), data_files(file.directory.path()), state(all_on),
          consumer(state.state->enqueuer(), state.inputs.vm_state.perf_state, perf_parser,
                   capture::perfprotocol::make_frame_format_gates(state.inputs.properties.protocol))
    {}

    pass_one::frame_reload_item_t whole(std::size_t frame, std::int64_t time) const
    {
        return {file.addresses[frame],
                vm_uid_t{0},
                time,
                0,
                file.addresses[frame].frame_length,
                0,
                pass_one::frame_reload_kind_t::frame_entry};
    }
    // The entry's own time is 0, which differs from the -1 logged for values without a time
    // record, so the two cannot be confused.
    pass_one::frame_reload_item_t part(std::size_t frame, std::uint64_t from, std::uint64_t length,
                                       std::uint32_t device) const
    {
        return {
            file.addresses[frame], vm_uid_t{0}, 0, from, length, device, pass_one::frame_reload_kind_t::frame_entry};
    }

    // Replays the entries in order, then releases everything.
    void replay(std::vector<pass_one::frame_reload_item_t> entries)
    {
        frame_index_reload_source_t source(std::move(entries), data_files, consumer, perf_parser,
                                           state.state->enqueuer());
        while (source.current_time()) {
            source.replay_next();
        }
        // What the consumer has enqueued may still be waiting here. Without the drain a test could
        // read an incomplete log.
        state.state->queue().drain();
    }
    std::string failure_of(std::vector<pass_one::frame_reload_item_t> entries)
    {
        return testing::failure_of([&] { replay(std::move(entries)); });
    }

    data_file_fixture_t file;
    capture::data_mapping_set_t data_files;
    test::pass_two_state_fixture_t state;
    logging_perf_parser_t perf_parser;
    pass_two_frame_consumer_t consumer;
};

// The records after an offset of a block_counter frame: read with the
// entry's device as the CPU until key 2 names another.
TEST(frame_index_reload_source, block_counter_parts)
{
    // Key 0 is the time record, key 2 names the CPU, and key 5 is an ordinary counter. Splitting
    // after the head leaves the tail without a time.
    const std::vector<std::pair<std::int32_t, std::int64_t>> head = {{0, 100}, {5, 1}};
    const std::vector<std::pair<std::int32_t, std::int64_t>> tail = {{5, 2}, {2, 9}, {5, 3}};
    std::vector<std::pair<std::int32_t, std::int64_t>> all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    const bytes_t frame = vantor::testing::block_counter_frame(3, all);
    // Records are encoded one after another, so the size of a frame with the head alone is the
    // offset of the first tail record in the full frame.
    const std::uint64_t tail_offset = vantor::testing::block_counter_frame(3, head).size();

    source_fixture_t f({frame});
    f.replay({f.part(0, tail_offset, all_ones, 6)});
    // No time record in the part: the values are at -1.
    EXPECT_THAT(f.state.log.lines, ElementsAre("counters.counter t=-1 key=5 thread=none value=2",
                                               "counters.counter t=-1 key=5 thread=none value=3"));
    f.state.log.lines.clear();
    // A length past the frame's end stops at the end.
    f.replay({f.part(0, 2, all_ones - 1, 6)});
    // Offset 2 is where the first record begins, so all five are read, and the three with key 5
    // give the three lines.
    EXPECT_EQ(f.state.log.lines.size(), 3u);
}

// Parts are checked against the frame without forming offset + length.
TEST(frame_index_reload_source, block_counter_parts_outside_their_frame)
{
    const bytes_t frame =
        vantor::testing::block_counter_frame(3, std::vector<std::pair<std::int32_t, std::int64_t>>{{0, 100}, {5, 1}});
    const bytes_t proc = vantor::testing::proc_frame_builder_t(0).online(5, 1).frame();
    source_fixture_t f({frame, proc});
    // One byte past the end is already refused, although the length is only 1.
    EXPECT_EQ(f.failure_of({f.part(0, frame.size() + 1, 1, 0)}), "assertion: n <= s.size()");
    // Here offset + length would wrap around to 1 and look as if it lay inside the frame.
    EXPECT_EQ(f.failure_of({f.part(0, all_ones, 2, 0)}), "assertion: n <= s.size()");
    // An offset equal to the frame's size passes the range check but leaves no record to read,
    // hence the different assertion.
    EXPECT_EQ(f.failure_of({f.part(0, frame.size(), all_ones, 0)}), "assertion: !!subframe_iter");
    // Frame 1 is a proc frame, and reading from its middle is refused with a code of its own.
    EXPECT_EQ(f.failure_of({f.part(1, 1, all_ones, 0)}), "codec 12: ");
    // A record cut by the part's end.
    EXPECT_EQ(f.failure_of({f.part(0, 2, 1, 0)}), "codec 2: block_counter.record.value");

    // The frame length in the address is cleared, not the length of the part, so the failure comes
    // from the frame itself and not from its records.
    auto empty = f.part(0, 0, 4, 0);
    empty.frame_address.frame_length = 0;
    EXPECT_EQ(f.failure_of({empty}), "assertion: !!frame_iter");
}

TEST(frame_index_reload_source, whole_frames_and_perf_record_runs)
{
    const std::vector<std::uint64_t> body = {vantor::testing::perf_pid_tid_word(1, 1), 0, 0};
    const auto record = vantor::testing::pack_perf_words(vantor::testing::perf_record_words(4, 0, body));
    bytes_t run = record;
    run.insert(run.end(), record.begin(), record.end());
    const bytes_t proc = vantor::testing::proc_frame_builder_t(0).online(5, 1).frame();
    source_fixture_t f({proc, run});

    // Offset and length are both 0 here, yet the whole frame is parsed: a run takes its extent
    // from the frame address.
    pass_one::frame_reload_item_t perf_run{
        f.file.addresses[1], vm_uid_t{0}, 7, 0, 0, 4, pass_one::frame_reload_kind_t::perf_record_run};
    // A run over an empty frame neither fails nor calls the parser, so it leaves no trace in the
    // expectations below.
    pass_one::frame_reload_item_t empty_run = perf_run;
    empty_run.frame_address.frame_length = 0;
    f.replay({f.whole(0, 5), perf_run, empty_run});
    EXPECT_THAT(f.state.log.lines, ElementsAre("counters.idle t=5 core=1 online=1"));
    const std::string size = std::to_string(run.size());
    // Both calls get the same block. The second starts at the offset the first one returned, which
    // is the size of one record.
    EXPECT_THAT(f.perf_parser.calls,
                ElementsAre("block 0+" + size + " device 4 record 0",
                            "block 0+" + size + " device 4 record " + std::to_string(record.size())));
}

TEST(external_channel_reload_source, messages_reach_the_processor_which_ends_with_the_source)
{
    const bytes_t first = {'h', 'i'};
    const bytes_t second = {'y', 'o', 'u'};
    data_file_fixture_t file({first, second});
    capture::data_mapping_set_t data_files(file.directory.path());
    std::vector<std::string> log;
    auto processor = std::make_shared<recording_processor_t>(log);
    // The processor is moved into the source below, so this weak pointer can tell when the source
    // lets go of it.
    std::weak_ptr<recording_processor_t> watch = processor;
    {
        external_channel_reload_source_t source({{file.addresses[0], 3}, {file.addresses[1], 8}}, data_files,
                                                std::move(processor), 42);
        EXPECT_EQ(source.entry_count(), 2u);
        EXPECT_EQ(source.channel_value(), 42u);
        EXPECT_EQ(source.current_time(), 3);
        source.replay_next();
        EXPECT_EQ(source.current_time(), 8);
        source.replay_next();
        EXPECT_EQ(source.current_time(), std::nullopt);
        source.finish();
        // Checked while the source is still in scope: finish() itself releases the processor, not
        // the source's destructor.
        EXPECT_TRUE(watch.expired());
    }
    EXPECT_THAT(log, ElementsAre("consume hi", "consume you", "finish"));

    // Without a processor the entries still count and pass.
    external_channel_reload_source_t silent({{file.addresses[0], 3}}, data_files, nullptr, std::nullopt);
    EXPECT_EQ(silent.entry_count(), 1u);
    silent.replay_next();
    silent.finish();
    EXPECT_EQ(silent.current_time(), std::nullopt);
}

} // namespace
} // namespace vantor::ozqformat::pass_two
