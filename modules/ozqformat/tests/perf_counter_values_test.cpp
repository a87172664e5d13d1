// Counter values of perf samples: periods and group reads become counter
// events under the throttle and discard rules. Samples are handed to the
// counter steps directly; the events they queue are read from the queue.

#include "ozqformat/pass_two/perf_counter_values.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/logging/logging.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "pass_two_test_support.hpp"
#include "recording_log_sink.hpp"
#include "pass_one_test_support.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using namespace ds::perf;
using events::perf_counter_value_t;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

// Attribute keys of the fixture: 1 a cycles-like event with a static
// counter definition of key 40; 2 a metric event of metric 90; 3 an event
// without definition or group; 4 a group reader whose members are 5 (a
// static counter, key 50) and 2 or 6 (a metric event of metric 91).
constexpr std::uint64_t sample_read_group = perf_sample_read | perf_sample_tid | perf_sample_time | perf_sample_id;

perf_event_attr_t attribute(std::uint64_t sample_type, std::uint64_t read_format = 0, std::uint64_t flags = 0)
{
    perf_event_attr_t attr;
    attr.type = 4; // PERF_TYPE_RAW
    attr.sample_period = 5000;
    attr.sample_type = sample_type;
    attr.read_format = read_format;
    attr.flag_bits = flags;
    return attr;
}

std::string dump(const events::counter_event_t& e)
{
    return "kind=" + std::to_string(static_cast<int>(e.key_kind)) + " key=" + std::to_string(e.key) +
           " value=" + std::to_string(e.value) + " cpu=" + std::to_string(e.device_no.value_or(99));
}

struct counter_events_t {
    std::vector<std::string> lines;
    void operator()(std::int64_t t, const events::counter_event_t& e)
    {
        lines.push_back(std::to_string(t) + " " + dump(e));
    }
    template <class event_t>
    void operator()(std::int64_t, const event_t&)
    {}
};

struct counter_fixture_t {
    counter_fixture_t() : state(all_on)
    {
        auto& perf = state.inputs.vm_state.perf_state;
        perf.attributes[1] = attribute(perf_sample_period | perf_sample_id);
        perf.attributes[2] = attribute(perf_sample_period | perf_sample_id);
        perf.attributes[3] = attribute(perf_sample_id);
        perf.attributes[4] = attribute(sample_read_group, perf_format_group | perf_format_id);
        perf.attributes[5] = attribute(sample_read_group, perf_format_group | perf_format_id);
        perf.attributes[6] = attribute(sample_read_group, perf_format_group | perf_format_id);
        for (std::uint32_t key = 1; key <= 6; ++key) {
            perf.key_for_id[100 + key] = key;
        }
        perf.metric_event_keys[2] = state::metric_event_t{{90}, 0x11, 1};
        perf.metric_event_keys[6] = state::metric_event_t{{91}, 0x8, 0};
        define_counter(1, 40);
        define_counter(5, 50);
        steps = std::make_unique<perf_counter_values_t>(state.state->enqueuer(), state.inputs.vm_state);
    }

    void define_counter(std::uint32_t attribute_key, std::uint32_t counter_key)
    {
        analysis::db::write::counter_consumer_description_t description;
        description.counter.key = static_cast<counter_key_t>(counter_key);
        state.inputs.properties.counters[static_cast<counter_key_t>(attribute_key)] = description;
    }

    perf_sample_t sample(std::uint32_t key, std::uint64_t period = 0) const
    {
        perf_sample_t s;
        s.id = 100 + key;
        s.period = period;
        s.pid = 7;
        s.tid = 8;
        s.attribute = &state.inputs.vm_state.perf_state.attributes.at(key);
        return s;
    }

    // A group read of the given (attribute key, total) entries by the
    // sample of the first.
    perf_sample_t group_read(std::vector<std::pair<std::uint32_t, std::uint64_t>> totals) const
    {
        perf_sample_t s = sample(totals.front().first);
        for (const auto& [key, total] : totals) {
            s.read_values.values.push_back({100u + key, total, 0});
        }
        return s;
    }

    static perf_record_place_t at(std::int64_t time, std::uint32_t cpu = 3)
    {
        return perf_record_place_t{time, cpu, task_id_t{7, 8}};
    }

