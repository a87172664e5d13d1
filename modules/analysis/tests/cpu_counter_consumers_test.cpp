#include "analysis/db/write/counters/counter_event_streams.hpp"

#include "counter_streams_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vantor::analysis::db::write {
namespace {

using test::assertion_text_of;
using test::counter_row_t;
using test::memory_capture_db_t;
using test::no_thread;
using test::utid;

constexpr auto vm = static_cast<vm_uid_t>(1);
constexpr auto key = static_cast<counter_key_t>(4);
constexpr auto a = utid(101);
constexpr auto b = utid(102);
constexpr auto c = utid(103);

capture_counter_attributes_t cpu_counter(counter_class_t counter_class, is_process_counter_t process, bool event_code,
                                         counter_key_t counter_key = key)
{
    capture_counter_attributes_t counter;
    counter.common.basic_properties.counter_class = counter_class;
    counter.common.basic_properties.device_type.basic_device_type = basic_device_type_t::cpu;
    counter.common.basic_properties.is_process_counter = process;
    if (event_code) {
        counter.common.event_code = static_cast<event_code_t>(0x11);
    }
    counter.key = counter_key;
    return counter;
}

// Per-thread delta counters (cpu, delta, per process): cpu thread delta.
const auto thread_delta_counter = cpu_counter(counter_class_t::delta, is_process_counter_t::yes, false);
// Per-core delta counters with and without an event code.
const auto event_coded_delta_counter = cpu_counter(counter_class_t::delta, is_process_counter_t::no, true);
const auto uncoded_delta_counter = cpu_counter(counter_class_t::delta, is_process_counter_t::maybe, false);
const auto incident_counter = cpu_counter(counter_class_t::incident, is_process_counter_t::no, true);

// One counter's stream in a memory database, fed through the container as
// an owner feeds it.
class cpu_counter_fixture_t {
public:
    using streams_t = db_counter_event_streams_t<memory_capture_db_t::root_t>;

    explicit cpu_counter_fixture_t(const capture_counter_attributes_t& definition, bool idle_mode = false,
                                   bool create_now = true)
        : definitions_{{key, definition}}, streams_(std::make_unique<streams_t>(db_.root(), vm, idle_mode, counter_split_budget_t::unlimited()))
    {
        if (create_now) {
            consumer();
        }
    }

    counter_event_stream_consumer_t& consumer() { return *streams_->get_or_create(key, definitions_); }

    void switch_to(std::int64_t t, device_no_t core, unique_thread_id_t thread)
    {
        streams_->on_context_switch(t, core, thread, 0);
    }
    void exit(std::int64_t t, unique_thread_id_t thread) { streams_->on_thread_exit(t, thread); }
    void idle(std::int64_t t, device_no_t core, bool leaves_idle) { streams_->on_idle(t, core, leaves_idle); }
    void value(std::int64_t t, device_no_t core, std::optional<unique_thread_id_t> thread, std::int64_t v)
    {
        consumer().on_counter_value(t, core, thread, v);
    }

