// The context-switch and instruction counters, the process tree collector
// and the qerb counter definitions, writing to recording streams.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/db/write/counters/counter_event_streams.hpp"
#include "core/assertion_failure.hpp"
#include "qerb/analysis/consumers/context_switch_counter.hpp"
#include "qerb/analysis/consumers/instruction_counter.hpp"
#include "qerb/analysis/consumers/process_tree_collector.hpp"
#include "qerb/analysis/qerb_counters.hpp"
#include "qerb/analysis/record_producer.hpp"
#include "support/qerb_test_support.hpp"
#include "support/recording_consumers.hpp"
#include "testing/hash_flood.hpp"

namespace vantor::qerb::analysis {
namespace {

namespace fixture = vantor::testing::qerb;
using fixture::counter_value_call_t;
using fixture::scheduler_call_t;

// One record shared by the tests below. They check only when instructions arrive and how many
// there are, so its word has no bearing on the expected values.
const auto instruction = fixture::to_record(fixture::instruction_bytes(0xD503201F));

// Builds a switch whose header byte has bit 7 set, so process and thread are separate words, with
// the level in the low bits. At level 0 the byte is 0x80, which the counters accept but the
// process tree collector ignores; the collector's tests use followed_switch instead.
qerb_record_t switch_to(std::uint64_t process, std::uint64_t thread, std::uint8_t level = 0)
{
    return fixture::to_record(fixture::context_switch_bytes(static_cast<std::uint8_t>(0x80 | level), process, thread));
}

TEST(context_switch_counter, one_per_switch_on_the_core_and_the_thread_switched_to)
{
    // The stream is declared before the counter that refers to it, so it is destroyed after it.
    fixture::recording_counter_stream_t stream;
    context_switch_counter_t counter(stream);
    counter.set_core(3);
    counter.on_context_switch_record(100, switch_to(1, 7));
    // Bit 7 clear: the thread is the first word. Switches the collector
    // ignores still count.
    counter.on_context_switch_record(200, fixture::to_record(fixture::context_switch_bytes(0x00, 9, 5)));
    // Each call is time, core, thread key and value. The thread key is the thread identifier plus
    // one: thread 7 gives 8, and the second switch takes its thread from the first word, 9, and
    // gives 10.
    EXPECT_EQ(stream.values, (std::vector<counter_value_call_t>{{100, 3, 8, 1}, {200, 3, 10, 1}}));
}

// The instruction that reaches the interval's end is not part of the count it triggers. The one at
// time 1000 causes the write of the 1000 instructions at 0 to 999, and then opens the next
// interval itself.
TEST(instruction_counter, counts_are_written_once_an_interval_has_passed)
{
    fixture::recording_counter_stream_t stream;
    instruction_counter_t counter(stream);
    counter.on_context_switch_record(0, switch_to(1, 4));
    for (std::uint64_t time = 0; time < 3000; ++time) {
        counter.on_instruction_record(time, instruction);
    }
    // Nothing has been written yet for times 2000 to 2999, because no instruction at 3000 arrived
    // to close that interval.
    EXPECT_EQ(stream.values, (std::vector<counter_value_call_t>{{1000, 0, 5, 1000}, {2000, 0, 5, 1000}}));
    // Finishing writes the open interval at the time given, here the last 1000 instructions at
    // 2999, and passes the same time on to the stream.
    counter.finish(2999);
    EXPECT_EQ(stream.values.back(), (counter_value_call_t{2999, 0, 5, 1000}));
    EXPECT_EQ(stream.finishes, (std::vector<std::int64_t>{2999}));
}

// Thread 9 runs first but has the higher key, so the expected order can only come from sorting by
// thread and not from the order of arrival.
TEST(instruction_counter, counts_per_thread_in_thread_order)
{
    fixture::recording_counter_stream_t stream;
    // The second argument is the interval, shortened from the default of 1000 that the previous
    // test relies on.
    instruction_counter_t counter(stream, 10);
    counter.on_context_switch_record(0, switch_to(1, 9));
    counter.on_instruction_record(1, instruction);
    counter.on_context_switch_record(2, switch_to(1, 2));
    counter.on_instruction_record(3, instruction);
    counter.on_instruction_record(4, instruction);
    counter.on_instruction_record(10, instruction);
    // The instruction at 10 closes the interval and is left out of it: thread 2 has those at 3 and
    // 4, thread 9 the one at 1.
    EXPECT_EQ(stream.values, (std::vector<counter_value_call_t>{{10, 0, 3, 2}, {10, 0, 10, 1}}));
}

// Across two cores, each core's counts are written under
// that core when it finishes, and the second core's first instructions are
// not charged to the first core's thread.
TEST(instruction_counter, two_cores_keep_their_counts_apart)
{
    fixture::recording_counter_stream_t stream;
    cycle_counting_record_producer_t producer;
    producer.add_consumer(std::make_unique<instruction_counter_t>(stream));
    // Under cycle counting an instruction moves the clock on by one before it is dispatched, so
    // these two run at times 1 and 2 and the core finishes at 2.
    const auto core0 = std::vector<qerb_record_t>{switch_to(1, 4), instruction, instruction};
    const auto core1 = std::vector<qerb_record_t>{instruction, switch_to(2, 6), instruction};

    producer.start_core(0, false);
    // No produce call comes first: finish_core is given all the records and dispatches them itself
    // before it finishes the consumers.
    producer.finish_core(core0.data(), core0.size());
    producer.start_core(1, false);
    producer.finish_core(core1.data(), core1.size());

    // Thread keys are identifiers plus one, so key 0 can stand for no known thread. A counter that
    // kept its thread from core 0 would charge core 1's first instruction to key 5.
    const std::vector<counter_value_call_t> expected = {
        {2, 0, 5, 2}, // core 0's thread, written when core 0 finished
        {2, 1, 0, 1}, // before its first switch, core 1 ran no known thread
        {2, 1, 7, 1},
    };
    EXPECT_EQ(stream.values, expected);
    EXPECT_EQ(stream.finishes, (std::vector<std::int64_t>{2, 2}));
}

// A switch the collector follows: bit 6 set (or a nonzero level).
qerb_record_t followed_switch(std::uint64_t process, std::uint64_t thread, std::uint8_t level = 0)
{
    // 0xC0 is bit 7, which keeps process and thread in separate words, together with bit 6, which
    // makes the collector follow the switch even at level 0.
    return fixture::to_record(fixture::context_switch_bytes(static_cast<std::uint8_t>(0xC0 | level), process, thread));
}

// Feeds the collector directly, without a producer, so each test picks the times itself.
// GoogleTest builds a new fixture for each test, so no thread or idle state carries over between
// them.
class process_tree_collector_test : public ::testing::Test {
protected:
    void timestamp(std::uint64_t time) { collector_.on_timestamp_record(time, fixture::to_record({'E', 1})); }
    void run(std::uint64_t time) { collector_.on_instruction_record(time, instruction); }

