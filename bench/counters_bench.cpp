// Counter consumers on a synthetic 8-core trace: context switches, idle
// changes and counter values, through each consumer kind into a capture
// database whose files go nowhere. Reports events per second (switches,
// idle changes and values alike).

#include "analysis/db/write/counters/counter_event_streams.hpp"

#include "db/db_feature_flags.hpp"
#include "db/write/db_structure_base.hpp"
#include "testing/null_file_sink.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

namespace {

using namespace vantor;
using namespace vantor::analysis::db::write;

using null_sink_t = vantor::testing::null_file_sink_t;

using root_t = vantor::db::write::capture_db_root_t<null_sink_t>;

// The trace draws its cores from 0 to 7, and definition() gives the same count to counters that
// are not per CPU, so the events stay within the cores those counters declare.
constexpr device_no_t core_count = 8;
constexpr std::uint64_t thread_count = 64;

// One record serves all three kinds, and the replay reads just the fields its kind needs: flag for
// idle, value for value, thread for switches and values. make_trace fills it by position, so the
// order of the fields matters there.
struct event_t {
    enum class kind_t : std::uint8_t { context_switch, idle, value } kind;
    device_no_t core;
    bool flag;
    std::int64_t timestamp;
    unique_thread_id_t thread;
    std::int64_t value;
};

// A scheduler-like trace: each core switches between threads every few
// hundred microseconds, sometimes idles, and every switch and tick reads the
// counter; values are cycle-like deltas.
std::vector<event_t> make_trace(std::size_t events)
{
    // The fixed seed gives the same trace on every run, so results can be compared. Plain
    // remainders are used on the raw numbers because the standard fixes this engine's output,
    // while the results of its distributions may differ between library implementations.
    std::mt19937_64 random(42);
    std::vector<event_t> trace;
    trace.reserve(events);
    // The thread last switched to on each core. Until a core has had its first switch, its values
    // are recorded under the idle thread.
    std::vector<unique_thread_id_t> running(core_count, unique_thread_id_t::idle);
    std::int64_t now = 1000000;
    while (trace.size() < events) {
        // The clock is shared by all cores and moves by 0 to 49999 per event, so timestamps never
        // go back but two neighbouring events may carry the same one.
        now += static_cast<std::int64_t>(random() % 50000);
        const auto core = static_cast<device_no_t>(random() % core_count);
        // One roll picks the kind: 0 to 29 is a switch, 30 to 34 an idle change and 35 to 99 a
        // value. Out of 100 events about 30 are switches, 5 idle changes and 65 values.
        const auto roll = random() % 100;
        if (roll < 30) {
            const auto thread = static_cast<unique_thread_id_t>(1 + random() % thread_count);
            running[core] = thread;
            trace.push_back({event_t::kind_t::context_switch, core, false, now, thread, 0});
        } else if (roll < 35) {
            // The roll is 30 to 34 here, so its low bit is set for 31 and 33: about two idle
            // events in five carry true. The core's running thread is left as it was, so values
            // after an idle change still name the thread from before it.
            trace.push_back({event_t::kind_t::idle, core, (roll & 1) != 0, now, unique_thread_id_t::idle, 0});
        } else {
            const auto value = static_cast<std::int64_t>(random() % 3000000);
            trace.push_back({event_t::kind_t::value, core, false, now, running[core], value});
        }
    }
    return trace;
}

const std::vector<event_t>& trace()
{
    // Built once, on the first call, and then shared by all runs of all consumer kinds. The
    // benchmark calls this before its timed loop, so making the 1,048,576 events is not measured.
    static const auto events = make_trace(1 << 20);
    return events;
}

capture_counter_attributes_t definition(counter_key_t key, counter_class_t counter_class, basic_device_type_t device,
                                        is_process_counter_t process, bool event_code)
{
    capture_counter_attributes_t counter;
    auto& properties = counter.common.basic_properties;
    properties.counter_class = counter_class;
    properties.device_type.basic_device_type = device;
    properties.is_process_counter = process;
    // CPU counters leave the count at 0, and counters of other devices get 8.
    properties.core_count = device == basic_device_type_t::cpu ? 0 : core_count;
    properties.activities.resize(4);
    // The event code stays unset unless asked for. In definitions_for the second and third
    // counters have one, which sets the second apart from the first: both are CPU deltas.
    if (event_code) {
        counter.common.event_code = static_cast<event_code_t>(0x11);
    }
    counter.key = key;
    return counter;
}

// The value of each enumerator but the last is an index into the list in definitions_for, so the
// two orders must change together. mixed has to stay outside the range of that list.
enum class consumer_kind_t {
    thread_delta,
    attributable_delta,
    incident,
    basic_core_thread,
    basic_thread,
    activity,
    mixed
};

counter_definitions_t definitions_for(consumer_kind_t kind)
{
    using cls = counter_class_t;
    using dev = basic_device_type_t;
    using proc = is_process_counter_t;
    const std::vector<capture_counter_attributes_t> all = {
        definition(counter_key_t{1}, cls::delta, dev::cpu, proc::yes, false),
        definition(counter_key_t{2}, cls::delta, dev::cpu, proc::no, true),
        definition(counter_key_t{3}, cls::incident, dev::cpu, proc::no, true),
        definition(counter_key_t{4}, cls::delta, dev::gpu, proc::yes, false),
        definition(counter_key_t{5}, cls::absolute, dev::system_wide, proc::yes, false),
        definition(counter_key_t{6}, cls::activity, dev::gpu, proc::no, false),
    };
    counter_definitions_t definitions;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // A single kind keeps the one definition at its own index: incident is 2, so it keeps the
        // third entry, which has key 3. mixed is 6, matches no index, and is let through by the
        // first test with all six.
        if (kind == consumer_kind_t::mixed || static_cast<std::size_t>(kind) == i) {
            definitions.emplace(all[i].key, all[i]);
        }
    }
    return definitions;
}