    std::vector<counter_row_t> rows()
    {
        streams_->finish(0);
        streams_.reset();
        db_.close();
        return db_.counter_rows(key, vm);
    }

private:
    memory_capture_db_t db_;
    counter_definitions_t definitions_;
    std::unique_ptr<streams_t> streams_;
};

std::int64_t sum_of(const std::vector<counter_row_t>& rows)
{
    std::int64_t sum = 0;
    for (const auto& row : rows) {
        sum += row.value;
    }
    return sum;
}

TEST(cpu_thread_delta_counter, a_value_is_spread_over_the_threads_stretches_on_its_core)
{
    cpu_counter_fixture_t counter(thread_delta_counter);
    counter.switch_to(100, 0, a);
    counter.switch_to(150, 0, b);
    counter.switch_to(200, 0, a);
    counter.switch_to(260, 0, b);
    counter.switch_to(300, 0, a);
    counter.value(320, 0, a, 120);
    // Nothing new since: the rest goes to the instant.
    counter.value(320, 0, a, 7);
    // Another core counts on its own.
    counter.switch_to(310, 1, c);
    counter.value(330, 1, c, 9);
    const std::vector<counter_row_t> expected = {
        {100, 0, 0, a, 50, 46}, {200, 0, 0, a, 60, 55}, {300, 0, 0, a, 20, 19},
        {310, 0, 1, c, 20, 9},  {320, 1, 0, a, 0, 7},
    };
    EXPECT_EQ(counter.rows(), expected);
}

TEST(cpu_thread_delta_counter, a_threads_first_value_without_running_time_is_dropped)
{
    cpu_counter_fixture_t counter(thread_delta_counter);
    counter.value(50, 2, c, 10); // nothing says when it was counted
    counter.value(80, 2, c, 11); // counted since the first value
    counter.value(90, 2, c, 0);  // nothing written, but the count restarts
    counter.value(120, 2, c, 12);
    counter.value(-5, 2, c, 13); // negative times write nothing
    const std::vector<counter_row_t> expected = {{50, 1, 2, c, 30, 11}, {90, 3, 2, c, 30, 12}};
    EXPECT_EQ(counter.rows(), expected);
}

// The remainder that truncation leaves must not be lost on a thread's first
// value either: the records of every value sum to it.
TEST(cpu_thread_delta_counter, the_first_values_remainder_is_kept_when_stretches_were_shared)
{
    cpu_counter_fixture_t counter(thread_delta_counter);
    counter.switch_to(100, 0, a);
    counter.switch_to(150, 0, b);
    counter.switch_to(160, 0, a);
    counter.switch_to(170, 0, b);
    counter.switch_to(200, 0, a);
    counter.value(200, 0, a, 10);
    const std::vector<counter_row_t> expected = {{100, 0, 0, a, 50, 8}, {160, 0, 0, a, 10, 1}, {200, 0, 0, a, 0, 1}};
    EXPECT_EQ(counter.rows(), expected);
}

// Seconds at GHz rates: stretch x value exceeds 2^63.
TEST(cpu_thread_delta_counter, long_stretches_at_high_rates_are_split_without_overflow)
{
    constexpr std::int64_t second = 1000000000;
    struct case_t {
        std::vector<std::int64_t> switches; // alternately a in, b in, on core 0
        std::int64_t at;
        std::int64_t value;
        std::vector<counter_row_t> expected;
    };
    const std::vector<case_t> cases = {
        {{1 * second, 4 * second}, 4 * second, 9 * second, {{1 * second, 0, 0, a, 3 * second, 9 * second}}},
        {{1 * second, 4 * second, 5 * second},
         6500000000,
         9 * second,
         {{1 * second, 0, 0, a, 3 * second, 6 * second}, {5 * second, 0, 0, a, 1500000000, 3 * second}}},
        {{1 * second, 4 * second, 4 * second + 7},
         7 * second,
         INT64_MAX,
         {{1 * second, 0, 0, a, 3 * second, 4611686023807688264},
          {4 * second + 7, 0, 0, a, 2999999993, 4611686013047087543}}},
    };
    for (const auto& c : cases) {
        cpu_counter_fixture_t counter(thread_delta_counter);
        for (std::size_t i = 0; i < c.switches.size(); ++i) {
            counter.switch_to(c.switches[i], 0, i % 2 == 0 ? a : b);
        }
        counter.value(c.at, 0, a, c.value);
        const auto rows = counter.rows();
        EXPECT_EQ(rows, c.expected);
        EXPECT_EQ(sum_of(rows), c.value);
    }
}

// A thread that exits while running is announced when it is switched out;
// its run records stay for values at that instant and go once time moves on.
TEST(cpu_thread_delta_counter, an_exited_thread_keeps_its_stretches_until_time_moves_on)
{
    cpu_counter_fixture_t counter(thread_delta_counter);
    counter.switch_to(100, 0, a);
    counter.exit(150, a);
    counter.switch_to(200, 0, b);
    counter.value(200, 0, a, 30);
    counter.value(250, 0, b, 5);
    counter.value(260, 0, a, 40); // a fresh record: dropped
    const std::vector<counter_row_t> expected = {{100, 0, 0, a, 100, 30}, {200, 1, 0, b, 50, 5}};
    EXPECT_EQ(counter.rows(), expected);
    EXPECT_EQ(assertion_text_of([&] {
                  cpu_counter_fixture_t other(thread_delta_counter);
                  other.value(1, 0, a, 1);
                  other.exit(2, no_thread);
              }),
              "utid != unique_thread_id_t::system_wide");
}

// Exits reach a core when it is next used, in order with its changes, as if
// each had been told at once: c's exit at 130 keeps its record for a value at
// that instant, e's at 140 moves time past it, so a value of c at 150 finds a
// fresh record and is dropped.
TEST(cpu_thread_delta_counter, exits_reach_a_core_before_it_is_next_used)
{
    constexpr auto d = utid(104);
    constexpr auto e = utid(105);
    cpu_counter_fixture_t counter(thread_delta_counter);
    counter.switch_to(100, 1, c);
    counter.switch_to(120, 1, d);
    counter.exit(130, c);
    counter.value(130, 1, c, 7);
    counter.exit(140, e);
    counter.value(150, 1, c, 9);
    const std::vector<counter_row_t> expected = {{100, 0, 1, c, 20, 7}};
    EXPECT_EQ(counter.rows(), expected);
}

// An exit drops its thread's record on a core once the core's time moves
// past it, however the exit reaches the core: after other exits that move
// time back and forth, before the record is made, or while the consumer is
// brought up to date with the core. A value of a thread with no record (a
// fresh one) and no time behind it is dropped.
TEST(cpu_thread_delta_counter, an_exit_drops_its_threads_record_once_the_cores_time_passes_it)
{
    constexpr auto e = utid(105);
    struct step_t {
        enum { switch_to, exit, value } what;
        std::int64_t t;
        unique_thread_id_t thread;
        std::int64_t v = 0;
    };
    struct case_t {
        const char* name;
        std::vector<step_t> steps;
        std::vector<counter_row_t> expected;
    };
    const std::vector<case_t> cases = {
        // c's exit at 200 keeps its record for values at 200; e's at 150 then
        // takes time back, so that c's value at 160 moves it past both.
        {"each exit moves the core's time to its own",
         {{step_t::switch_to, 100, c},
          {step_t::switch_to, 120, b},
          {step_t::exit, 200, c},
          {step_t::exit, 150, e},
          {step_t::value, 160, c, 7},
          {step_t::value, 170, b, 5}},
         {{120, 1, 0, b, 50, 5}}},
        // c's first value here comes at its exit, after the core heard of it.
        {"a record made at its thread's exit",
         {{step_t::switch_to, 100, a},
          {step_t::value, 150, a, 1},
          {step_t::exit, 200, c},
          {step_t::value, 200, c, 9},
          {step_t::value, 300, c, 8},
          {step_t::value, 300, a, 4}},
         {{100, 0, 0, a, 50, 1}, {150, 3, 0, a, 150, 4}}},
        // The consumer's first value on the core comes after all of it: a's
        // exit falls between the switches, and b's stretch stays.
        {"a consumer brought up to date with the core",
         {{step_t::switch_to, 100, a},
          {step_t::switch_to, 150, b},
          {step_t::exit, 160, a},
          {step_t::switch_to, 170, c},
          {step_t::value, 200, a, 10},
          {step_t::value, 200, b, 20}},
         {{150, 1, 0, b, 20, 20}}},
    };
    for (const case_t& test_case : cases) {
        cpu_counter_fixture_t counter(thread_delta_counter);
        for (const step_t& step : test_case.steps) {
            switch (step.what) {
            case step_t::switch_to:
                counter.switch_to(step.t, 0, step.thread);
                break;
            case step_t::exit:
                counter.exit(step.t, step.thread);
                break;
            case step_t::value:
                counter.value(step.t, 0, step.thread, step.v);
                break;
            }
        }
        EXPECT_EQ(counter.rows(), test_case.expected) << test_case.name;
    }
}

TEST(cpu_thread_delta_counter, idle_mode_decides_whether_the_idle_thread_ends_a_stretch_or_runs)
{
    struct case_t {
        bool idle_mode;
        std::vector<counter_row_t> expected;
    };
    const std::vector<case_t> cases = {
        // The idle thread ends a's stretch and a resumes after it.
        {true, {{100, 0, 0, a, 50, 50}, {200, 0, 0, a, 50, 50}, {250, 1, 0, b, 50, 9}}},
        // The idle thread is the core's thread, with stretches of its own.
        {false,
         {{100, 0, 0, a, 50, 50},
          {150, 2, 0, unique_thread_id_t::idle, 50, 6},
          {200, 0, 0, a, 50, 50},
          {250, 1, 0, b, 50, 9}}},
    };
    for (const auto& c : cases) {
        cpu_counter_fixture_t counter(thread_delta_counter, c.idle_mode);
        counter.switch_to(100, 0, a);
        counter.switch_to(150, 0, unique_thread_id_t::idle);
        counter.switch_to(200, 0, a);
        counter.switch_to(250, 0, b);
        counter.value(300, 0, a, 100);
        counter.value(300, 0, b, 9);
        counter.value(300, 0, unique_thread_id_t::idle, 6);
        EXPECT_EQ(counter.rows(), c.expected) << "idle mode " << c.idle_mode;
    }
}

// a is seen switched in on core 1 while core 0 still runs it: its stretch on
// core 0 ends there, and core 0 runs "no thread" from then on.
TEST(cpu_thread_delta_counter, a_migrated_thread_ends_its_stretch_on_the_old_core)
{
    cpu_counter_fixture_t counter(thread_delta_counter);
    counter.switch_to(100, 0, a);
    counter.switch_to(180, 1, a);
    counter.value(250, 0, a, 70);
    counter.value(250, 0, std::nullopt, 7);
    counter.value(250, 1, a, 5);
    const std::vector<counter_row_t> expected = {
        {100, 0, 0, a, 80, 70}, {180, 0, 1, a, 70, 5}, {180, 1, 0, no_thread, 70, 7}};
    EXPECT_EQ(counter.rows(), expected);
}

// A consumer created in the middle of a capture starts each core's thread at
// that core's last switch; an idle core's thread has stopped there.
TEST(cpu_thread_delta_counter, a_late_consumer_starts_from_the_monitors_view)
{
    cpu_counter_fixture_t counter(thread_delta_counter, false, false);
    counter.switch_to(100, 0, a);
    counter.switch_to(120, 1, b);
    counter.idle(130, 1, false);
    counter.value(200, 0, a, 10);
    counter.value(200, 1, b, 20);
    counter.value(260, 1, b, 30);
    const std::vector<counter_row_t> expected = {{100, 0, 0, a, 100, 10}, {200, 1, 1, b, 60, 30}};
    EXPECT_EQ(counter.rows(), expected);
}

TEST(cpu_attributable_delta_counter, a_value_is_shared_among_the_threads_since_the_cores_previous_value)
{
    cpu_counter_fixture_t counter(event_coded_delta_counter);
    counter.switch_to(1000, 0, a);
    counter.value(1000, 0, std::nullopt, 55); // the core's first value: dropped
    counter.switch_to(1400, 0, b);
    counter.value(1600, 0, a, 900); // the value's own thread is not used
    counter.value(2200, 0, std::nullopt, 60);
    counter.value(2200, 0, std::nullopt, 8); // no time to share: whole, at the instant
    const std::vector<counter_row_t> expected = {
        {1000, 0, 0, a, 400, 600}, {1400, 1, 0, b, 200, 300}, {1600, 2, 0, b, 600, 60}, {2200, 3, 0, b, 0, 8}};
    EXPECT_EQ(counter.rows(), expected);
}

TEST(cpu_attributable_delta_counter, idle_stretches_count_only_for_event_coded_counters)
{
    struct case_t {
        const capture_counter_attributes_t* definition;
        std::vector<counter_row_t> expected;
    };
    const std::vector<case_t> cases = {
        {&event_coded_delta_counter, {{1000, 0, 0, a, 200, 200}, {1500, 1, 0, a, 100, 100}}},
        {&uncoded_delta_counter, {{1000, 0, 0, a, 600, 300}}},
    };
    for (const auto& c : cases) {
        cpu_counter_fixture_t counter(*c.definition, true);
        counter.switch_to(1000, 0, a);
        counter.value(1000, 0, std::nullopt, 1);
        counter.switch_to(1200, 0, unique_thread_id_t::idle);
        counter.switch_to(1500, 0, a);
        counter.value(1600, 0, std::nullopt, 300);
        EXPECT_EQ(counter.rows(), c.expected);
    }
}

TEST(cpu_attributable_delta_counter, a_zero_value_moves_the_start_of_the_next_share)
{
    cpu_counter_fixture_t counter(event_coded_delta_counter);
    counter.switch_to(1000, 0, a);
    counter.value(1000, 0, std::nullopt, 1);
    counter.switch_to(1200, 0, b);
    counter.value(1300, 0, std::nullopt, 0);
    counter.value(1500, 0, std::nullopt, 50);
    counter.value(-3, 0, std::nullopt, 50); // negative times write nothing
    const std::vector<counter_row_t> expected = {{1300, 0, 0, b, 200, 50}};
    EXPECT_EQ(counter.rows(), expected);
}

TEST(cpu_attributable_incident_counter, a_value_at_the_switch_belongs_to_the_thread_switched_out)
{
    cpu_counter_fixture_t counter(incident_counter);
    counter.switch_to(100, 0, a);
    counter.switch_to(500, 0, b);
    counter.value(500, 0, std::nullopt, 3);
    counter.value(501, 0, c, 4);            // the value's own thread is not used
    counter.value(502, 1, std::nullopt, 6); // a core never switched: no thread
    const std::vector<counter_row_t> expected = {
        {500, 0, 0, a, 0, 3}, {501, 1, 0, b, 0, 4}, {502, 0, 1, no_thread, 0, 6}};
    EXPECT_EQ(counter.rows(), expected);
}

TEST(cpu_attributable_incident_counter, zero_marks_of_an_exited_thread_go_once_time_passes_its_switch)
{
    cpu_counter_fixture_t counter(incident_counter);
    counter.switch_to(100, 0, b);
    for (const auto value : {0, 0, 0, 5, 0}) {
        counter.value(600, 0, std::nullopt, value);
    }
    counter.exit(700, b);                   // while running
    counter.value(710, 0, std::nullopt, 0); // still marked
    counter.switch_to(800, 0, c);
    counter.value(800, 0, std::nullopt, 0); // charged to b: still marked
    counter.value(801, 0, std::nullopt, 0); // c's first zero; b's mark goes
    counter.switch_to(900, 0, b);
    counter.value(901, 0, std::nullopt, 0); // b's mark is gone
    const std::vector<counter_row_t> expected = {
        {600, 0, 0, b, 0, 0}, {600, 1, 0, b, 0, 5}, {600, 2, 0, b, 0, 0}, {801, 3, 0, c, 0, 0}, {901, 4, 0, b, 0, 0}};
    EXPECT_EQ(counter.rows(), expected);
}

// b exits at the switch that took it off core 0, so a value at that instant
// is still its own and its zero mark stays; any later exit, of whichever
// thread, passes the switch and drops the mark, so that a late zero value at
// the switch is written again, even when b exits at the switch once more
// after it.
TEST(cpu_attributable_incident_counter, any_exit_past_the_switch_drops_the_switched_out_threads_mark)
{
    constexpr auto d = utid(104);
    struct case_t {
        const char* name;
        std::vector<std::pair<std::int64_t, unique_thread_id_t>> exits_after_b;
        bool written_again;
    };
    const std::vector<case_t> cases = {
        {"no later exit", {}, false},
        {"a later exit", {{850, d}}, true},
        {"a later exit, then b's again at the switch", {{850, d}, {800, b}}, true},
    };
    for (const case_t& test_case : cases) {
        cpu_counter_fixture_t counter(incident_counter);
        counter.switch_to(100, 0, b);
        counter.value(600, 0, std::nullopt, 0);
        counter.switch_to(800, 0, c);
        counter.exit(800, b);
        counter.value(800, 0, std::nullopt, 0); // charged to b: still marked
        for (const auto& [t, thread] : test_case.exits_after_b) {
            counter.exit(t, thread);
        }
        counter.value(800, 0, std::nullopt, 0);
        std::vector<counter_row_t> expected = {{600, 0, 0, b, 0, 0}};
        if (test_case.written_again) {
            expected.push_back({800, 1, 0, b, 0, 0});
        }
        EXPECT_EQ(counter.rows(), expected) << test_case.name;
    }
}

// a is switched in on core 1 while core 0 still names it. Only the cpu
// thread delta monitor takes that as a migration; for the attributable
// consumers core 0 runs a until its next switch.
TEST(cpu_counter_consumers, only_the_thread_delta_monitor_follows_a_migration)
{
    const auto thread_key = static_cast<counter_key_t>(1);
    const auto delta_key = static_cast<counter_key_t>(2);
    const auto incident_key = static_cast<counter_key_t>(3);
    counter_definitions_t definitions;
    for (const auto& [k, definition] :
         {std::pair{thread_key, thread_delta_counter}, std::pair{delta_key, event_coded_delta_counter},
          std::pair{incident_key, incident_counter}}) {
        auto keyed = definition;
        keyed.key = k;
        definitions.emplace(k, keyed);
    }
    memory_capture_db_t db;
    {
        db_counter_event_streams_t<memory_capture_db_t::root_t> streams(db.root(), vm, false, counter_split_budget_t::unlimited());
        for (const auto& [k, definition] : definitions) {
            streams.get_or_create(k, definitions);
        }
        streams.on_context_switch(100, 0, a, 0);
        streams.get_or_create(delta_key, definitions)->on_counter_value(100, 0, std::nullopt, 1);
        streams.on_context_switch(200, 1, a, 0);
        for (const auto& [k, definition] : definitions) {
            streams.get_or_create(k, definitions)->on_counter_value(300, 0, std::nullopt, 30);
        }
    }
    db.close();
    EXPECT_EQ(db.counter_rows(thread_key, vm), (std::vector<counter_row_t>{{200, 0, 0, no_thread, 100, 30}}))
        << "core 0 runs no thread since a left";
    EXPECT_EQ(db.counter_rows(delta_key, vm), (std::vector<counter_row_t>{{100, 0, 0, a, 200, 30}}));
    EXPECT_EQ(db.counter_rows(incident_key, vm), (std::vector<counter_row_t>{{300, 0, 0, a, 0, 30}}));
}

TEST(cpu_counter_consumers, refused_inputs_raise_their_assertions)
{
    struct case_t {
        const char* name;
        const capture_counter_attributes_t* definition;
        bool exit_instead;
        unique_thread_id_t thread;
        std::string failure;
    };
    const std::vector<case_t> cases = {
        {"thread delta value without core", &thread_delta_counter, false, a, "!!device_no"},
        {"attributable delta value without core", &event_coded_delta_counter, false, a, "!!device_no"},
        {"incident value without core", &incident_counter, false, a, "!!device_no"},
        {"exit of the idle thread", &incident_counter, true, unique_thread_id_t::idle,
         "utid != unique_thread_id_t::idle"},
        {"exit of no thread", &event_coded_delta_counter, true, no_thread, "utid != unique_thread_id_t::system_wide"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpu_counter_fixture_t counter(*c.definition);
        EXPECT_EQ(assertion_text_of([&] {
                      if (c.exit_instead) {
                          counter.exit(5, c.thread);
                      } else {
                          counter.consumer().on_counter_value(5, std::nullopt, c.thread, 1);
                      }
                  }),
                  c.failure);
    }
}

} // namespace
} // namespace vantor::analysis::db::write

