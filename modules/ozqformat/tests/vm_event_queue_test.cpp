#include "ozqformat/pass_two/vm_event_queue.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ozqformat/pass_two/consumer_thread.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"
#include "testing/allocation_guard.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using events::counter_event_t;
using events::event_kind_v;
using events::event_variant_t;

// One released event: its time, its kind and the id the test gave it.
struct released_t {
    std::int64_t timestamp = 0;
    std::size_t kind = 0;
    std::int64_t id = 0;

    friend bool operator==(const released_t&, const released_t&) = default;
    friend std::ostream& operator<<(std::ostream& out, const released_t& r)
    {
        return out << "{t=" << r.timestamp << " kind=" << r.kind << " id=" << r.id << "}";
    }
};

struct recording_consumer_t {
    std::vector<released_t> released;

    template <class event_t>
    void operator()(std::int64_t timestamp, event_t& event)
    {
        std::int64_t id = -1;
        if constexpr (std::is_same_v<event_t, counter_event_t>) {
            id = event.value;
        } else if constexpr (std::is_same_v<event_t, events::annotation_text_event_t>) {
            id = std::stoll(event.text);
            // Consumers may move out of the event.
            std::string taken = std::move(event.text);
        }
        released.push_back({timestamp, event_kind_v<event_t>, id});
    }
};

using queue_t = vm_event_queue_t<event_variant_t, recording_consumer_t, 1000000, 1000000>;

counter_event_t counter(std::int64_t id)
{
    counter_event_t event;
    event.value = id;
    return event;
}

std::vector<std::int64_t> ids_of(const std::vector<released_t>& released)
{
    std::vector<std::int64_t> ids;
    for (const auto& r : released) {
        ids.push_back(r.id);
    }
    return ids;
}

TEST(vm_event_queue, equal_times_keep_enqueue_order_also_through_a_sorted_bucket)
{
    recording_consumer_t consumer;
    queue_t queue(consumer);
    queue.enqueue(500, counter(1));
    queue.enqueue(500, counter(2));
    queue.enqueue(100, counter(3)); // marks bucket 0 unsorted
    events::annotation_text_event_t text;
    text.text = "4";
    queue.enqueue(500, std::move(text));
    queue.enqueue(100, counter(5));
    EXPECT_TRUE(queue.has_unsorted_bucket());
    queue.drain();
    EXPECT_THAT(consumer.released,
                ::testing::ElementsAre(released_t{100, 17, 3}, released_t{100, 17, 5}, released_t{500, 17, 1},
                                       released_t{500, 17, 2}, released_t{500, 3, 4}));
    EXPECT_EQ(queue.sequence(), 5u);
    EXPECT_EQ(queue.pending_count(), 0u);
    EXPECT_EQ(queue.bucket_count(), 0u);
}

TEST(vm_event_queue, bucket_boundaries_and_times_before_the_start)
{
    EXPECT_EQ(event_bucket_number<1000000>(-1), -1);
    EXPECT_EQ(event_bucket_number<1000000>(-5000000), -1);
    EXPECT_EQ(event_bucket_number<1000000>(0), 0);
    EXPECT_EQ(event_bucket_number<1000000>(999999), 0);
    EXPECT_EQ(event_bucket_number<1000000>(1000000), 1);

    recording_consumer_t consumer;
    queue_t queue(consumer);
    queue.enqueue(1000000, counter(1));
    queue.enqueue(0, counter(3));
    queue.enqueue(999999, counter(2));
    queue.enqueue(-1, counter(4));
    queue.enqueue(-1, counter(5));
    EXPECT_EQ(queue.bucket_count(), 3u);
    // Different buckets are never marked: the later bucket's entries are in
    // order on their own.
    EXPECT_FALSE(queue.has_unsorted_bucket());
    queue.release_until(999999);
    EXPECT_THAT(ids_of(consumer.released), ::testing::ElementsAre(4, 5, 3, 2));
    EXPECT_EQ(queue.flushed_watermark(), 999999);
    EXPECT_EQ(queue.released_until(), 999999);
    EXPECT_EQ(queue.pending_count(), 1u);
}

