// The backtrace streams of a VM and its scheduler stream, written into a
// capture database and read back: held off-CPU samples, their closing, the
// end of a thread and of the capture, and the scheduler's shared sequence.

#include "ozqformat/db/backtrace_event_streams.hpp"
#include "ozqformat/db/pass_two_stream_sets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analysis/db/codec/capture_sample_record.hpp"
#include "pass_two_test_support.hpp"

namespace vantor::ozqformat::db {
namespace {

using ::testing::ElementsAre;
using ::vantor::db::db_key_of;

constexpr vm_uid_t vm0{0};
const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

constexpr std::uint32_t clock_class = 0;
constexpr std::uint32_t switch_class = 2;

unique_thread_id_t utid(std::uint64_t value)
{
    return static_cast<unique_thread_id_t>(value);
}

// A sample with one frame whose address tells it apart.
struct sample_t {
    std::vector<::vantor::codec::capture_sample_frame_t> frames;
    ::vantor::codec::capture_sample_view_t view;

    sample_t(std::uint32_t classification, std::uint64_t address, std::uint32_t switch_state = 0)
        : frames{{address, -1}}
    {
        view.cpu = 1;
        view.classification = classification;
        view.switch_state = switch_state;
        view.frames = frames;
    }
};

// "t=<time> seq=<sequence> class=<class> frame=<address> elapsed=<ns>" for
// each record of each thread's stream, in index order.
std::map<std::uint64_t, std::vector<std::string>> read_samples(const test::capture_db_files_t& files)
{
    std::map<std::uint64_t, std::vector<std::string>> threads;
    const auto reader = files.read(all_on);
    const auto& contents = reader->contents();
    const auto top = test::find_child(contents.directories, ::vantor::db::db_root_id,
                                      db_key_of(::vantor::db::db_root_type_key_t::backtraces));
    const auto vm_directory = test::find_child(contents.directories, *top, db_key_of(vm0));
    const auto streams = contents.streams.find(*vm_directory);
    if (streams == contents.streams.end()) {
        return threads;
    }
    for (const auto& [key, stream] : streams->second) {
        auto& lines = threads[key];
        for (auto cursor = reader->read_stream(stream); cursor.has_current(); cursor.advance()) {
            const auto& entry = cursor.current();
            ::vantor::codec::capture_sample_record_t record;
            EXPECT_TRUE(
                ::vantor::codec::read_capture_sample_record(reader->read(entry.offset, entry.size), record).empty());
            lines.push_back("t=" + std::to_string(entry.key) + " seq=" + std::to_string(entry.sequence) +
                            " class=" + std::to_string(record.classification) +
                            " frame=" + std::to_string(record.frames.at(0).address) +
                            " elapsed=" + std::to_string(record.elapsed_time));
        }
    }
    return threads;
}

// Off-CPU mode: a switch sample waits for its thread to run again and then
// carries the time off the CPU, under its own time and sequence; a later one
// replaces it; the end of the thread writes it and drops what follows; the
// end of the capture writes what is left; the idle thread holds nothing.
TEST(backtrace_event_streams, off_cpu_samples_are_held_until_their_thread_runs_again)
{
    test::capture_db_files_t files;
    {
        auto root = files.open_root(all_on);
        auto owned = std::make_unique<db_backtrace_event_streams_t>(*root, vm0, true);
        db_backtrace_event_streams_t& streams = *owned;
        streams.write_sample(100, utid(5), sample_t(switch_class, 1, 2).view);
        streams.write_sample(150, utid(5), sample_t(switch_class, 2, 1).view);
        streams.write_sample(160, utid(5), sample_t(clock_class, 3).view);
        EXPECT_EQ(streams.held_sample_count(), 1u);
        streams.close_thread(300, utid(5));
        streams.close_thread(310, utid(5)); // nothing held any more
        streams.write_sample(400, utid(6), sample_t(switch_class, 4).view);
        streams.end_thread(500, utid(6));
        streams.write_sample(600, utid(6), sample_t(clock_class, 5).view);
        streams.write_sample(610, utid(6), sample_t(switch_class, 6).view);
        streams.write_sample(700, utid(7), sample_t(switch_class, 7).view);
        streams.write_sample(710, utid(0), sample_t(switch_class, 8).view);
        streams.write_sample(720, unique_thread_id_t::system_wide, sample_t(switch_class, 9).view);
        streams.end_of_capture(1000);
        owned.reset();
        root->close();
    }
    EXPECT_THAT(read_samples(files),
                ElementsAre(::testing::Pair(5, ElementsAre("t=150 seq=1 class=2 frame=2 elapsed=150",
                                                           "t=160 seq=2 class=0 frame=3 elapsed=0")),
                            ::testing::Pair(6, ElementsAre("t=400 seq=3 class=2 frame=4 elapsed=100")),
                            ::testing::Pair(7, ElementsAre("t=700 seq=4 class=2 frame=7 elapsed=300"))));
}

// Without off-CPU mode a switch sample is an ordinary sample, written at
// once; samples of an ended thread are still dropped.
TEST(backtrace_event_streams, without_off_cpu_mode_switch_samples_are_written_at_once)
{
    test::capture_db_files_t files;
    {
        auto root = files.open_root(all_on);
        auto owned = std::make_unique<db_backtrace_event_streams_t>(*root, vm0, false);
        db_backtrace_event_streams_t& streams = *owned;
        streams.write_sample(100, utid(5), sample_t(switch_class, 1).view);
        streams.write_sample(110, utid(0), sample_t(switch_class, 2).view);
        streams.end_thread(200, utid(5));
        streams.write_sample(300, utid(5), sample_t(clock_class, 3).view);
        streams.end_of_capture(1000);
        owned.reset();
        root->close();
    }
    EXPECT_THAT(read_samples(files),
                ElementsAre(::testing::Pair(0, ElementsAre("t=110 seq=1 class=0 frame=2 elapsed=0")),
                            ::testing::Pair(5, ElementsAre("t=100 seq=0 class=0 frame=1 elapsed=0"))));
}

// The stream of a thread still alive at the end completes as the set is
// destroyed, its last index block going into data.db then. The set holds the
// streams by utid, hashed with the process's seed: unless they go in
// ascending utid whatever the table's order, two processes write different
// files from one capture. Utids a hundred apart lie in runs of their own,
// which the seed places anywhere in a table; they arrive scrambled.
TEST(backtrace_event_streams, streams_of_live_threads_complete_in_ascending_utid)
{
    std::vector<std::uint64_t> threads;
    for (std::uint64_t i = 0; i < 200; ++i) {
        threads.push_back((i * 37) % 200 * 100 + 1);
    }
    test::capture_db_files_t files;
    {
        auto root = files.open_root(all_on);
        auto streams = std::make_unique<db_backtrace_event_streams_t>(*root, vm0, false);
        for (const std::uint64_t thread : threads) {
            streams->write_sample(100, utid(thread), sample_t(clock_class, thread).view);
        }
        streams->end_of_capture(1000);
        streams.reset();
        root->close();
    }
    const auto reader = files.read(all_on);
    const auto& contents = reader->contents();
    const auto top = test::find_child(contents.directories, ::vantor::db::db_root_id,
                                      db_key_of(::vantor::db::db_root_type_key_t::backtraces));
    ASSERT_TRUE(top);
    const auto vm_directory = test::find_child(contents.directories, *top, db_key_of(vm0));
    ASSERT_TRUE(vm_directory);
    std::sort(threads.begin(), threads.end());
    std::vector<std::uint64_t> block_offsets;
    for (const std::uint64_t thread : threads) {
        const auto stream = test::find_child(contents.streams, *vm_directory, thread);
        ASSERT_TRUE(stream) << thread;
        const auto blocks = reader->find_stream_entries(*stream);
        ASSERT_EQ(blocks.size(), 1u) << thread;
        block_offsets.push_back(blocks[0].l1_offset.offset);
    }
    EXPECT_TRUE(std::is_sorted(block_offsets.begin(), block_offsets.end()));
}

TEST(backtrace_event_streams, classifications_above_3_are_a_broken_invariant)
{
    test::capture_db_files_t files;
    auto root = files.open_root(all_on);
    db_backtrace_event_streams_t streams(*root, vm0, false);
    EXPECT_THROW(streams.write_sample(100, utid(5), sample_t(4, 1).view), assertion_failure_t);
}

// Context switches (tag 0) and thread exits (tag 1) share one sequence.
TEST(backtrace_event_streams, scheduler_records_share_one_sequence)
{
    test::capture_db_files_t files;
    {
        auto root = files.open_root(all_on);
        auto scheduler = std::make_unique<scheduler_stream_set_t>(*root, vm0);
        scheduler->write_context_switch(50, device_no_t{3}, utid(300), 1);
        scheduler->write_thread_exit(50, utid(300));
        scheduler->write_context_switch(60, device_no_t{200}, utid(0x80), 0);
        scheduler.reset();
        root->close();
    }
    const auto reader = files.read(all_on);
    const auto& contents = reader->contents();
    const auto top = test::find_child(contents.directories, ::vantor::db::db_root_id,
                                      db_key_of(::vantor::db::db_root_type_key_t::scheduler));
    const auto stream = test::find_child(contents.streams, *top, db_key_of(vm0));
    ASSERT_TRUE(stream);
    std::vector<std::string> records;
    for (auto cursor = reader->read_stream(*stream); cursor.has_current(); cursor.advance()) {
        const auto& entry = cursor.current();
        std::string line = std::to_string(entry.key) + " " + std::to_string(entry.sequence) + ":";
        for (const std::uint8_t byte : reader->read(entry.offset, entry.size)) {
            line += " " + std::to_string(byte);
        }
        records.push_back(line);
    }
    // Packed integers: 300 is AC 02, 200 is C8 01, 0x80 is 80 01.
    EXPECT_THAT(records, ElementsAre("50 0: 0 3 172 2 1", "50 1: 1 172 2", "60 2: 0 200 1 128 1 0"));
}

} // namespace
} // namespace vantor::ozqformat::db