namespace vantor::analysis::db::write {
namespace {

// Counts what the monitor tells it; a value on a core brings it up to date
// with that core first, as the counter consumers do.
class counting_consumer_t final : public scheduler_monitor_link_t {
public:
    void on_context_switch(std::int64_t timestamp, device_no_t core, unique_thread_id_t previous,
                           unique_thread_id_t next)
    {
        ++calls;
        switches.push_back({timestamp, core, previous, next});
    }
    void on_idle(std::int64_t, device_no_t, unique_thread_id_t, bool) { ++calls; }
    void on_thread_exit(std::int64_t, unique_thread_id_t) { ++calls; }
    void skip_logged_exits(device_no_t) { ++calls; }
    void value_on(device_no_t core) { bring_up_to_date(core); }
    device_no_t largest_core() const { return largest_core_told(true); }
    bool takes_idle_changes() const noexcept { return true; }
    bool uses_changes() const noexcept { return true; }

    struct switch_t {
        std::int64_t timestamp;
        device_no_t core;
        unique_thread_id_t previous;
        unique_thread_id_t next;
        friend bool operator==(const switch_t&, const switch_t&) = default;
    };
    std::size_t calls = 0;
    std::vector<switch_t> switches;
};

using counting_monitor_t = counter_scheduler_monitor_t<counting_consumer_t, cpu_thread_delta_monitor_rules_t>;

// A series per core, as a bare-metal capture of many cores each with a
// custom series of its own: the monitor tells each consumer of the cores it
// has values on, not of every core, so the calls grow with the cores rather
// than with cores times series.
TEST(cpu_counter_consumers, each_consumer_is_told_of_the_cores_it_has_values_on)
{
    for (const std::size_t cores : {100u, 800u}) {
        counting_monitor_t monitor;
        std::vector<counting_consumer_t> consumers(cores);
        std::size_t calls = 0;
        for (std::size_t i = 0; i < cores; ++i) {
            const auto core = static_cast<device_no_t>(i);
            monitor.on_context_switch(static_cast<std::int64_t>(10 + i), core, utid(1000 + i), 0);
            monitor.replay_threads(&consumers[i]);
            consumers[i].value_on(core);
            // Later switches on the core reach its consumer as they come.
            monitor.on_context_switch(static_cast<std::int64_t>(20 + i), core, utid(5000 + i), 0);
        }
        for (const counting_consumer_t& consumer : consumers) {
            calls += consumer.calls;
        }
        EXPECT_EQ(calls, 2 * cores) << cores << " cores";
        // Up to date as one that took every change: the core's thread from its
        // last switch before the registration, then the switch after it.
        const std::size_t last = cores - 1;
        const std::vector<counting_consumer_t::switch_t> expected = {
            {static_cast<std::int64_t>(10 + last), static_cast<device_no_t>(last), unique_thread_id_t::system_wide,
             utid(1000 + last)},
            {static_cast<std::int64_t>(20 + last), static_cast<device_no_t>(last), utid(1000 + last),
             utid(5000 + last)}};
        EXPECT_EQ(consumers[last].switches, expected);
        // Its counter's records may still name every core known when it came.
        EXPECT_EQ(consumers[last].largest_core(), static_cast<device_no_t>(last));
        EXPECT_EQ(consumers[0].largest_core(), static_cast<device_no_t>(cores - 1));
    }
}


// A consumer with no value on a core is told of none of its changes, however
// many come: it is brought up to date when its first value there comes.
TEST(cpu_counter_consumers, a_consumer_without_values_on_a_core_is_told_none_of_its_changes)
{
    for (const std::size_t switches : {2000u, 20000u}) {
        counting_monitor_t monitor;
        counting_consumer_t consumer;
        monitor.replay_threads(&consumer);
        for (std::size_t i = 0; i < switches; ++i) {
            monitor.on_context_switch(static_cast<std::int64_t>(i), 0, utid(1 + i % 2), 0);
        }
        EXPECT_EQ(consumer.calls, 0u) << switches << " switches";
        // Either way it is up to date when its first value comes.
        consumer.value_on(0);
        EXPECT_EQ(consumer.calls, switches) << switches << " switches";
        EXPECT_EQ(consumer.switches.back().next, utid(1 + (switches - 1) % 2));
    }
}

} // namespace
} // namespace vantor::analysis::db::write


