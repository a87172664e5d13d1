// A long stream split into parts that items of an executor map beside the
// task: the report reads as one task writes it, failures (the index's order
// check among them) and cancellation end the task as they do alone, and items
// that start after the task has returned, or that an executor failing to
// start a worker kept, touch nothing.

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <vector>

#include "core/executors/simple_thread_executor.hpp"
#include "postprocess_task_fixture.hpp"

namespace vantor::analysis::profile {
namespace {

using testing::capture_entry_t;
using testing::capture_record;
using testing::fixture_t;

template <class call_t>
std::string failure_of(call_t&& call)
{
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

// The i-th sample of a stream: the periodic, sampling-event and off-CPU
// groups, call paths of one to three frames, and some samples without
// frames.
capture_entry_t sample(std::int64_t app_id, std::uint32_t i, std::int64_t timestamp, std::uint64_t sequence)
{
    const std::uint64_t addresses[] = {0x1010, 0x1208, 0x1020, 0x1230};
    std::vector<std::pair<std::uint64_t, std::int64_t>> frames;
    for (std::uint32_t depth = 0; depth < i % 4; ++depth) {
        frames.push_back({addresses[(i + depth) % 4], app_id});
    }
    const std::uint32_t classification = i % 7 == 0 ? 1 : (i % 11 == 0 ? 2 : 0);
    std::vector<std::pair<std::uint32_t, std::int64_t>> counters;
    if (classification == 1) {
        counters = {{7, 100}, {9, static_cast<std::int64_t>(i)}};
    }
    return {timestamp, sequence, capture_record(i, classification, frames, counters, i % 5)};
}

// 1,500 samples 10 us apart, which the capture writes as a dozen blocks.
std::vector<capture_entry_t> long_stream(std::int64_t app_id)
{
    std::vector<capture_entry_t> entries;
    for (std::uint32_t i = 0; i < 1500; ++i) {
        // Pairs of equal times keep their sequence order.
        entries.push_back(sample(app_id, i, 10'000 * static_cast<std::int64_t>(i / 2), i % 2));
    }
    return entries;
}

// The capture ends a block once 129 entries span a millisecond.
constexpr std::uint32_t block_entries = 129;

// Eight blocks of samples 10 us apart, 2 ms from one block to the next; with
// `overlapping`, the odd blocks lie 5 us after the even ones, so that the
// blocks of each pair overlap in key range.
std::vector<capture_entry_t> eight_block_stream(std::int64_t app_id, bool overlapping)
{
    std::vector<capture_entry_t> entries;
    for (std::uint32_t block = 0; block < 8; ++block) {
        const std::int64_t start = overlapping ? 2'000'000 * static_cast<std::int64_t>(block / 2) + 5'000 * (block % 2)
                                               : 2'000'000 * static_cast<std::int64_t>(block);
        for (std::uint32_t i = 0; i < block_entries; ++i) {
            const std::uint32_t n = block * block_entries + i;
            entries.push_back(sample(app_id, n, start + 10'000 * static_cast<std::int64_t>(i), n));
        }
    }
    return entries;
}

// What a report stream reads as, without where its records lie.
using read_record_t = std::tuple<std::int64_t, std::uint64_t, std::uint64_t, std::uint32_t,
                                 std::vector<backtrace_frame_t>, std::vector<backtrace_counter_t>>;

std::map<std::uint64_t, std::vector<read_record_t>> records_of(const fixture_t::result_t& result)
{
    std::map<std::uint64_t, std::vector<read_record_t>> groups;
    for (const auto& [group, records] : result.groups) {
        for (const auto& [entry, sample] : records) {
            groups[group].emplace_back(entry.key, entry.sequence, entry.extra, sample.sample_key, sample.backtrace,
                                       sample.counters);
        }
    }
    return groups;
}

TEST(backtrace_postprocess_parts, parts_write_the_report_one_task_writes)
{
    fixture_t f;
    f.write_capture(long_stream(f.app_id));
    const std::uint64_t stream = ::vantor::db::read::find_child(f.capture->contents().streams, f.vm_directory,
                                                                static_cast<std::uint64_t>(testing::thread));
    ASSERT_GE(f.capture->find_stream_entries(stream).size(), 8u) << "the stream has blocks enough to split";
    const cancellation_predicate_t cancellation;
    // Alone first: it gives every symbol its uid, which the parts then share.
    const auto alone = f.run(cancellation);
    ASSERT_TRUE(alone.finished);
    const auto expected = records_of(alone);
    ASSERT_EQ(expected.size(), 3u);

    quiet_progress_monitor_factory_t factory;
    for (const std::size_t workers : {1, 4}) {
        simple_thread_executor_t executor(factory, workers);
        for (const std::size_t parts : {2, 3, 8, 100}) {
            SCOPED_TRACE(std::to_string(parts) + " parts on " + std::to_string(workers) + " workers");
            const auto split = f.run(cancellation, &executor, parts);
            EXPECT_TRUE(split.finished);
            EXPECT_EQ(split.done, 1u);
            EXPECT_TRUE(split.progress.completed);
            EXPECT_EQ(records_of(split), expected);
        }
    }
}

// A record cut short in a later part fails the task as it fails alone; a
// cancellation stops every part after the record in hand.
TEST(backtrace_postprocess_parts, failures_and_cancellation_end_the_task_as_alone)
{
    fixture_t f;
    std::vector<capture_entry_t> entries = long_stream(f.app_id);
    entries[1200].record.resize(2);
    f.write_capture(entries);
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 4);
    const cancellation_predicate_t cancellation;
    const std::string alone = failure_of([&] { f.run(cancellation); });
    ASSERT_FALSE(alone.empty());
    EXPECT_EQ(failure_of([&] { f.run(cancellation, &executor, 4); }), alone);

    fixture_t g;
    g.write_capture(long_stream(g.app_id));
    cancellation_predicate_t cancelled;
    cancelled.cancel();
    const auto result = g.run(cancelled, &executor, 4);
    EXPECT_FALSE(result.finished);
    EXPECT_EQ(result.done, 0u);
    EXPECT_FALSE(result.progress.completed);
    std::size_t written = 0;
    for (const auto& [group, records] : result.groups) {
        written += records.size();
    }
    EXPECT_LE(written, 4u) << "one record in hand per part at most";
}

// Holds an executor's only worker until it goes out of scope, then waits
// until the worker has run everything queued meanwhile.
class held_worker_t {
public:
    explicit held_worker_t(executor_interface_t& executor) : executor_(&executor)
    {
        executor.submit(make_simple_executor_task([this](percent_progress_monitor_factory_t&, executor_interface_t&) {
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }));
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return held_; });
    }
    held_worker_t(const held_worker_t&) = delete;
    held_worker_t& operator=(const held_worker_t&) = delete;

    ~held_worker_t()
    {
        executor_->submit(make_simple_executor_task([this](percent_progress_monitor_factory_t&, executor_interface_t&) {
            const std::lock_guard lock(mutex_);
            drained_ = true;
            changed_.notify_all();
        }));
        std::unique_lock lock(mutex_);
        released_ = true;
        changed_.notify_all();
        // The queue runs in order: what was queued before has run.
        changed_.wait(lock, [this] { return drained_; });
    }

private:
    executor_interface_t* executor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    bool drained_ = false;
};

// With the executor's only worker busy, the task maps every part itself;
// the items it submitted start after it has returned, and find nothing.
TEST(backtrace_postprocess_parts, items_that_start_late_find_nothing_left)
{
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 1);
    const held_worker_t held(executor);
    fixture_t f;
    f.write_capture(long_stream(f.app_id));
    const cancellation_predicate_t cancellation;
    const auto alone = f.run(cancellation);
    const auto split = f.run(cancellation, &executor, 4);
    EXPECT_TRUE(split.finished);
    EXPECT_EQ(records_of(split), records_of(alone));
}

// Keeps what is submitted, then fails as an executor fails that has queued
// an item but cannot start a worker for it.
class failing_executor_t final : public executor_interface_t {
public:
    void submit(std::unique_ptr<executor_task_t> task) override
    {
        kept.push_back(std::move(task));
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }

    void run_inline(std::unique_ptr<executor_task_t> task) override { task->run(factory, *this); }

    // Runs what it kept, as a worker started later would.
    void run_kept()
    {
        for (auto& task : kept) {
            task->run(factory, *this);
        }
        kept.clear();
    }

    quiet_progress_monitor_factory_t factory;
    std::vector<std::unique_ptr<executor_task_t>> kept;
};

// The task maps every part itself when a submit fails, and the item the
// executor kept, run once the task's inputs are gone, touches none of them.
TEST(backtrace_postprocess_parts, a_failing_submit_leaves_no_item_behind)
{
    failing_executor_t executor;
    {
        // The task's inputs, all on the heap: the fixture, the cancellation
        // predicate, and what the fixture's run makes for each task.
        auto f = std::make_unique<fixture_t>();
        const auto cancellation = std::make_unique<cancellation_predicate_t>();
        f->write_capture(long_stream(f->app_id));
        const auto alone = f->run(*cancellation);
        ASSERT_TRUE(alone.finished);
        const auto split = f->run(*cancellation, &executor, 4);
        EXPECT_TRUE(split.finished);
        EXPECT_EQ(split.done, 1u);
        EXPECT_TRUE(split.progress.completed);
        EXPECT_EQ(records_of(split), records_of(alone));
        EXPECT_EQ(executor.kept.size(), 1u) << "no submit after the one that failed";
    }
    executor.run_kept();
}

// An index.db that lists a block twice, which the database writer never
// writes, fails the task at its order check, split or not, before any
// failure of a later block. So does a copy whose L0 entry claims keys past
// the stream's end: a split puts it in a part of its own, and the parts'
// order across them decides.
TEST(backtrace_postprocess_parts, a_block_listed_twice_fails_as_alone)
{
    struct case_t {
        const char* name;
        std::int64_t claimed_keys_shift;
        bool later_record_cut_short;
    };
    const case_t cases[] = {
        {"the block's own entry", 0, false},
        {"the block's own entry, a record of a later block cut short", 0, true},
        {"an entry claiming keys past the stream's end", 1'000'000'000, false},
    };
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 4);
    const cancellation_predicate_t cancellation;
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        fixture_t f;
        std::vector<capture_entry_t> entries = eight_block_stream(f.app_id, false);
        if (c.later_record_cut_short) {
            entries[6 * block_entries + 10].record.resize(2);
        }
        f.write_capture(entries);
        ASSERT_EQ(f.stream_blocks().size(), 8u);
        ::vantor::db::l0_index_entry_t copy = f.stream_blocks()[4];
        copy.first_key += c.claimed_keys_shift;
        copy.last_key += c.claimed_keys_shift;
        f.append_stream_blocks({copy});
        ASSERT_EQ(f.stream_blocks().size(), 9u);
        for (const std::size_t parts : {1, 2, 8}) {
            SCOPED_TRACE(std::to_string(parts) + " parts");
            EXPECT_EQ(failure_of([&] { f.run(cancellation, &executor, parts); }),
                      "(!last_entry) || (*last_entry < l1_entry)");
        }
    }
}

// Blocks that overlap in key range are not cut apart; the stream maps as it
// does alone.
TEST(backtrace_postprocess_parts, overlapping_blocks_map_as_alone)
{
    fixture_t f;
    f.write_capture(eight_block_stream(f.app_id, true));
    const auto blocks = f.stream_blocks();
    ASSERT_EQ(blocks.size(), 8u);
    ASSERT_LT(blocks[1].first_key, blocks[0].last_key) << "the blocks of a pair overlap";
    const cancellation_predicate_t cancellation;
    const auto alone = f.run(cancellation);
    ASSERT_TRUE(alone.finished);
    const auto expected = records_of(alone);
    quiet_progress_monitor_factory_t factory;
    simple_thread_executor_t executor(factory, 4);
    for (const std::size_t parts : {2, 3, 8}) {
        SCOPED_TRACE(std::to_string(parts) + " parts");
        const auto split = f.run(cancellation, &executor, parts);
        EXPECT_TRUE(split.finished);
        EXPECT_EQ(records_of(split), expected);
    }
}

} // namespace
} // namespace vantor::analysis::profile