    sample_counter_values_t on_sample(const perf_sample_t& s, std::int64_t time,
                                      std::optional<std::int64_t> loss_mark = std::nullopt,
                                      tracepoint_result_t tracepoint = {})
    {
        return steps->on_sample(s, at(time), tracepoint, loss_mark);
    }

    void throttle(bool unthrottle, std::uint32_t key, std::int64_t time, std::uint64_t stream_id = 0)
    {
        codec::perf_throttle_record_t record;
        record.unthrottle = unthrottle;
        record.id = 100 + key;
        record.stream_id = stream_id;
        steps->on_throttle(record, &state.inputs.vm_state.perf_state.attributes.at(key), at(time));
    }

    // The counter events queued so far, once.
    std::vector<std::string> take_events()
    {
        counter_events_t events;
        state.state->queue().visit_pending(events);
        std::vector<std::string> fresh(events.lines.begin() + static_cast<std::ptrdiff_t>(seen), events.lines.end());
        seen = events.lines.size();
        return fresh;
    }

    test::pass_two_state_fixture_t state;
    std::unique_ptr<perf_counter_values_t> steps;
    std::size_t seen = 0;
};

// The period of a sample: a static counter's value under its counter key, a
// metric event's value of kind 3 with its nominal period in the list, the
// tracepoint processor's count key, or nothing.
TEST(perf_counter_values, sample_periods)
{
    struct case_t {
        const char* name;
        std::uint32_t key;
        std::uint64_t period;
        std::optional<std::uint32_t> count_key;
        std::vector<perf_counter_value_t> values;
        bool metric;
        std::vector<std::string> events;
    };
    const std::vector<case_t> cases = {
        {"static counter", 1, 1000, {}, {{40, 1000}}, false, {"10 kind=2 key=40 value=1000 cpu=3"}},
        {"period 0", 1, 0, {}, {}, false, {}},
        {"metric event", 2, 777, {}, {{2, 5000}}, true, {"10 kind=3 key=2 value=777 cpu=3"}},
        {"no definition", 3, 1000, {}, {}, false, {}},
        {"count key", 3, 1, 61, {{61, 5000}}, false, {"10 kind=2 key=61 value=5000 cpu=3"}},
    };
    for (const case_t& c : cases) {
        counter_fixture_t f;
        tracepoint_result_t tracepoint;
        tracepoint.count_key = c.count_key;
        const sample_counter_values_t result = f.on_sample(f.sample(c.key, c.period), 10, std::nullopt, tracepoint);
        EXPECT_EQ(result.values, c.values) << c.name;
        EXPECT_EQ(result.metric_sample, c.metric) << c.name;
        EXPECT_EQ(f.take_events(), c.events) << c.name;
    }

    // Without PERIOD the attribute's period counts, unless it is a
    // frequency; a sample that counts nothing is never asked for it.
    counter_fixture_t f;
    auto& attr = f.state.inputs.vm_state.perf_state.attributes.at(1);
    attr.sample_type = perf_sample_id;
    EXPECT_EQ(f.on_sample(f.sample(1, 3), 10).values, (std::vector<perf_counter_value_t>{{40, 5000}}));
    attr.flag_bits = std::uint64_t{1} << perf_attr_flag::freq;
    EXPECT_EQ(ozqformat::testing::failure_of([&] { f.on_sample(f.sample(1), 11); }),
              "assertion: !(attribute.flag_bits & ds::perf::perf_attrib_flags_t::freq)");
    f.take_events();
    auto& undefined = f.state.inputs.vm_state.perf_state.attributes.at(3);
    undefined.sample_type = perf_sample_id;
    undefined.flag_bits = std::uint64_t{1} << perf_attr_flag::freq;
    EXPECT_TRUE(f.on_sample(f.sample(3), 12).values.empty());
    EXPECT_TRUE(f.take_events().empty());
}