namespace vantor::analysis::db::write::split_budget_test {
namespace {

using test::counter_row_t;
using test::recording_root_t;
using test::utid;

constexpr auto vm = static_cast<vm_uid_t>(1);
constexpr auto a = utid(101);
constexpr auto b = utid(102);

constexpr const char* budget_text = "Counter values of this capture cross more context switches than its size allows; "
                                    "from here on each value is written whole over the time since its previous value.";

capture_counter_attributes_t cpu_counter(counter_key_t key, is_process_counter_t process, bool event_code)
{
    return write::cpu_counter(counter_class_t::delta, process, event_code, key);
}

// Counted per thread: a cpu thread delta consumer. Counted per core, with an
// event code: a cpu attributable delta consumer that follows idle changes.
enum class kind_t { thread_delta, attributable_delta };

capture_counter_attributes_t counter_of(kind_t kind, counter_key_t key)
{
    return kind == kind_t::thread_delta ? cpu_counter(key, is_process_counter_t::yes, false)
                                        : cpu_counter(key, is_process_counter_t::no, true);
}

struct event_t {
    enum { switch_to, idle_enter, idle_leave, value } what;
    std::int64_t t;
    device_no_t core;
    unique_thread_id_t thread = unique_thread_id_t::system_wide;
    std::int64_t v = 0;
    counter_key_t key = static_cast<counter_key_t>(1);
};

event_t switch_to(std::int64_t t, unique_thread_id_t thread, device_no_t core = 0)
{
    return {event_t::switch_to, t, core, thread};
}
event_t value(std::int64_t t, unique_thread_id_t thread, std::int64_t v, device_no_t core = 0)
{
    return {event_t::value, t, core, thread, v};
}

// One run of a capture: the counter streams over a recording root with a
// budget of so many entries (none: unlimited), fed a script.
class run_t {
public:
    explicit run_t(std::optional<std::uint64_t> entries)
        : streams_(root_, vm, false,
                   entries ? counter_split_budget_t::of_entries(
                                 *entries, [this](warning_t warning) { warnings.push_back(std::move(warning)); })
                           : counter_split_budget_t::unlimited())
    {}