TEST(vm_event_queue, watermark_rejects_earlier_events_and_accepts_equal_ones)
{
    recording_consumer_t consumer;
    queue_t queue(consumer);
    // Before any release, times before the start are accepted.
    queue.enqueue(-1, counter(1));
    queue.release_until(-1);
    EXPECT_EQ(queue.flushed_watermark(), -1);
    queue.enqueue(-1, counter(2));
    queue.enqueue(2000, counter(3));
    queue.release_until(2000);
    EXPECT_EQ(queue.flushed_watermark(), 2000);

    queue.enqueue(2000, counter(4));
    try {
        queue.enqueue(1999, counter(5));
        FAIL() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "Out of order event sequence received");
    }
    try {
        queue.enqueue(-1, counter(6));
        FAIL() << "no failure";
    } catch (const assertion_failure_t& failure) {
        EXPECT_STREQ(failure.what(), "Out of order event sequence received");
    }
    EXPECT_EQ(queue.pending_count(), 1u);
    queue.drain();
    EXPECT_THAT(ids_of(consumer.released), ::testing::ElementsAre(1, 2, 3, 4));
}

TEST(vm_event_queue, a_release_at_or_below_the_last_replay_time_does_nothing)
{
    recording_consumer_t consumer;
    queue_t queue(consumer);
    queue.enqueue(10, counter(1));
    queue.release_until(5);
    EXPECT_TRUE(consumer.released.empty());
    EXPECT_EQ(queue.released_until(), 5);
    queue.enqueue(12, counter(2));
    queue.release_until(5);
    queue.release_until(4);
    EXPECT_TRUE(consumer.released.empty());
    EXPECT_EQ(queue.released_until(), 5);
    queue.release_until(10);
    EXPECT_THAT(ids_of(consumer.released), ::testing::ElementsAre(1));
}

// While a bucket may be unsorted, releases wait for more than the threshold
// of pending events; an unsorted bucket beyond the replay time keeps them
// waiting.
TEST(vm_event_queue, deferral_holds_at_the_threshold_and_releases_above_it)
{
    constexpr std::uint64_t threshold = 1000000;
    recording_consumer_t consumer;
    queue_t queue(consumer);
    // An unsorted bucket far beyond every replay time of this test.
    queue.enqueue(9000000500, counter(0));
    queue.enqueue(9000000400, counter(0));
    for (std::uint64_t i = 2; i < threshold; ++i) {
        queue.enqueue(static_cast<std::int64_t>(i), events::idle_event_t{});
    }
    ASSERT_EQ(queue.pending_count(), threshold);
    queue.release_until(100);
    EXPECT_TRUE(consumer.released.empty());
    EXPECT_EQ(queue.released_until(), -1);

    queue.enqueue(static_cast<std::int64_t>(threshold), events::idle_event_t{});
    ASSERT_EQ(queue.pending_count(), threshold + 1);
    queue.release_until(100);
    ASSERT_EQ(consumer.released.size(), 99u);
    EXPECT_EQ(consumer.released.front().timestamp, 2);
    EXPECT_EQ(consumer.released.back().timestamp, 100);
    EXPECT_EQ(queue.released_until(), 100);
    EXPECT_EQ(queue.pending_count(), threshold + 1 - 99);
    // The far bucket was not touched and is still unsorted.
    EXPECT_TRUE(queue.has_unsorted_bucket());
    // Pending is no longer above the threshold: the next runs wait again.
    queue.release_until(200);
    EXPECT_EQ(consumer.released.size(), 99u);
    EXPECT_EQ(queue.released_until(), 100);
}

TEST(vm_event_queue, drain_of_an_empty_queue_changes_only_the_counts)
{
    recording_consumer_t consumer;
    queue_t queue(consumer);
    queue.drain();
    EXPECT_EQ(queue.flushed_watermark(), -1);
    EXPECT_EQ(queue.released_until(), -1);
    EXPECT_EQ(queue.sequence(), 0u);
    EXPECT_EQ(queue.pending_count(), 0u);
    EXPECT_FALSE(queue.has_unsorted_bucket());

    queue.enqueue(40, counter(1));
    queue.release_until(10);
    queue.drain();
    EXPECT_EQ(queue.flushed_watermark(), 40);
    EXPECT_EQ(queue.released_until(), 40);
}

struct throwing_consumer_t {
    int calls = 0;
    template <class event_t>
    void operator()(std::int64_t, event_t&)
    {
        if (++calls == 2) {
            throw std::runtime_error("writer failed");
        }
    }
};

// A consumer that throws leaves the queue destructible without leaks; the
// events still queued are destroyed with it.
TEST(vm_event_queue, a_throwing_consumer_propagates_and_the_queue_frees_its_events)
{
    throwing_consumer_t consumer;
    vm_event_queue_t<event_variant_t, throwing_consumer_t, 1000000, 1000000> queue(consumer);
    events::annotation_visual_event_t visual;
    visual.image.assign(1000, 7);
    queue.enqueue(1, std::move(visual));
    queue.enqueue(2, counter(2));
    queue.enqueue(3, events::thread_linux_maps_event_t{{}, std::string(100, 'm')});
    EXPECT_THROW(queue.release_until(5), std::runtime_error);
}