    // Must stay above collector_, which is constructed with a reference to it and is destroyed
    // first.
    fixture::recording_scheduler_t scheduler_;
    process_tree_collector_t collector_{scheduler_};
};

TEST_F(process_tree_collector_test, idle_periods_between_timestamps)
{
    // Scheduler events read as time, core, thread key and state. A running thread appears with its
    // key and level, an idle core as thread 0 with state 6.
    collector_.set_core(2);
    collector_.on_context_switch_record(5, followed_switch(1, 10));
    timestamp(100);
    timestamp(200); // nothing ran since 100: idle from 100
    // The core is still idle, so this adds no second idle event.
    timestamp(300);
    // The return to the thread is dated 300, the timestamp before this instruction, and not 310:
    // idle periods begin and end at timestamps.
    run(310);
    timestamp(400); // the thread ran again from 300
    const std::vector<scheduler_call_t> expected = {
        {5, 2, 11, 0},
        {100, 2, 0, 6},
        {300, 2, 11, 0},
    };
    EXPECT_EQ(scheduler_.events, expected);
    EXPECT_TRUE(collector_.idle_seen());
}

TEST_F(process_tree_collector_test, threads_are_registered_with_their_names)
{
    // Maps a thread identifier to its process and name. Thread 2 is never switched to and so never
    // enters the registry, and the empty name of thread 30 is registered as no name.
    collector_.thread_id_map() = {{20, {2, "worker"}}, {2, {2, "main"}}, {30, {3, ""}}};
    collector_.set_core(0);
    // The map's process takes precedence over the record's: thread 20 is registered under process
    // 2 although the switch says 99. Thread 40 below is not in the map and keeps the record's
    // process 6.
    collector_.on_context_switch_record(1, followed_switch(99, 20));
    collector_.on_context_switch_record(2, fixture::to_record(fixture::context_switch_bytes(0x81, 5, 30)));
    collector_.on_context_switch_record(3, followed_switch(6, 40));
    // None of bits 0, 1 and 6: ignored.
    collector_.on_context_switch_record(4, fixture::to_record(fixture::context_switch_bytes(0x80, 7, 50)));
    // A level alone is followed too.
    collector_.on_context_switch_record(5, fixture::to_record(fixture::context_switch_bytes(0x82, 8, 60)));
    collector_.end_of_batch();

    const input_map_t<std::uint64_t, qerb_thread_record_t> expected = {
        {21, {2, 21, 20, 0, "worker"}},
        {31, {3, 31, 30, 1, std::nullopt}},
        {41, {6, 41, 40, 0, std::nullopt}},
        {61, {8, 61, 60, 2, std::nullopt}},
    };
    EXPECT_EQ(collector_.threads(), expected);
    // The identifiers that follow the threads are derived from the highest one: thread 60 has key
    // 61, idle takes 62 and process identifiers start at 63, so none of them collide.
    EXPECT_EQ(collector_.highest_thread_unique_id(), 61u);
    EXPECT_EQ(collector_.idle_unique_id(), 62u);
    EXPECT_EQ(collector_.process_unique_id_base(), 63u);
    // One event for each followed switch. The ignored one adds none, and with no timestamp seen,
    // end_of_batch has no idle period to write.
    EXPECT_EQ(scheduler_.events.size(), 4u);
    EXPECT_FALSE(collector_.idle_seen());

    // A later switch without a name clears the one before.
    collector_.thread_id_map().erase(20);
    // The registry entry is rewritten at each followed switch, so it reflects the map as it stands
    // now and not as it was when the thread first appeared.
    collector_.on_context_switch_record(6, followed_switch(2, 20));
    EXPECT_EQ(collector_.threads().at(21).name, std::nullopt);
}

// Thread identifiers one less than multiples of a standard table's
// bucket count make unique ids that share its bucket 0; the registry and the
// PID/TID map spread them.
TEST_F(process_tree_collector_test, threads_chosen_for_one_bucket_spread)
{
    constexpr std::size_t count = 4000;
    const std::vector<std::uint64_t> unique_ids = vantor::testing::one_bucket_keys(count, 1);
    // Confirms that the keys really do share one bucket under an identity hash; otherwise the
    // limits checked at the end would prove nothing.
    ASSERT_EQ(vantor::testing::identity_largest_bucket(unique_ids), count);
    for (const std::uint64_t unique_id : unique_ids) {
        // The collector adds one to a thread identifier to form its key, so one is taken off here
        // to make the registry's keys the chosen ones.
        collector_.thread_id_map().try_emplace(unique_id - 1, pid_tid_entry_t{7, "t"});
    }
    collector_.set_core(0);
    for (const std::uint64_t unique_id : unique_ids) {
        collector_.on_context_switch_record(1, followed_switch(7, unique_id - 1));
    }
    EXPECT_EQ(collector_.threads().size(), count);
    EXPECT_LE(vantor::testing::largest_bucket(collector_.threads()), vantor::testing::seeded_bucket_limit);
    EXPECT_LE(vantor::testing::largest_bucket(collector_.thread_id_map()), vantor::testing::seeded_bucket_limit);
}

TEST_F(process_tree_collector_test, end_of_batch_writes_the_pending_state)
{
    collector_.set_core(1);
    // Nothing runs after this timestamp and no later one closes the period, so only end_of_batch
    // can bring out the idle state that starts at 100.
    timestamp(100);
    collector_.end_of_batch();
    EXPECT_EQ(scheduler_.events, (std::vector<scheduler_call_t>{{100, 1, 0, 6}}));
    EXPECT_TRUE(collector_.idle_seen());
}

// A new core starts with no pending time, no idle state and no
// current thread.
TEST_F(process_tree_collector_test, set_core_starts_afresh)
{
    collector_.set_core(0);
    collector_.on_context_switch_record(1, followed_switch(1, 10));
    timestamp(100);
    timestamp(200);
    // Remembers how many events core 0 caused, so that the comparison at the end sees core 1's
    // alone.
    const auto core0_events = scheduler_.events.size();
    collector_.set_core(1);
    timestamp(5); // on core 0 this would have closed the idle period at 200
    run(6);
    timestamp(10); // the core ran, but no thread is known on it
    collector_.on_context_switch_record(11, followed_switch(2, 20));
    const std::vector<scheduler_call_t> core1(scheduler_.events.begin() + static_cast<std::ptrdiff_t>(core0_events),
                                              scheduler_.events.end());
    EXPECT_EQ(core1, (std::vector<scheduler_call_t>{{11, 1, 21, 0}}));
}

TEST(qerb_counters, definitions_and_keys)
{
    // Asking for a kind's key also registers its definition. Asking again returns the same key and
    // adds nothing, which is why three requests leave two definitions.
    qerb_counter_registry_t registry;
    EXPECT_EQ(registry.key_for(qerb_counter_kind_t::context_switches), counter_key_t{1});
    EXPECT_EQ(registry.key_for(qerb_counter_kind_t::instructions), counter_key_t{2});
    EXPECT_EQ(registry.key_for(qerb_counter_kind_t::context_switches), counter_key_t{1});
    ASSERT_EQ(registry.definitions().size(), 2u);
    EXPECT_EQ(registry.keys(), (std::vector<counter_key_t>{counter_key_t{1}, counter_key_t{2}}));

    struct definition_case_t {
        counter_key_t key;
        const char* title;
        const char* units;
        const char* description;
    };
    const definition_case_t cases[] = {
        {counter_key_t{1}, "Context Switches", "switches", "Number of context switch records in the time period"},
        {counter_key_t{2}, "Instructions", "instructions", "Number of instruction records in the time period"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.title);
        const auto& counter = registry.definitions().at(test.key);
        EXPECT_EQ(counter.key, test.key);
        const auto& common = counter.common;
        const auto& properties = common.basic_properties;
        EXPECT_EQ(common.counter_name, test.title);
        EXPECT_EQ(properties.title, test.title);
        EXPECT_EQ(properties.name, test.title);
        EXPECT_EQ(properties.units, test.units);
        EXPECT_EQ(properties.description, test.description);
        // The event code is the key's own number, so the two must change together.
        EXPECT_EQ(common.event_code, event_code_t{static_cast<std::uint32_t>(test.key)});
        EXPECT_EQ(properties.multiplier, 1.0);
        EXPECT_EQ(properties.counter_class, counter_class_t::delta);
        EXPECT_EQ(properties.counter_display, counter_display_t::accumulate);
        EXPECT_EQ(properties.graph_rendering_type, graph_rendering_type_t::line);
        EXPECT_EQ(properties.series_composition, series_composition_t::stacked);
        EXPECT_EQ(properties.is_process_counter, is_process_counter_t::yes);
        EXPECT_EQ(properties.colour, 0u);
        // Per core, attributed to the thread: the counter streams give it a
        // per-thread delta consumer.
        EXPECT_EQ(vantor::analysis::db::write::detail::choose_counter_consumer(counter, {}).kind,
                  vantor::analysis::db::write::detail::counter_consumer_kind_t::cpu_thread_delta);
    }

    try {
        // A value outside the known kinds fails an assertion that throws. The message is the text
        // of the failed condition, so renaming the variable in that condition breaks this test.
        qerb_counter_definition(static_cast<qerb_counter_kind_t>(3));
        ADD_FAILURE() << "no assertion";
    } catch (const assertion_failure_t& failure) {
        EXPECT_EQ(std::string(failure.what()), "found_event != nullptr");
    }
}

} // namespace
} // namespace vantor::qerb::analysis