void bm_counter_consumers(benchmark::State& state, consumer_kind_t kind)
{
    const auto& events = trace();
    const auto definitions = definitions_for(kind);
    std::vector<counter_key_t> keys;
    for (const auto& [key, counter] : definitions) {
        keys.push_back(key);
    }
    // One database root serves all passes, so opening it is not timed. The streams object is made
    // anew in each pass and writes into this root.
    root_t root(vantor::db::all_features_policy(), std::make_unique<null_sink_t>(), std::make_unique<null_sink_t>(),
                64);
    std::uint64_t vm = 0;
    for (auto _ : state) {
        // A VM of its own per pass, so that every pass opens new streams.
        db_counter_event_streams_t<root_t> streams(root, static_cast<vm_uid_t>(++vm), true, counter_split_budget_t::unlimited());
        // These pointers are not owned here and are used only while this pass's streams object
        // lives. Fetching them before the replay keeps the lookup by key out of the cost of each
        // value.
        std::vector<counter_event_stream_consumer_t*> consumers;
        for (const auto key : keys) {
            consumers.push_back(streams.get_or_create(key, definitions));
        }
        std::size_t next = 0;
        for (const auto& event : events) {
            switch (event.kind) {
            case event_t::kind_t::context_switch:
                // Switches and idle changes go to the streams object once, whatever the number of
                // consumers, while a value goes straight to one consumer.
                streams.on_context_switch(event.timestamp, event.core, event.thread, 0);
                break;
            case event_t::kind_t::idle:
                streams.on_idle(event.timestamp, event.core, event.flag);
                break;
            case event_t::kind_t::value:
                consumers[next]->on_counter_value(event.timestamp, event.core, event.thread, event.value);
                // Values are dealt round the consumers. With one consumer next stays 0; with six
                // it runs 0 to 5 and starts again, so each gets about a sixth of the values and
                // the total work in values stays the same.
                next = next + 1 == consumers.size() ? 0 : next + 1;
                break;
            }
        }
        // The last event has the highest timestamp, as the trace's clock never goes back, so
        // nothing replayed lies after the finish time.
        streams.finish(events.back().timestamp);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * events.size()));
}

BENCHMARK_CAPTURE(bm_counter_consumers, cpu_thread_delta, consumer_kind_t::thread_delta)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_counter_consumers, cpu_attributable_delta, consumer_kind_t::attributable_delta)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_counter_consumers, cpu_attributable_incident, consumer_kind_t::incident)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_counter_consumers, basic_core_thread_gpu_delta, consumer_kind_t::basic_core_thread)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_counter_consumers, basic_thread_absolute, consumer_kind_t::basic_thread)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_counter_consumers, activity, consumer_kind_t::activity)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_counter_consumers, all_six_round_robin, consumer_kind_t::mixed)->Unit(benchmark::kMillisecond);