// Against std::stable_sort by (time, arrival): 1 % of the events arrive up
// to 1 ms late, the replay releases up to 1 ms behind the latest time every
// 1,000 events, and the end drains. Late events mark buckets unsorted, which
// defers releases at the production threshold; a low threshold makes the
// releases run through unsorted buckets as well.
template <std::uint64_t release_threshold>
void check_against_stable_sort(std::uint32_t seed, std::size_t& released_before_drain)
{
    struct arrival_t {
        std::int64_t timestamp;
        std::int64_t id;
    };
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::int64_t> step(0, 20000);
    std::uniform_int_distribution<std::int64_t> lateness(0, 1000000);
    std::uniform_int_distribution<int> percent(0, 99);

    recording_consumer_t consumer;
    vm_event_queue_t<event_variant_t, recording_consumer_t, 1000000, release_threshold> queue(consumer);
    std::vector<arrival_t> arrivals;
    std::int64_t latest = 0;
    std::int64_t released_up_to = -1;
    for (std::int64_t id = 0; id < 60000; ++id) {
        latest += step(random);
        std::int64_t timestamp = latest;
        if (percent(random) == 0) {
            // Late, but never below what the replay has released.
            timestamp = std::max(released_up_to, latest - lateness(random));
        }
        arrivals.push_back({timestamp, id});
        queue.enqueue(timestamp, counter(id));
        if ((id + 1) % 1000 == 0) {
            released_up_to = std::max(released_up_to, latest - 1000000);
            queue.release_until(latest - 1000000);
        }
    }
    released_before_drain = consumer.released.size();
    queue.drain();

    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const arrival_t& a, const arrival_t& b) { return a.timestamp < b.timestamp; });
    std::vector<released_t> expected;
    for (const auto& a : arrivals) {
        expected.push_back({a.timestamp, event_kind_v<counter_event_t>, a.id});
    }
    ASSERT_EQ(consumer.released, expected) << "seed " << seed;
}

TEST(vm_event_queue, matches_a_stable_sort_with_late_events_and_periodic_releases)
{
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
        std::size_t released_before_drain = 0;
        check_against_stable_sort<1000000>(seed, released_before_drain);
        check_against_stable_sort<100>(seed, released_before_drain);
        EXPECT_GT(released_before_drain, 50000u);
    }
}

// The heap object of an event is the size of its own type, not of the
// largest event.
TEST(vm_event_queue, each_event_is_allocated_at_its_own_size)
{
    recording_consumer_t consumer;
    queue_t queue(consumer);
    queue.enqueue(0, events::idle_event_t{}); // the bucket and its vector
    const ::vantor::testing::allocation_guard_t guard;
    queue.enqueue(0, events::idle_event_t{});
    static_assert(sizeof(event_variant_t) > 2 * sizeof(queue_t::queued_event_t));
    EXPECT_LT(guard.largest_allocation(), sizeof(event_variant_t));
}

// A handed-on event's object is kept for the next event of its type: an
// rvalue event is swapped into it and comes back holding the earlier event,
// so a producer that hands the vectors round allocates none per event. Each
// event still arrives whole, with nothing of the one before; a copied
// (lvalue) event leaves its source as it was.
struct chain_consumer_t {
    std::vector<const void*> objects;
    std::vector<const std::uint64_t*> chain_data;
    std::vector<std::vector<std::uint64_t>> chains;
    std::vector<std::uint32_t> cpus;
    void operator()(std::int64_t, events::thread_backtrace_event_t& event)
    {
        objects.push_back(&event);
        chain_data.push_back(event.call_chain.data());
        chains.push_back(event.call_chain);
        cpus.push_back(event.cpu);
    }
    template <class event_t>
    void operator()(std::int64_t, event_t&)
    {}
};