// Group reads give deltas per member stream from the second read on; a
// total that went backwards discards the sample's values with zeros and
// logs why; a metric group's kind-3 values follow the same decision
// (totals 100, 250, 200 give 100, 150, 0).
TEST(perf_counter_values, group_read_deltas_and_discards)
{
    {
        counter_fixture_t f;
        EXPECT_EQ(f.on_sample(f.group_read({{4, 7}, {5, 100}}), 10).values,
                  (std::vector<perf_counter_value_t>{{5, 100}}));
        EXPECT_EQ(f.on_sample(f.group_read({{4, 9}, {5, 250}}), 20).values,
                  (std::vector<perf_counter_value_t>{{5, 150}}));
        const auto previous_level = logging::global_min_level.exchange(logging::log_level_t::trace);
        const ::vantor::testing::recording_log_sink_t sink;
        EXPECT_THAT(f.on_sample(f.group_read({{4, 9}, {5, 200}}), 1'500'000'030).values, IsEmpty());
        logging::global_min_level = previous_level;
        EXPECT_THAT(f.take_events(), ElementsAre("10 kind=2 key=5 value=100 cpu=3", "20 kind=2 key=5 value=150 cpu=3",
                                                 "1500000030 kind=2 key=5 value=0 cpu=3"));
        ASSERT_EQ(sink.records().size(), 1u);
        EXPECT_EQ(sink.records()[0].level, logging::log_level_t::trace);
        EXPECT_EQ(sink.records()[0].text, "Discarding sample due to negative value { T=1.500000030, CPU=3, "
                                          "TASK={{ pid=7, tid=8 }}, IS_METRIC=0 }");
    }
    {
        counter_fixture_t f;
        std::vector<sample_counter_values_t> results;
        for (const auto& [time, total] : std::vector<std::pair<std::int64_t, std::uint64_t>>{
                 {10, 100}, {20, 250}, {30, 200}, {40, 260}, {50, 300}}) {
            // After the loss at 45 the next read is discarded too.
            results.push_back(f.on_sample(f.group_read({{6, total}}), time,
                                          time >= 50 ? std::optional<std::int64_t>(45) : std::nullopt));
        }
        EXPECT_TRUE(results[0].metric_sample);
        EXPECT_EQ(results[1].values, (std::vector<perf_counter_value_t>{{6, 150}}));
        EXPECT_THAT(results[2].values, IsEmpty());
        EXPECT_THAT(results[4].values, IsEmpty());
        std::vector<std::string> kind_3;
        for (const std::string& line : f.take_events()) {
            if (line.find("kind=3") != std::string::npos) {
                kind_3.push_back(line);
            }
        }
        EXPECT_THAT(kind_3, ElementsAre("10 kind=3 key=6 value=100 cpu=3", "20 kind=3 key=6 value=150 cpu=3",
                                        "30 kind=3 key=6 value=0 cpu=3", "40 kind=3 key=6 value=60 cpu=3",
                                        "50 kind=3 key=6 value=0 cpu=3"));
    }
}

// A counter kept per thread never comes from a group read: its
// definition in a read fails the invariant, as a metric's does.
TEST(perf_counter_values, a_thread_counter_in_a_group_read_breaks_the_invariant)
{
    for (const auto& [proc, failure] : std::vector<std::pair<is_process_counter_t, std::string>>{
             {is_process_counter_t::no, ""},
             {is_process_counter_t::maybe, ""},
             {is_process_counter_t::yes, "assertion: !series->is_thread_counter()"}}) {
        counter_fixture_t f;
        f.state.inputs.properties.counters.at(counter_key_t{5}).counter.common.basic_properties.is_process_counter =
            proc;
        EXPECT_EQ(ozqformat::testing::failure_of([&] { f.on_sample(f.group_read({{4, 7}, {5, 100}}), 10); }),
                  failure);
    }
}

// Data loss: a read after a loss mark newer than the stream's previous
// sample is discarded with the "data lost" line; a previous sample after the
// mark keeps it. A rising lost count discards alike.
TEST(perf_counter_values, data_loss_discards)
{
    for (const auto& [previous, discarded] : std::vector<std::pair<std::int64_t, bool>>{{40, true}, {60, false}}) {
        counter_fixture_t f;
        f.on_sample(f.group_read({{4, 1}, {5, 10}}), previous);
        const auto previous_level = logging::global_min_level.exchange(logging::log_level_t::trace);
        const ::vantor::testing::recording_log_sink_t sink;
        const auto result = f.on_sample(f.group_read({{4, 2}, {5, 30}}), 70, 50);
        logging::global_min_level = previous_level;
        EXPECT_EQ(result.values.empty(), discarded) << previous;
        EXPECT_EQ(sink.records().size(), discarded ? 1u : 0u) << previous;
        if (discarded) {
            EXPECT_EQ(sink.records()[0].text, "Discarding sample due to data lost { T=0.000000070, CPU=3, "
                                              "TASK={{ pid=7, tid=8 }}, IS_METRIC=0 }");
        }
    }
    counter_fixture_t f;
    auto with_lost = [&](std::uint64_t total, std::uint64_t lost) {
        perf_sample_t s = f.group_read({{4, 1}, {5, total}});
        s.read_values.values[1].lost = lost;
        return s;
    };
    // The first read measures against 0.
    EXPECT_TRUE(f.on_sample(with_lost(10, 2), 10).values.empty());
    EXPECT_FALSE(f.on_sample(with_lost(15, 2), 15).values.empty());
    EXPECT_TRUE(f.on_sample(with_lost(20, 3), 20).values.empty());
    EXPECT_FALSE(f.on_sample(with_lost(30, 3), 30).values.empty());
}

// UNTHROTTLE of a stream without group: its next read at or after the
// unthrottle time is discarded silently, an earlier one leaves it waiting.
TEST(perf_counter_values, unthrottle_discards_the_next_read)
{
    counter_fixture_t f;
    f.on_sample(f.group_read({{5, 10}}), 50);
    f.throttle(true, 5, 100, 105);
    const ::vantor::testing::recording_log_sink_t sink;
    EXPECT_FALSE(f.on_sample(f.group_read({{5, 20}}), 90).values.empty());
    EXPECT_TRUE(f.on_sample(f.group_read({{5, 30}}), 100).values.empty());
    EXPECT_FALSE(f.on_sample(f.group_read({{5, 40}}), 110).values.empty());
    EXPECT_THAT(sink.records(), IsEmpty());
}

// THROTTLE and UNTHROTTLE of a metric event hold its key in the records of
// its group's members; the throttle window drops the metric samples until
// the key is released by UNTHROTTLE or by two later samples.
TEST(perf_counter_values, throttle_windows)
{
    counter_fixture_t f;
    f.throttle(false, 2, 10);
    f.throttle(false, 2, 20);
    const throttle_record_t* record = f.steps->find_throttle_record(3, 90);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->throttled_keys.at(2), 20);
    f.throttle(true, 2, 15);
    EXPECT_EQ(record->throttled_keys.count(2), 1u);
    f.throttle(true, 2, 25);
    EXPECT_THAT(record->throttled_keys, IsEmpty());
    EXPECT_EQ(record->latest_release_time, 25);

    // Samples before the release time lie inside the window.
    EXPECT_THAT(f.on_sample(f.sample(2, 9), 24).values, IsEmpty());
    EXPECT_EQ(f.on_sample(f.sample(2, 9), 26).values, (std::vector<perf_counter_value_t>{{2, 5000}}));

    // A throttled key without UNTHROTTLE: the first sample after it is seen
    // again and dropped, the second releases the key and counts.
    f.throttle(false, 2, 30);
    EXPECT_THAT(f.on_sample(f.sample(2, 9), 30).values, IsEmpty());
    EXPECT_THAT(f.on_sample(f.sample(2, 9), 31).values, IsEmpty());
    EXPECT_EQ(f.on_sample(f.sample(2, 9), 32).values, (std::vector<perf_counter_value_t>{{2, 5000}}));
    EXPECT_EQ(record->latest_release_time, 32);
    EXPECT_THAT(f.take_events(), ElementsAre("26 kind=3 key=2 value=9 cpu=3", "32 kind=3 key=2 value=9 cpu=3"));

    // A "return" group is never throttled.
    f.state.inputs.vm_state.perf_state.metric_event_keys[2].type = 2;
    f.throttle(false, 2, 40);
    EXPECT_FALSE(f.on_sample(f.sample(2, 9), 41).values.empty());
}

// Series numbers: inherited streams are told apart by tid, others share one
// number per stream id; numbers are unique across all maps.
TEST(perf_counter_values, series_numbers)
{
    counter_fixture_t f;
    const task_id_t t5{1, 5};
    const task_id_t t6{1, 6};
    const auto a = f.steps->series_index(77, t5, true);
    const auto b = f.steps->series_index(77, t6, true);
    const auto c = f.steps->series_index(77, t5, false);
    const auto d = f.steps->series_index(77, t6, false);
    EXPECT_NE(a, b);
    EXPECT_EQ(c, d);
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(f.steps->series_index(77, std::nullopt, true), f.steps->series_index(77, task_id_t{1, 0}, true));
}

} // namespace
} // namespace vantor::ozqformat::pass_two