    void add(kind_t kind, counter_key_t key)
    {
        definitions_.emplace(key, counter_of(kind, key));
        streams_.get_or_create(key, definitions_);
    }

    void play(const event_t& e)
    {
        switch (e.what) {
        case event_t::switch_to:
            streams_.on_context_switch(e.t, e.core, e.thread, 0);
            break;
        case event_t::idle_enter:
        case event_t::idle_leave:
            streams_.on_idle(e.t, e.core, e.what == event_t::idle_leave);
            break;
        case event_t::value:
            streams_.get_or_create(e.key, definitions_)->on_counter_value(e.t, e.core, e.thread, e.v);
            break;
        }
    }

    const std::vector<counter_row_t>& rows(counter_key_t key) { return root_.counter_stream(key)->rows; }

    std::size_t all_rows()
    {
        std::size_t count = 0;
        for (const auto& [key, definition] : definitions_) {
            count += rows(key).size();
        }
        return count;
    }

    const counter_split_budget_t& budget() const { return streams_.split_budget(); }

    std::vector<warning_t> warnings;

private:
    recording_root_t root_;
    counter_definitions_t definitions_;
    db_counter_event_streams_t<recording_root_t> streams_;
};

struct budget_case_t {
    const char* name;
    kind_t kind;
    std::vector<event_t> script;
    std::optional<std::uint64_t> entries;
    std::vector<counter_row_t> expected;
};

// Until the budget runs out the records are those of the kept stretches;
// from the first stretch it refuses on, each value is one record over the
// time since its series' previous value (a per-thread value on its thread, a
// per-core value on the core's current thread), adding up to the value, and
// the run is warned once.
TEST(counter_split_budget, values_are_written_whole_once_the_budget_runs_out)
{
    const auto idle_enter = [](std::int64_t t) { return event_t{event_t::idle_enter, t, 0}; };
    const auto idle_leave = [](std::int64_t t) { return event_t{event_t::idle_leave, t, 0}; };
    // Each switch keeps the end of one stretch and the start of the next:
    // the budget of 4 lasts up to the switch at 200.
    const std::vector<event_t> per_thread = {switch_to(100, a), switch_to(150, b), value(170, a, 10),
                                             switch_to(200, a), switch_to(260, b), value(320, a, 120),
                                             value(330, b, 30)};
    // A value after a switch, one after the core went idle and came back.
    const std::vector<event_t> per_core = {switch_to(900, a),  value(1000, a, 1), switch_to(1400, b),
                                           value(1600, b, 900), idle_enter(1700), idle_leave(1800),
                                           switch_to(1900, a),  value(2000, a, 400)};
    const std::vector<budget_case_t> cases = {
        {"per thread, unlimited",
         kind_t::thread_delta,
         per_thread,
         std::nullopt,
         {{100, 0, 0, a, 50, 10}, {170, 1, 0, a, 90, 120}, {150, 2, 0, b, 50, 12}, {260, 2, 0, b, 70, 18}}},
        {"per thread, out part-way",
         kind_t::thread_delta,
         per_thread,
         4,
         {{100, 0, 0, a, 50, 10}, {170, 1, 0, a, 150, 120}, {150, 2, 0, b, 180, 30}}},
        // Nothing kept: a value of a thread with no time goes to its instant.
        {"per thread, none",
         kind_t::thread_delta,
         per_thread,
         0,
         {{170, 0, 0, a, 0, 10}, {170, 1, 0, a, 150, 120}, {330, 2, 0, b, 0, 30}}},
        {"per core, unlimited",
         kind_t::attributable_delta,
         per_core,
         std::nullopt,
         {{900, 0, 0, a, 100, 1},
          {1000, 1, 0, a, 400, 600},
          {1400, 2, 0, b, 200, 300},
          {1600, 3, 0, b, 100, 133},
          {1800, 4, 0, b, 100, 133},
          {1900, 5, 0, a, 100, 134}}},
        {"per core, out part-way",
         kind_t::attributable_delta,
         per_core,
         3,
         {{900, 0, 0, a, 100, 1}, {1000, 1, 0, a, 400, 600}, {1400, 2, 0, b, 200, 300}, {1600, 3, 0, a, 400, 400}}},
        // The core's first switch still says where its time starts.
        {"per core, none",
         kind_t::attributable_delta,
         per_core,
         0,
         {{900, 0, 0, a, 100, 1}, {1000, 1, 0, b, 600, 900}, {1600, 2, 0, a, 400, 400}}},
    };
    for (const budget_case_t& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        run_t run(test_case.entries);
        run.add(test_case.kind, static_cast<counter_key_t>(1));
        for (const event_t& e : test_case.script) {
            run.play(e);
        }
        EXPECT_EQ(run.rows(static_cast<counter_key_t>(1)), test_case.expected);
        const bool ran_out = test_case.entries.has_value();
        EXPECT_EQ(run.budget().exhausted(), ran_out);
        ASSERT_EQ(run.warnings.size(), ran_out ? 1u : 0u);
        if (ran_out) {
            EXPECT_EQ(run.warnings.front().text, budget_text);
        }
    }
}

// The budget a capture's size makes, and its one warning however many
// stretches it refuses.
TEST(counter_split_budget, a_captures_budget_is_its_size_times_the_factor_and_warns_once)
{
    std::size_t warned = 0;
    counter_split_budget_t budget(3, [&warned](const warning_t& warning) {
        ++warned;
        EXPECT_EQ(warning.text, budget_text);
    });
    EXPECT_EQ(budget.left(), 3 * counter_split_budget_t::entries_per_capture_byte);
    while (budget.take()) {
    }
    EXPECT_FALSE(budget.take());
    EXPECT_TRUE(budget.exhausted());
    EXPECT_EQ(warned, 1u);
    // A size past what the factor can multiply gives a budget that lasts.
    EXPECT_EQ(counter_split_budget_t(counter_split_budget_t::unlimited_bytes, {}).left(),
              counter_split_budget_t::unlimited_bytes);
}

// The two forms of one product, each at two sizes. Around many switches
// series sampled there keep a stretch each per switch; series that never
// have a value on the switching core take none of its changes. What the
// consumers keep (the budget's entries taken) and write (records) grows
// with the input, not with series times switches.
TEST(counter_split_budget, work_grows_with_the_input_not_with_series_times_switches)
{
    for (const kind_t kind : {kind_t::thread_delta, kind_t::attributable_delta}) {
        for (const bool other_core : {false, true}) {
            for (const std::size_t size : {1u, 4u}) {
                const std::size_t series = 60 * size;
                // Past the log the monitors once kept for a core.
                const std::size_t switches = 5000 * size;
                const std::size_t inputs = 2 * series + 2 * switches;
                // Twenty entries per input record: more than a run needs.
                const std::uint64_t entries = 20 * inputs;
                SCOPED_TRACE(std::string(kind == kind_t::thread_delta ? "per thread" : "per core") +
                             (other_core ? ", values on another core" : ", values around the switches") +
                             ", size " + std::to_string(size));
                run_t run(entries);
                const device_no_t value_core = other_core ? 1 : 0;
                for (std::size_t i = 0; i < series; ++i) {
                    const auto key = static_cast<counter_key_t>(i + 1);
                    run.add(kind, key);
                    event_t e = value(10, a, 1, value_core);
                    e.key = key;
                    run.play(e);
                }
                for (std::size_t i = 0; i < switches; ++i) {
                    const auto t = static_cast<std::int64_t>(20 + 2 * i);
                    run.play(switch_to(t, i % 2 == 0 ? a : b));
                    run.play(event_t{i % 2 == 0 ? event_t::idle_enter : event_t::idle_leave, t + 1, 0});
                }
                for (std::size_t i = 0; i < series; ++i) {
                    event_t e = value(static_cast<std::int64_t>(30 + 2 * switches), a, 1000000000, value_core);
                    e.key = static_cast<counter_key_t>(i + 1);
                    run.play(e);
                }
                const std::uint64_t taken = entries - run.budget().left();
                // The values' own records, and one per entry kept at most.
                EXPECT_LE(run.all_rows(), 4 * series + taken);
                EXPECT_LE(run.all_rows(), 4 * series + entries);
                if (other_core) {
                    EXPECT_EQ(taken, 0u);
                    EXPECT_FALSE(run.budget().exhausted());
                } else {
                    EXPECT_TRUE(run.budget().exhausted());
                    EXPECT_EQ(run.warnings.size(), 1u);
                }
            }
        }
    }
}

// Many series with values on every core, then many threads that run and are
// sampled on a core of their own, by one series, and exit, then a switch on
// every core, and every series' first value on a core that switched once
// before the exits and once after (the series are brought up to date with
// it). Each exit is handed to the core states that hold its thread (the
// sampling series' on that core) and no other: the work grows with the
// exits, not with series times cores times exits.
TEST(cpu_counter_consumers, exits_cost_the_core_states_that_hold_their_thread)
{
    struct kind_case_t {
        const char* name;
        capture_counter_attributes_t (*counter)(counter_key_t);
    };
    const std::vector<kind_case_t> kinds = {
        {"cpu thread delta", [](counter_key_t key) { return counter_of(kind_t::thread_delta, key); }},
        {"cpu attributable delta", [](counter_key_t key) { return counter_of(kind_t::attributable_delta, key); }},
        {"cpu attributable incident",
         [](counter_key_t key) { return write::cpu_counter(counter_class_t::incident, is_process_counter_t::no, true, key); }},
    };
    constexpr device_no_t cores = 8;
    for (const kind_case_t& kind : kinds) {
        for (const std::size_t size : {1u, 4u}) {
            const std::size_t series = 50 * size;
            const std::size_t exits = 50 * size;
            SCOPED_TRACE(std::string(kind.name) + ", size " + std::to_string(size));
            recording_root_t root;
            db_counter_event_streams_t<recording_root_t> streams(root, vm, false, counter_split_budget_t::unlimited());
            counter_definitions_t definitions;
            for (std::size_t i = 0; i <= series; ++i) {
                const auto key = static_cast<counter_key_t>(i + 1);
                definitions.emplace(key, kind.counter(key));
            }
            const auto value = [&](std::size_t series_index, std::int64_t t, device_no_t core, unique_thread_id_t thread) {
                streams.get_or_create(static_cast<counter_key_t>(series_index + 1), definitions)
                    ->on_counter_value(t, core, thread, 0);
            };
            std::int64_t t = 10;
            for (device_no_t core = 0; core < cores; ++core) {
                streams.on_context_switch(++t, core, a, 0);
                for (std::size_t i = 0; i < series; ++i) {
                    value(i, ++t, core, a);
                }
            }
            constexpr device_no_t sampled = cores;
            constexpr device_no_t late = cores + 1;
            streams.on_context_switch(++t, late, a, 0);
            for (std::size_t i = 0; i < exits; ++i) {
                const auto thread = utid(1000 + i);
                streams.on_context_switch(++t, sampled, thread, 0);
                value(series, ++t, sampled, thread);
                streams.on_context_switch(++t, sampled, b, 0);
                streams.on_thread_exit(++t, thread);
            }
            for (device_no_t core = 0; core < cores; ++core) {
                streams.on_context_switch(++t, core, b, 0);
            }
            streams.on_context_switch(++t, late, b, 0);
            for (std::size_t i = 0; i < series; ++i) {
                value(i, ++t, late, b);
            }
            const std::uint64_t handed = streams.thread_delta_monitor().thread_exit_log().handed() +
                                         streams.attributable_monitor().thread_exit_log().handed();
            EXPECT_LE(handed, 2 * exits);
        }
    }
}

// Consumers with values on a core hear of thread exits only when they next
// use a core: exits of threads none of them keeps cost the monitor one log
// entry each, not one call per consumer.
TEST(cpu_counter_consumers, thread_exits_cost_no_call_per_consumer)
{
    for (const std::size_t count : {100u, 400u}) {
        counting_monitor_t monitor;
        std::vector<counting_consumer_t> consumers(count);
        monitor.on_context_switch(10, 0, utid(1), 0);
        for (counting_consumer_t& consumer : consumers) {
            monitor.replay_threads(&consumer);
            consumer.value_on(0);
        }
        for (std::size_t i = 0; i < count; ++i) {
            monitor.on_thread_exit(static_cast<std::int64_t>(20 + i), utid(5000 + i));
        }
        std::size_t calls = 0;
        for (const counting_consumer_t& consumer : consumers) {
            calls += consumer.calls;
        }
        // One replayed switch each, and nothing for the exits.
        EXPECT_EQ(calls, count) << count << " consumers and exits";
        EXPECT_EQ(monitor.thread_exit_log().size(), count);
    }
}

} // namespace
} // namespace vantor::analysis::db::write::split_budget_test
