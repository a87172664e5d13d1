#include "ozqformat/pass_two/frame_index_reloader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "pass_two_test_support.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using ::testing::ElementsAre;

const ::vantor::db::dbgen_feature_flags_t counters_on(false, false, true, false, false);

// Records progress with the queue's replay time, so that the order of the
// per-entry steps shows.
class recording_progress_t final : public capture::ozqformat_progress_monitor_t {
public:
    recording_progress_t(test::family_log_t& log, const pass_two_event_queue_t& queue) : log_(&log), queue_(&queue) {}

    void set_step(capture::ozqformat_progress_step_t step, std::uint64_t done, std::uint64_t total) override
    {
        log_->add("progress ", static_cast<int>(step), " ", done, "/", total,
                  " released_until=", queue_->released_until());
    }
    void set_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void warning(std::string_view) override {}

private:
    test::family_log_t* log_;
    const pass_two_event_queue_t* queue_;
};

class recording_spe_t final : public spe_data_flusher_t {
public:
    explicit recording_spe_t(test::family_log_t& log) : log_(&log) {}
    void flush(std::int64_t replay_time) override
    {
        if (replay_time == std::numeric_limits<std::int64_t>::max()) {
            log_->add("spe.flush max");
        } else {
            log_->add("spe.flush ", replay_time);
        }
    }

private:
    test::family_log_t* log_;
};

// Entries at given times; replaying one queues a counter event there (its
// value the entry's number) and logs it.
class scripted_source_t final : public reload_source_t {
public:
    scripted_source_t(std::string name, std::vector<std::int64_t> times, vm_event_enqueuer_t& enqueuer,
                      test::family_log_t& log, std::optional<std::uint64_t> channel_value = std::nullopt)
        : name_(std::move(name)), times_(std::move(times)), enqueuer_(&enqueuer), log_(&log),
          channel_value_(channel_value)
    {}

    std::uint64_t entry_count() const override { return times_.size(); }
    std::optional<std::int64_t> current_time() const override
    {
        return next_ < times_.size() ? std::optional<std::int64_t>(times_[next_]) : std::nullopt;
    }
    void replay_next() override
    {
        log_->add("replay ", name_, "#", next_);
        events::counter_event_t event;
        event.key = 1;
        event.value = static_cast<std::int64_t>(next_);
        enqueuer_->enqueue_mapped(times_[next_], std::move(event));
        ++next_;
    }
    void finish() override { log_->add("finish ", name_); }
    std::optional<std::uint64_t> channel_value() const override { return channel_value_; }

private:
    std::string name_;
    std::vector<std::int64_t> times_;
    std::size_t next_ = 0;
    vm_event_enqueuer_t* enqueuer_;
    test::family_log_t* log_;
    std::optional<std::uint64_t> channel_value_;
};

class recording_opencl_t final : public opencl_cam_finisher_t {
public:
    explicit recording_opencl_t(test::family_log_t& log) : log_(&log) {}
    void finish(vm_event_enqueuer_t&) override { log_->add("opencl.finish"); }

private:
    test::family_log_t* log_;
};

struct reloader_fixture_t {
    reloader_fixture_t() : state(counters_on), progress(state.log, state.state->queue())
    {
        state.state->enqueuer().set_spe_data_processor(std::make_unique<recording_spe_t>(state.log));
    }