// Many consumers each given one value on core 0 (or, for an absolute
// counter, of thread 1), then many changes: context switches on that core,
// or exits of threads that never ran, alone or
// followed by one switch there, which every consumer's core takes. Where a
// change reaches every consumer with a state there, the time per pass grows
// with consumers times changes; range(0) is both counts.
enum class change_kind_t { context_switch, thread_exit, thread_exit_then_switch };

// The same number sets both the consumers and the changes. Opening the consumers and giving each
// its value happens inside the timed pass too, but that part grows only with the count.
void bm_many_consumers_then_changes(benchmark::State& state, counter_class_t counter_class, change_kind_t change)
{
    const auto count = static_cast<std::uint32_t>(state.range(0));
    counter_definitions_t definitions;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Keys start at 1, so key 0 is not used.
        const auto key = static_cast<counter_key_t>(i + 1);
        // An absolute counter of the whole system holds each thread's last value.
        const auto device =
            counter_class == counter_class_t::absolute ? basic_device_type_t::system_wide : basic_device_type_t::cpu;
        // Only the incident counters carry an event code and are not process counters, the same
        // combination as the third definition in definitions_for.
        definitions.emplace(key, definition(key, counter_class, device,
                                            counter_class == counter_class_t::incident ? is_process_counter_t::no
                                                                                       : is_process_counter_t::yes,
                                            counter_class == counter_class_t::incident));
    }
    root_t root(vantor::db::all_features_policy(), std::make_unique<null_sink_t>(), std::make_unique<null_sink_t>(),
                64);
    std::uint64_t vm = 0;
    for (auto _ : state) {
        db_counter_event_streams_t<root_t> streams(root, static_cast<vm_uid_t>(++vm), false,
                                                   counter_split_budget_t::unlimited());
        // Thread 1 is put on core 0 at time 10, before the values at time 20, so that each value
        // arrives for a thread already running there.
        streams.on_context_switch(10, 0, static_cast<unique_thread_id_t>(1), 0);
        for (const auto& [key, counter] : definitions) {
            streams.get_or_create(key, definitions)->on_counter_value(20, 0, static_cast<unique_thread_id_t>(1), 5);
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            if (change == change_kind_t::context_switch) {
                // The threads alternate 1, 2, 1, 2. The first change names thread 1, which is on
                // the core already; from the second on, each one replaces the running thread.
                streams.on_context_switch(30 + i, 0, static_cast<unique_thread_id_t>(1 + i % 2), 0);
            } else {
                // The exiting threads are numbered from 100, so for 2000 changes they are 100 to
                // 2099. They never meet thread 1, which holds the values, and its state survives
                // all the exits.
                streams.on_thread_exit(30 + i, static_cast<unique_thread_id_t>(100 + i));
            }
        }
        if (change == change_kind_t::thread_exit_then_switch) {
            // The last exit is at 29 + count, so this switch follows all of them. It moves core 0
            // from thread 1 to thread 2, and finish comes one step later.
            streams.on_context_switch(30 + count, 0, static_cast<unique_thread_id_t>(2), 0);
        }
        streams.finish(31 + count);
    }
    // Only the changes count as items, not the values or the closing switch. If work grows as
    // consumers times changes, going from 2000 to 8000 costs 16 times as much for 4 times the
    // items, and items per second falls to about a quarter.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

BENCHMARK_CAPTURE(bm_many_consumers_then_changes, incident_switches, counter_class_t::incident,
                  change_kind_t::context_switch)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_many_consumers_then_changes, incident_exits, counter_class_t::incident, change_kind_t::thread_exit)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_many_consumers_then_changes, thread_delta_exits, counter_class_t::delta,
                  change_kind_t::thread_exit)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_many_consumers_then_changes, held_value_exits, counter_class_t::absolute,
                  change_kind_t::thread_exit)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_many_consumers_then_changes, incident_exits_then_a_switch, counter_class_t::incident,
                  change_kind_t::thread_exit_then_switch)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(bm_many_consumers_then_changes, thread_delta_exits_then_a_switch, counter_class_t::delta,
                  change_kind_t::thread_exit_then_switch)
    ->Arg(2000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond);

} // namespace