TEST(vm_event_queue, handed_on_objects_are_reused_without_mixing_events)
{
    chain_consumer_t consumer;
    vm_event_queue_t<event_variant_t, chain_consumer_t, 1000000, 1000000> queue(consumer);
    const auto backtrace = [](std::uint32_t cpu, std::vector<std::uint64_t> chain) {
        events::thread_backtrace_event_t event;
        event.cpu = cpu;
        event.task = task_id_t{7, 8};
        event.call_chain = std::move(chain);
        return event;
    };

    queue.enqueue(1, backtrace(1, {1, 2, 3, 4, 5, 6, 7, 8}));
    queue.release_until(1);
    events::thread_backtrace_event_t next = backtrace(2, {9});
    queue.enqueue(2, std::move(next));
    // The producer holds the first event again, its chain's buffer included.
    EXPECT_EQ(next.cpu, 1u);
    EXPECT_EQ(next.call_chain.data(), consumer.chain_data[0]);
    next.call_chain.assign({10, 11});
    next.cpu = 3;
    queue.release_until(2);
    queue.enqueue(3, std::move(next));
    queue.release_until(3);

    const events::thread_backtrace_event_t copied = backtrace(4, {15});
    queue.enqueue(4, copied);
    EXPECT_EQ(copied.call_chain, std::vector<std::uint64_t>{15});
    queue.drain();

    EXPECT_EQ(consumer.cpus, (std::vector<std::uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(consumer.chains,
              (std::vector<std::vector<std::uint64_t>>{{1, 2, 3, 4, 5, 6, 7, 8}, {9}, {10, 11}, {15}}));
    // One object served all four.
    EXPECT_THAT(consumer.objects, ::testing::Each(consumer.objects.front()));
    EXPECT_EQ(consumer.chain_data[2], consumer.chain_data[0]);
}

// Backtraces travel to a consumer thread as words: what the consumer reads
// back is the event written, whatever its object held before.
TEST(flat_backtrace_events, read_back_whole_over_any_earlier_event)
{
    using codec_t = flat_event_codec_t<events::thread_backtrace_event_t>;
    const auto event = [](std::uint32_t classification, std::optional<std::uint32_t> pid,
                          std::vector<std::uint64_t> chain, std::vector<ds::perf::perf_sampled_register_t> registers,
                          std::vector<events::perf_counter_value_t> counters) {
        events::thread_backtrace_event_t made;
        made.classification = classification;
        made.switch_state = 0xFFFFFFFFu;
        made.cpu = 0x80000001u;
        made.task = task_id_t{pid, 0xFFFFFFFEu};
        made.call_chain = std::move(chain);
        made.registers.abi = ds::perf::perf_sample_regs_abi_t::abi_64;
        made.registers.registers = std::move(registers);
        made.registers.host_is_64_bit = !made.registers.registers.empty();
        made.counter_values = std::move(counters);
        return made;
    };
    const std::vector<events::thread_backtrace_event_t> cases = {
        event(0, 42, {0xFFFFFFFFFFFFFE00u, 0x401000, 0x402000}, {}, {}),
        event(3, std::nullopt, {1}, {{0, 7}, {31, 0xFFFFFFFFFFFFFFFFu}}, {{5, 1000}, {0xFFFFFFFFu, 0}}),
        event(1, 0, {}, {}, {{9, 9}}),
    };
    std::vector<std::uint64_t> words;
    std::vector<std::size_t> starts;
    for (const auto& e : cases) {
        starts.push_back(words.size());
        codec_t::write(words, e);
    }
    // One object reads them all, the largest first.
    events::thread_backtrace_event_t into = event(2, 1, {5, 6, 7, 8, 9}, {{1, 1}, {2, 2}, {3, 3}}, {{1, 1}});
    for (const std::size_t i : {1, 0, 2}) {
        codec_t::read(words.data() + starts[i], into);
        EXPECT_EQ(into.classification, cases[i].classification) << i;
        EXPECT_EQ(into.switch_state, cases[i].switch_state) << i;
        EXPECT_EQ(into.cpu, cases[i].cpu) << i;
        EXPECT_EQ(into.task, cases[i].task) << i;
        EXPECT_EQ(into.call_chain, cases[i].call_chain) << i;
        EXPECT_EQ(into.registers, cases[i].registers) << i;
        EXPECT_EQ(into.counter_values, cases[i].counter_values) << i;
    }
}

// What a consumer saw: every event in order, backtraces whole, and the
// threads it ran on. Throws at its `throw_at`-th event.
struct thread_consumer_t {
    std::vector<released_t> released;
    std::vector<std::vector<std::uint64_t>> chains;
    std::set<std::thread::id> threads;
    std::size_t throw_at = ~std::size_t{0};

    template <class event_t>
    void operator()(std::int64_t timestamp, event_t& event)
    {
        if (released.size() == throw_at) {
            throw std::runtime_error("writer failed");
        }
        threads.insert(std::this_thread::get_id());
        std::int64_t id = -1;
        if constexpr (std::is_same_v<event_t, counter_event_t>) {
            id = event.value;
        } else if constexpr (std::is_same_v<event_t, events::thread_backtrace_event_t>) {
            id = event.task.tid;
            // Consumers may move out of the event.
            chains.push_back(std::move(event.call_chain));
        } else if constexpr (std::is_same_v<event_t, events::annotation_text_event_t>) {
            id = std::stoll(event.text);
        }
        released.push_back({timestamp, event_kind_v<event_t>, id});
    }
};

std::int64_t latest_time_of(const thread_consumer_t& consumer)
{
    return consumer.released.empty() ? 0 : consumer.released.back().timestamp;
}

using thread_queue_t = vm_event_queue_t<event_variant_t, thread_consumer_t, 1000000, 100>;

// Backtraces (their own words), counters (their bytes) and annotation texts
// (their objects), 3 % of them late, released every 50 events and drained
// at the end; the consumer thread, when given, takes over halfway.
void replay_mixed_events(thread_queue_t& queue, consumer_thread_t* thread, std::size_t batch_events)
{
    std::mt19937_64 random(7);
    std::int64_t latest = 0;
    std::int64_t released_up_to = 0;
    for (std::int64_t id = 0; id < 3000; ++id) {
        if (thread != nullptr && id == 1500) {
            queue.hand_consumption_to(*thread, batch_events);
        }
        latest += static_cast<std::int64_t>(random() % 30000);
        std::int64_t timestamp = latest;
        if (random() % 100 < 3) {
            timestamp = std::max(released_up_to, latest - static_cast<std::int64_t>(random() % 2000000));
        }
        if (id % 3 == 0) {
            events::thread_backtrace_event_t backtrace;
            backtrace.task = task_id_t{1, static_cast<std::uint32_t>(id)};
            backtrace.call_chain.assign(1 + static_cast<std::size_t>(id % 7), static_cast<std::uint64_t>(id));
            queue.enqueue(timestamp, std::move(backtrace));
        } else if (id % 3 == 1 && id % 2 == 0) {
            events::annotation_text_event_t text;
            text.text = std::to_string(id);
            queue.enqueue(timestamp, std::move(text));
        } else {
            queue.enqueue(timestamp, counter(id));
        }
        if ((id + 1) % 50 == 0) {
            released_up_to = std::max(released_up_to, latest - 1000000);
            queue.release_until(latest - 1000000);
        }
    }
    queue.drain();
    if (thread != nullptr) {
        queue.consume_here();
    }
}

TEST(vm_event_queue, a_consumer_thread_receives_what_the_replay_thread_would_in_the_same_order)
{
    thread_consumer_t alone;
    {
        thread_queue_t queue(alone);
        replay_mixed_events(queue, nullptr, 0);
    }
    ASSERT_EQ(alone.released.size(), 3000u);
    for (const std::size_t batch_events : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
        thread_consumer_t consumer;
        thread_queue_t queue(consumer);
        {
            consumer_thread_t thread(2);
            replay_mixed_events(queue, &thread, batch_events);
        }
        EXPECT_EQ(consumer.released, alone.released) << batch_events;
        EXPECT_EQ(consumer.chains, alone.chains) << batch_events;
        // This thread first, then the consumer thread.
        EXPECT_EQ(consumer.threads.size(), 2u) << batch_events;
        // Consuming goes on here afterwards.
        queue.enqueue(latest_time_of(consumer), counter(-2));
        queue.drain();
        EXPECT_EQ(consumer.released.back().id, -2) << batch_events;
    }
}

// The consumer thread's failure ends the replay as it would on the replay's
// own thread: nothing after the failing event is consumed, and the failure,
// not one met here afterwards, is what the replay is left with.
TEST(vm_event_queue, a_consumer_thread_failure_is_thrown_to_the_replay_and_stops_consuming)
{
    for (const std::size_t batch_events : {std::size_t{1}, std::size_t{7}, std::size_t{100000}}) {
        thread_consumer_t consumer;
        consumer.throw_at = 1700;
        thread_queue_t queue(consumer);
        consumer_thread_t thread(2);
        try {
            replay_mixed_events(queue, &thread, batch_events);
            ADD_FAILURE() << "no failure " << batch_events;
        } catch (const std::runtime_error& failure) {
            EXPECT_STREQ(failure.what(), "writer failed") << batch_events;
        }
        EXPECT_EQ(consumer.released.size(), 1700u) << batch_events;
        // A failure met here afterwards gives way to the consumer's.
        const std::exception_ptr first = queue.consume_here_after_failure();
        ASSERT_NE(first, nullptr) << batch_events;
        EXPECT_THROW(std::rethrow_exception(first), std::runtime_error);
        EXPECT_EQ(consumer.released.size(), 1700u) << batch_events;
    }
}

} // namespace
} // namespace vantor::ozqformat::pass_two