    frame_index_reloader_t make_reloader() { return frame_index_reloader_t(progress, cancellation, *state.state); }
    std::unique_ptr<scripted_source_t> source(std::string name, std::vector<std::int64_t> times,
                                              std::optional<std::uint64_t> channel_value = std::nullopt)
    {
        return std::make_unique<scripted_source_t>(std::move(name), std::move(times), state.state->enqueuer(),
                                                   state.log, channel_value);
    }
    std::vector<std::string> lines_starting(std::string_view prefix) const
    {
        std::vector<std::string> lines;
        for (const auto& line : state.log.lines) {
            if (line.starts_with(prefix)) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    test::pass_two_state_fixture_t state;
    cancellation_predicate_t cancellation;
    recording_progress_t progress;
};

TEST(frame_index_reloader, merges_by_time_with_ties_to_the_earlier_source)
{
    reloader_fixture_t f;
    auto reloader = f.make_reloader();
    reloader.add_source(f.source("frames", {0, 5, 5}));
    reloader.add_source(f.source("a", {5, 6}));
    reloader.add_source(f.source("b", {-1, 5}));
    EXPECT_EQ(reloader.total_entries(), 7u);
    EXPECT_TRUE(reloader.reload());
    EXPECT_THAT(f.lines_starting("replay"), ElementsAre("replay b#0", "replay frames#0", "replay frames#1",
                                                        "replay frames#2", "replay a#0", "replay b#1", "replay a#1"));
    // Each source finishes as its last entry is replayed.
    EXPECT_THAT(f.lines_starting("finish"), ElementsAre("finish frames", "finish b", "finish a"));
}

// Sources that had no entry wait, as the end of time, behind every entry
// before it; among themselves and an entry at the end of time itself, the
// order they were added in decides.
TEST(frame_index_reloader, ties_at_the_end_of_time_go_to_the_earlier_source)
{
    constexpr std::int64_t end = std::numeric_limits<std::int64_t>::max();
    reloader_fixture_t f;
    auto reloader = f.make_reloader();
    reloader.add_source(f.source("empty1", {}));
    reloader.add_source(f.source("a", {3, end}));
    reloader.add_source(f.source("b", {3}));
    reloader.add_source(f.source("empty2", {}));
    reloader.add_source(f.source("c", {1, 3}));
    EXPECT_TRUE(reloader.reload());
    EXPECT_THAT(f.lines_starting("replay"),
                ElementsAre("replay c#0", "replay a#0", "replay b#0", "replay c#1", "replay a#1"));
    EXPECT_THAT(f.lines_starting("finish"), ElementsAre("finish b", "finish c", "finish empty1", "finish a", "finish empty2"));
}

// Pass two makes one source per external channel: finding the earliest
// entry by walking every source made entries times sources comparisons
// (60,000 channels: minutes). Sources with entries at one time keep the
// order they were added in.
TEST(frame_index_reloader, many_sources_cost_a_logarithm_of_comparisons_per_entry)
{
    constexpr std::size_t sources = 4096;
    reloader_fixture_t f;
    auto reloader = f.make_reloader();
    for (std::size_t i = 0; i < sources; ++i) {
        // Every source's first entry at one time, its second at a time of its own.
        reloader.add_source(f.source("s" + std::to_string(i),
                                     {7, 100 + static_cast<std::int64_t>((i * 2654435761u) % sources)}));
    }
    EXPECT_TRUE(reloader.reload());
    const std::vector<std::string> steps = f.lines_starting("replay");
    ASSERT_EQ(steps.size(), 2 * sources);
    for (const std::size_t i : {std::size_t{0}, std::size_t{1}, sources / 2, sources - 1}) {
        EXPECT_EQ(steps[i], "replay s" + std::to_string(i) + "#0");
    }
    // The heap is 12 levels deep: at most two comparisons a level for each
    // entry taken and one for each put back. Walking the sources made
    // 2 * sources * sources.
    EXPECT_LE(reloader.comparisons(), 2 * sources * 4 * 12);
}

// After every entry: the SPE data up to M, the queue's release to M, then
// progress; the end flushes all SPE data, drains and closes at the last
// written time.
TEST(frame_index_reloader, per_entry_steps_then_the_end_of_replay)
{
    reloader_fixture_t f;
    auto reloader = f.make_reloader();
    reloader.add_source(f.source("frames", {10, 30}));
    reloader.add_source(f.source("a", {20}));
    EXPECT_TRUE(reloader.reload());
    EXPECT_THAT(f.state.log.lines,
                ElementsAre("replay frames#0", "spe.flush 10", "counters.counter t=10 key=1 thread=none value=0",
                            "progress 7 1/3 released_until=10", "replay a#0", "finish a", "spe.flush 20",
                            "counters.counter t=20 key=1 thread=none value=0", "progress 7 2/3 released_until=20",
                            "replay frames#1", "finish frames", "spe.flush 30",
                            "counters.counter t=30 key=1 thread=none value=1", "progress 7 3/3 released_until=30",
                            "spe.flush max", "annotations.finish 30", "backtraces.end_of_capture 30",
                            "counters.finish 30"));
}

TEST(frame_index_reloader, cancellation_after_the_last_entry_skips_the_end_of_replay)
{
    reloader_fixture_t f;
    auto reloader = f.make_reloader();
    reloader.add_source(f.source("frames", {10}));
    f.state.state->enqueuer().enqueue_mapped(5000000, events::idle_event_t{});
    f.cancellation.cancel();
    EXPECT_FALSE(reloader.reload());
    EXPECT_THAT(f.state.log.lines,
                ElementsAre("replay frames#0", "finish frames", "spe.flush 10",
                            "counters.counter t=10 key=1 thread=none value=0", "progress 7 1/1 released_until=10"));
    // Released up to the entry, but not drained, and nothing was closed.
    EXPECT_EQ(f.state.state->queue().pending_count(), 1u);
    EXPECT_EQ(f.state.state->writer().last_timestamp(), 10);
}

TEST(frame_index_reloader, without_sources_it_goes_straight_to_the_end)
{
    reloader_fixture_t f;
    auto reloader = f.make_reloader();
    EXPECT_TRUE(reloader.reload());
    EXPECT_THAT(f.state.log.lines, ElementsAre("spe.flush max", "annotations.finish -1", "backtraces.end_of_capture -1",
                                               "counters.finish -1"));
}

// The OpenCL generator is finished when the last channel of a value ends,
// not while one of that value remains; afterwards the state holds none.
TEST(frame_index_reloader, opencl_generator_ends_with_the_last_channel_of_its_value)
{
    reloader_fixture_t f;
    auto reloader = f.make_reloader();
    f.state.state->opencl_generator() = std::make_shared<recording_opencl_t>(f.state.log);
    reloader.add_source(f.source("frames", {1, 2, 3, 4, 5}));
    reloader.add_source(f.source("dulra-a1", {1}, 7));
    reloader.add_source(f.source("dulra-a2", {2}, 7));
    reloader.add_source(f.source("dulra-b", {3}, 8));
    EXPECT_TRUE(reloader.reload());
    const auto& lines = f.state.log.lines;
    const auto position = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "opencl.finish"), 1);
    EXPECT_GT(position("opencl.finish"), position("finish dulra-a2"));
    EXPECT_LT(position("opencl.finish"), position("finish dulra-b"));
    EXPECT_EQ(f.state.state->opencl_generator(), nullptr);
}

TEST(frame_index_reloader, events_below_the_released_time_end_the_replay)
{
    reloader_fixture_t f;
    auto reloader = f.make_reloader();
    // The channel's entry at 5 comes after the frame at 10 was released.
    reloader.add_source(f.source("frames", {10, 20}));
    class late_source_t final : public reload_source_t {
    public:
        explicit late_source_t(vm_event_enqueuer_t& enqueuer) : enqueuer_(&enqueuer) {}
        std::uint64_t entry_count() const override { return 1; }
        std::optional<std::int64_t> current_time() const override
        {
            return done_ ? std::nullopt : std::optional<std::int64_t>(15);
        }
        void replay_next() override
        {
            done_ = true;
            enqueuer_->enqueue_mapped(5, events::idle_event_t{});
        }
        void finish() override {}

    private:
        vm_event_enqueuer_t* enqueuer_;
        bool done_ = false;
    };
    reloader.add_source(std::make_unique<late_source_t>(f.state.state->enqueuer()));
    try {
        reloader.reload();
        FAIL() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "Out of order event sequence received");
    }
}

} // namespace
} // namespace vantor::ozqformat::pass_two
