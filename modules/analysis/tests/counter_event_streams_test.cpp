/*
 * Drives the container that gives each counter one event stream consumer, chosen from the
 * counter's definition, and checks which records the consumers write. Values go in through
 * get_or_create and on_counter_value; some consumers write at once, others hold a value until a
 * later timestamp, a thread exit or finish. Tests of choices and assertions use a recording root
 * that exposes what was written. Tests of stored rows use a memory database, closed after the
 * container is destroyed and before it is read. Rows carry a sequence number per stream, so the
 * expected tables pin the order of writing too.
 */
#include "analysis/db/write/counters/counter_event_streams.hpp"
#include "analysis/db/write/counters/open_root_key_stream.hpp"

#include "counter_streams_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/regex/pattern_except.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace vantor::analysis::db::write {
namespace {

using test::activity_row_t;
using test::assertion_text_of;
using test::counter_row_t;
using test::memory_capture_db_t;
using test::no_thread;
using test::recording_root_t;
using test::recording_stream_t;
using test::utid;

// Both numbers come back as plain literals in the paths looked up below: a counter's stream lies
// under directory 7 and has the key 3.
constexpr auto vm = static_cast<vm_uid_t>(3);
constexpr auto key = static_cast<counter_key_t>(7);

// Sets the properties that the choice of consumer and the device checks depend on and leaves the
// rest at their defaults. The event code matters by its presence; its value is the same
// throughout. A definition stored under another map key needs that key passed here as well.
capture_counter_attributes_t counter_definition(counter_class_t counter_class, basic_device_type_t device,
                                                is_process_counter_t process, bool event_code,
                                                std::uint32_t core_count = 0, counter_key_t counter_key = key)
{
    capture_counter_attributes_t counter;
    auto& properties = counter.common.basic_properties;
    properties.counter_class = counter_class;
    properties.device_type.basic_device_type = device;
    properties.is_process_counter = process;
    properties.core_count = core_count;
    if (event_code) {
        counter.common.event_code = static_cast<event_code_t>(0x11);
    }
    counter.key = counter_key;
    return counter;
}

// Which consumer each counter gets, with its construction arguments.
TEST(counter_consumer_choice, every_row_of_the_choice_table)
{
    using cls = counter_class_t;
    using dev = basic_device_type_t;
    using proc = is_process_counter_t;
    using basic_core_t = basic_core_thread_counter_event_stream_consumer_t<recording_stream_t>;
    using basic_thread_t = basic_thread_counter_event_stream_consumer_t<recording_stream_t>;
    using thread_delta_t = cpu_thread_delta_counter_event_stream_consumer_t<recording_stream_t>;
    using attributable_delta_t = cpu_attributable_delta_counter_event_stream_consumer_t<recording_stream_t>;
    using incident_t = cpu_attributable_incident_counter_event_stream_consumer_t<recording_stream_t>;
    using activity_t = activity_counter_event_stream_consumer_t<recording_stream_t>;

    enum class expect_t { activity, thread_delta, basic_core, attributable_delta, incident, basic_thread };
    struct case_t {
        const char* name;
        cls counter_class;
        dev device;
        proc process;
        bool event_code;
        bool per_thread_key;
        expect_t consumer;
        // basic core thread: core count, per thread, delta; basic thread:
        // per thread; attributable delta: event-coded (in per_thread).
        std::uint32_t cores = 0;
        bool per_thread = false;
        bool delta = false;
    };
    // The number before each name is the rule that the row exercises. The rules apply in that
    // order and the first match decides: a CPU delta counter with process no, no event code and a
    // per-thread key fits both rule 4 and rule 5, and the row "before the per-thread keys" expects
    // rule 4's basic core consumer. With an event code rule 4 no longer fits, and the per-thread
    // key then leads to rule 5 or 6.
    const std::vector<case_t> cases = {
        {"1 activity on any device", cls::activity, dev::gpu, proc::yes, true, true, expect_t::activity},
        {"1 activity on a cpu", cls::activity, dev::cpu, proc::no, false, false, expect_t::activity},
        {"2 cpu delta per process", cls::delta, dev::cpu, proc::yes, true, false, expect_t::thread_delta},
        {"3 cpu incident per process", cls::incident, dev::cpu, proc::yes, true, false, expect_t::basic_core, 0, true,
         false},
        {"3 cpu absolute per process", cls::absolute, dev::cpu, proc::yes, false, false, expect_t::basic_core, 0, true,
         false},
        {"4 cpu incident, process no, no code", cls::incident, dev::cpu, proc::no, false, false, expect_t::basic_core,
         0, false, false},
        {"4 cpu delta, process no, no code", cls::delta, dev::cpu, proc::no, false, false, expect_t::basic_core, 0,
         false, true},
        {"4 cpu absolute, process maybe, no code", cls::absolute, dev::cpu, proc::maybe, false, false,
         expect_t::basic_core, 0, false, false},
        {"4 before the per-thread keys", cls::delta, dev::cpu, proc::no, false, true, expect_t::basic_core, 0, false,
         true},
        {"5 cpu delta with a per-thread key", cls::delta, dev::cpu, proc::maybe, true, true, expect_t::thread_delta},
        {"6 cpu incident with a per-thread key", cls::incident, dev::cpu, proc::no, true, true, expect_t::basic_core, 0,
         true, false},
        {"7 cpu delta with code", cls::delta, dev::cpu, proc::no, true, false, expect_t::attributable_delta, 0, true},
        {"7 cpu delta, process maybe, no code", cls::delta, dev::cpu, proc::maybe, false, false,
         expect_t::attributable_delta, 0, false},
        {"8 cpu incident with code", cls::incident, dev::cpu, proc::no, true, false, expect_t::incident},
        {"8 cpu incident, process maybe, no code", cls::incident, dev::cpu, proc::maybe, false, false,
         expect_t::incident},
        {"8 cpu constant, process maybe, code", cls::constant, dev::cpu, proc::maybe, true, false, expect_t::incident},
        {"9 display", cls::delta, dev::display, proc::maybe, true, false, expect_t::basic_thread, 0, false},
        {"9 system-wide per process", cls::absolute, dev::system_wide, proc::yes, false, false, expect_t::basic_thread,
         0, true},
        {"10 gpu delta per process", cls::delta, dev::gpu, proc::yes, false, false, expect_t::basic_core, 4, true,
         true},
        {"10 video absolute", cls::absolute, dev::video, proc::no, true, false, expect_t::basic_core, 4, false, false},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recording_root_t root;
        input_set_t<counter_key_t> per_thread_keys;
        if (c.per_thread_key) {
            per_thread_keys.insert(key);
        }
        db_counter_event_streams_t<recording_root_t> streams(root, vm, false, counter_split_budget_t::unlimited(), std::move(per_thread_keys));
        // Each definition has four cores, yet the CPU rows expect a core count of 0 and the GPU
        // and video rows 4: the basic core consumer of a CPU counter does not take the count over.
        const counter_definitions_t definitions = {
            {key, counter_definition(c.counter_class, c.device, c.process, c.event_code, 4)}};
        auto* consumer = streams.get_or_create(key, definitions);
        ASSERT_NE(consumer, nullptr);
        // A second call must hand back the same object, as a consumer carries state such as
        // previous times and held values from one value to the next.
        EXPECT_EQ(streams.get_or_create(key, definitions), consumer);

        // The two basic consumers can keep state per thread, held values or zero marks, which an
        // exit has to end; the others are expected not to register.
        const auto& listeners = streams.exit_watchers().listeners();
        const bool listens = std::find(listeners.begin(), listeners.end(), consumer) != listeners.end();
        const auto root_key =
            c.consumer == expect_t::activity ? db_root_type_key_t::activity : db_root_type_key_t::counter_values;
        const auto top = root.get_or_add_directory(root_key);
        EXPECT_TRUE(root.streams.contains({root.get_or_add_directory(top, 7), 3})) << "its stream lies at root/7/vm";
        EXPECT_EQ(root.streams.size(), 1u);

        switch (c.consumer) {
        case expect_t::activity:
            EXPECT_NE(dynamic_cast<activity_t*>(consumer), nullptr);
            EXPECT_FALSE(listens);
            break;
        case expect_t::thread_delta:
            EXPECT_NE(dynamic_cast<thread_delta_t*>(consumer), nullptr);
            EXPECT_FALSE(listens);
            break;
        case expect_t::basic_core: {
            const auto* basic = dynamic_cast<basic_core_t*>(consumer);
            // Leaves the test at once, remaining rows included, because the pointer is
            // dereferenced next.
            ASSERT_NE(basic, nullptr);
            EXPECT_EQ(basic->core_count(), c.cores);
            EXPECT_EQ(basic->per_thread(), c.per_thread);
            EXPECT_EQ(basic->delta(), c.delta);
            EXPECT_TRUE(listens);
            break;
        }
        case expect_t::attributable_delta: {
            const auto* delta = dynamic_cast<attributable_delta_t*>(consumer);
            ASSERT_NE(delta, nullptr);
            EXPECT_EQ(delta->event_coded(), c.per_thread);
            EXPECT_FALSE(listens);
            break;
        }
        case expect_t::incident:
            EXPECT_NE(dynamic_cast<incident_t*>(consumer), nullptr);
            EXPECT_FALSE(listens);
            break;
        case expect_t::basic_thread: {
            const auto* basic = dynamic_cast<basic_thread_t*>(consumer);
            ASSERT_NE(basic, nullptr);
            EXPECT_EQ(basic->per_thread(), c.per_thread);
            EXPECT_EQ(basic->counter_class(), c.counter_class);
            EXPECT_TRUE(listens);
            break;
        }
        }
    }
}

TEST(counter_consumer_choice, a_counter_without_definition_gets_no_consumer_and_opens_no_stream)
{
    memory_capture_db_t db;
    {
        db_counter_event_streams_t<memory_capture_db_t::root_t> streams(db.root(), vm, false, counter_split_budget_t::unlimited());
        counter_definitions_t definitions;
        EXPECT_EQ(streams.get_or_create(key, definitions), nullptr);
        // A definition that arrives later is not looked at: the decision is made once.
        definitions.emplace(key, counter_definition(counter_class_t::delta, basic_device_type_t::gpu,
                                                    is_process_counter_t::no, false, 1));
        EXPECT_EQ(streams.get_or_create(key, definitions), nullptr);
        streams.finish(100);
    }
    db.close();
    // Directories are made when a stream is opened, so a counter without a consumer leaves not
    // even its root key directory behind.
    EXPECT_EQ(db.directory_count(), 0u);
    EXPECT_TRUE(db.reader().contents().streams.empty());
}

// An unusable definition must not leave its counter silently without values:
// every call for the key reports the failure again.
TEST(counter_consumer_choice, an_unusable_definition_is_reported_on_every_call)
{
    recording_root_t root;
    db_counter_event_streams_t<recording_root_t> streams(root, vm, false, counter_split_budget_t::unlimited());

    auto bad_regex =
        counter_definition(counter_class_t::delta, basic_device_type_t::gpu, is_process_counter_t::no, false, 1);
    // The unclosed group makes the expression invalid, and boost::regex reports that by an
    // exception while the consumer is being made. The second throw matters: a failed attempt must
    // not leave a remembered null, as a missing definition does, or later values of the counter
    // would vanish silently.
    bad_regex.common.ftrace_regex = "sched_(switch";
    const counter_definitions_t regex_definitions = {{key, bad_regex}};
    EXPECT_THROW(streams.get_or_create(key, regex_definitions), boost::regex_error);
    EXPECT_THROW(streams.get_or_create(key, regex_definitions), boost::regex_error);

    const auto other = static_cast<counter_key_t>(8);
    // The value 5 is cast in from outside the device types that the choice handles and runs into
    // its assertion. The key is a new one, so the regex failures above cannot influence the
    // result.
    const counter_definitions_t device_definitions = {
        {other, counter_definition(counter_class_t::delta, static_cast<basic_device_type_t>(5),
                                   is_process_counter_t::no, false, 1, other)}};
    EXPECT_EQ(assertion_text_of([&] { streams.get_or_create(other, device_definitions); }),
              "unexpected basic_device_type_t");
    EXPECT_EQ(assertion_text_of([&] { streams.get_or_create(other, device_definitions); }),
              "unexpected basic_device_type_t");
    EXPECT_TRUE(root.streams.empty()) << "nothing is opened for a refused definition";

    // The container stays usable, and a valid expression is accepted.
    auto good_regex = bad_regex;
    good_regex.common.ftrace_regex = R"(sched_switch: prev_pid=(\d+))";
    // Key 7 has failed twice by now and still gets its consumer, so a refusal leaves no entry
    // behind that would block a corrected definition.
    EXPECT_NE(streams.get_or_create(key, {{key, good_regex}}), nullptr);
}

TEST(counter_description, the_compiled_expression_is_shared_by_copies)
{
    auto counter =
        counter_definition(counter_class_t::delta, basic_device_type_t::cpu, is_process_counter_t::no, false);
    // Without an expression the pointer is null, so it has to be tested before matching.
    EXPECT_EQ(copy_counter_consumer_description(counter).ftrace_regex, nullptr);
    counter.common.ftrace_regex = "cpu=(\\d+)";
    const auto description = copy_counter_consumer_description(counter);
    const auto copy = description;
    ASSERT_NE(description.ftrace_regex, nullptr);
    // Equal pointers mean that copying a description does not compile the expression again; its
    // source text is copied along in the counter attributes.
    EXPECT_EQ(copy.ftrace_regex, description.ftrace_regex);
    EXPECT_EQ(copy.counter.common.ftrace_regex, "cpu=(\\d+)");
}

// Writes values through one counter's consumer into a memory database and
// reads its records back.
struct single_counter_t {
    explicit single_counter_t(capture_counter_attributes_t definition) : definitions{{key, std::move(definition)}} {}

    // The container lives only for this call. The function must call finish itself if it wants
    // held values written, since destroying the container completes the streams but drops those
    // values. It receives the container too, for thread exits and activity streams. The highest
    // device number is copied out while the consumer still exists.
    template <class function_t>
    void write(function_t&& function)
    {
        db_counter_event_streams_t<memory_capture_db_t::root_t> streams(db.root(), vm, false, counter_split_budget_t::unlimited());
        auto* consumer = streams.get_or_create(key, definitions);
        function(streams, *consumer);
        max_device_no = consumer->max_device_no();
    }

    // Call it after write, and once: it closes the database before reading. Tests of activity rows
    // close the database themselves and read it directly.
    std::vector<counter_row_t> rows()
    {
        db.close();
        return db.counter_rows(key, vm);
    }

    memory_capture_db_t db;
    counter_definitions_t definitions;
    device_no_t max_device_no = 0;
};

TEST(activity_counter, values_select_activities_capped_at_the_last)
{
    auto definition =
        counter_definition(counter_class_t::activity, basic_device_type_t::gpu, is_process_counter_t::no, false, 4);
    definition.common.basic_properties.activities.resize(3);
    single_counter_t counter(definition);
    // With three activities the indices run from 0 to 2. Value 7 is capped to 2, and -1 lands
    // there too instead of being refused or becoming 0. A missing device number becomes device 0
    // and a missing thread no_thread. A switch is written at once, so finish adds nothing: four
    // values, four rows.
    counter.write([](auto&, counter_event_stream_consumer_t& consumer) {
        consumer.on_counter_value(10, 1, utid(5), 0);
        consumer.on_counter_value(20, 3, std::nullopt, 2);
        consumer.on_counter_value(30, std::nullopt, utid(6), 7);
        consumer.on_counter_value(40, 2, std::nullopt, -1);
        consumer.finish(40);
    });
    counter.db.close();
    using sw = activity_switch_record_t;
    const std::vector<activity_row_t> expected = {
        {10, 0, sw{0, 1, utid(5), 0}},
        {20, 1, sw{2, 3, no_thread, 0}},
        {30, 2, sw{2, 0, utid(6), 0}},
        {40, 3, sw{2, 2, no_thread, 0}},
    };
    EXPECT_EQ(counter.db.activity_rows(key, vm), expected);
    EXPECT_EQ(counter.max_device_no, 3u);
}

TEST(activity_counter, device_numbers_follow_the_core_count)
{
    struct case_t {
        std::uint32_t cores;
        std::optional<device_no_t> device;
        std::uint32_t activities;
        std::uint32_t value;
        std::string failure;
        device_no_t written_device;
        std::uint32_t written_activity;
    };
    const char* const past_the_cores = "(core_count == 0) || (dev_no < device_no_t(core_count))";
    // A core count of 1 folds the given device to 0, so 3 is accepted; 4 cores admit devices 0 to
    // 3 and assert on 4; a count of 0 switches the check off, and 1000 goes through. Without
    // activities there is no last index to cap at, and value 9 becomes index 0.
    const std::vector<case_t> cases = {
        {1, 3, 2, 1, "", 0, 1}, // one core: always device 0
        {4, 4, 2, 1, past_the_cores, 0, 0},
        {4, 3, 0, 9, "", 3, 0}, // no activities: index 0
        {0, 1000, 2, 0, "", 1000, 0},
    };
    for (const auto& c : cases) {
        recording_root_t root;
        db_counter_event_streams_t<recording_root_t> streams(root, vm, false, counter_split_budget_t::unlimited());
        auto definition = counter_definition(counter_class_t::activity, basic_device_type_t::gpu,
                                             is_process_counter_t::no, false, c.cores);
        definition.common.basic_properties.activities.resize(c.activities);
        // The definitions are a temporary that is gone after this statement, so the consumer may
        // not refer back to them when the value arrives.
        auto* consumer = streams.get_or_create(key, {{key, definition}});
        EXPECT_EQ(assertion_text_of([&] { consumer->on_counter_value(5, c.device, std::nullopt, c.value); }),
                  c.failure);
        const auto& written = streams.activity_streams().at(key)->stream().activities;
        if (c.failure.empty()) {
            ASSERT_EQ(written.size(), 1u);
            EXPECT_EQ(written[0].record,
                      activity_record_t(activity_switch_record_t{c.written_activity, c.written_device, no_thread, 0}));
        } else {
            EXPECT_TRUE(written.empty());
        }
    }
}

// Owners that write activity stops themselves share the stream and its
// sequence with the counter's consumer.
TEST(activity_counter, stops_written_by_the_owner_interleave_with_switches)
{
    auto definition =
        counter_definition(counter_class_t::activity, basic_device_type_t::gpu, is_process_counter_t::no, false, 2);
    definition.common.basic_properties.activities.resize(2);
    single_counter_t counter(definition);
    counter.write([](auto& streams, counter_event_stream_consumer_t& consumer) {
        consumer.on_counter_value(10, 1, std::nullopt, 1);
        // The consumer has already made this stream, so the zeros passed here change nothing:
        // activity_index(1) still gives 1, where a stream without activities would give 0.
        // Fetching the stream from the container, instead of opening another, is what keeps one
        // sequence.
        auto& stream = streams.get_or_add_activity_stream(key, 0, 0);
        stream.write_activity_stop(20, stream.activity_index(1), 1, no_thread);
        consumer.on_counter_value(30, 0, utid(4), 0);
    });
    counter.db.close();
    // The second column is the stream's sequence: 0, 1, 2 across the switch, the stop and the next
    // switch, with no separate numbering for stops.
    const std::vector<activity_row_t> expected = {
        {10, 0, activity_switch_record_t{1, 1, no_thread, 0}},
        {20, 1, activity_stop_record_t{1, 1, no_thread}},
        {30, 2, activity_switch_record_t{0, 0, utid(4), 0}},
    };
    EXPECT_EQ(counter.db.activity_rows(key, vm), expected);
}

TEST(activity_counter, two_activity_counters_never_share_a_stream)
{
    memory_capture_db_t db;
    const auto other = static_cast<counter_key_t>(9);
    {
        db_counter_event_streams_t<memory_capture_db_t::root_t> streams(db.root(), vm, false, counter_split_budget_t::unlimited());
        auto first =
            counter_definition(counter_class_t::activity, basic_device_type_t::gpu, is_process_counter_t::no, false, 1);
        auto second = counter_definition(counter_class_t::activity, basic_device_type_t::gpu, is_process_counter_t::no,
                                         false, 1, other);
        first.common.basic_properties.activities.resize(3);
        second.common.basic_properties.activities.resize(3);
        const counter_definitions_t definitions = {{key, first}, {other, second}};
        // Both values pass through one container under one vm and differ in counter key, so
        // streams told apart by anything less than the key would mix the two records.
        streams.get_or_create(key, definitions)->on_counter_value(1, std::nullopt, std::nullopt, 1);
        streams.get_or_create(other, definitions)->on_counter_value(2, std::nullopt, std::nullopt, 2);
    }
    db.close();
    ASSERT_EQ(db.activity_rows(key, vm).size(), 1u);
    ASSERT_EQ(db.activity_rows(other, vm).size(), 1u);
    EXPECT_EQ(db.activity_rows(other, vm)[0], (activity_row_t{2, 0, activity_switch_record_t{2, 0, no_thread, 0}}));
}

// A consumer or activity stream completes its stream as the container is
// destroyed, writing its last index block into data.db then. The container
// holds them by counter key, hashed with the process's seed: unless they go
// in ascending key whatever the table's order, two processes write different
// files from one capture. Keys a hundred apart lie in runs of their own,
// which the seed places anywhere in a table; they arrive scrambled.
TEST(counter_event_streams, streams_complete_in_ascending_key_in_each_table)
{
    std::vector<counter_key_t> keys;
    for (std::uint32_t i = 0; i < 200; ++i) {
        // 37 has no factor in common with 200, so i * 37 % 200 meets each number below 200 once:
        // the keys are distinct, lie between 1 and 19901 and arrive as 1, 3701, 7401 and so on. A
        // multiplier sharing a factor with 200 would repeat keys and leave fewer streams.
        keys.push_back(static_cast<counter_key_t>((i * 37) % 200 * 100 + 1));
    }
    memory_capture_db_t db;
    {
        db_counter_event_streams_t<memory_capture_db_t::root_t> streams(db.root(), vm, false,
                                                                        counter_split_budget_t::unlimited());
        counter_definitions_t definitions;
        for (const counter_key_t k : keys) {
            definitions.emplace(k, counter_definition(counter_class_t::absolute, basic_device_type_t::system_wide,
                                                      is_process_counter_t::no, false, 0, k));
        }
        for (const counter_key_t k : keys) {
            // Each key gets an entry in all three tables: a counter consumer, a metric series and
            // an activity stream. The numbers written hardly matter; each stream just needs a
            // record, so that it has a block to write at the end.
            streams.get_or_create(k, definitions)->on_counter_value(10, std::nullopt, std::nullopt, 5);
            streams
                .get_or_create_series(db_root_type_key_t::metric_counter_values, k,
                                      [&] {
                                          return streams.make_thread_series(
                                              db_root_type_key_t::metric_counter_values,
                                              ::vantor::db::db_key_of(static_cast<std::int32_t>(k)),
                                              counter_class_t::delta);
                                      })
                ->on_counter_value(10, std::nullopt, std::nullopt, 6);
            auto& activity = streams.get_or_add_activity_stream(k, 2, 1);
            activity.write_activity_stop(20, 1, 0, no_thread);
        }
        // The system-wide absolute consumers still hold their value of time 10; without finish it
        // would be lost and their streams would stay empty.
        streams.finish(100);
    }
    db.close();

    std::vector<counter_key_t> ascending = keys;
    std::sort(ascending.begin(), ascending.end());
    for (const auto root_key :
         {db_root_type_key_t::counter_values, db_root_type_key_t::metric_counter_values, db_root_type_key_t::activity}) {
        SCOPED_TRACE(static_cast<int>(root_key));
        std::vector<std::uint64_t> block_offsets;
        for (const counter_key_t k : ascending) {
            const auto stream = db.find_stream(root_key, k, vm);
            ASSERT_TRUE(stream.has_value());
            const auto blocks = db.reader().find_stream_entries(*stream);
            ASSERT_EQ(blocks.size(), 1u);
            block_offsets.push_back(blocks[0].l1_offset.offset);
        }
        // The offsets were gathered in ascending key, so finding them sorted means that the
        // streams wrote their blocks in that order too, whatever order the keys arrived in.
        EXPECT_TRUE(std::is_sorted(block_offsets.begin(), block_offsets.end()));
    }
}

// Many consumers each keep a value or a mark of one thread, then many other
// threads exit, then that one: each consumer is told of one exit at every
// size, where telling every consumer of every exit grew with their product.
TEST(counter_event_streams, an_exit_reaches_only_the_consumers_holding_its_thread)
{
    struct case_t {
        const char* name;
        capture_counter_attributes_t definition;
    };
    // The two cases reach different consumers: a system-wide counter holds an absolute value until
    // a later event, while a GPU counter writes it at once and marks a thread whose last value was
    // zero. Both are per process, as otherwise no state would hang on a thread.
    const case_t cases[] = {
        {"held values", counter_definition(counter_class_t::absolute, basic_device_type_t::system_wide,
                                           is_process_counter_t::yes, false)},
        {"zero marks",
         counter_definition(counter_class_t::absolute, basic_device_type_t::gpu, is_process_counter_t::yes, false, 1)},
    };
    for (const auto& c : cases) {
        // Two sizes show that the work grows with the count and not with its square. At 160,
        // telling 160 consumers of 161 exits would make 25760 calls; the test allows 160.
        for (const std::uint32_t count : {40u, 160u}) {
            SCOPED_TRACE(::testing::Message() << c.name << ", " << count << " consumers and exits");
            memory_capture_db_t db;
            counter_definitions_t definitions;
            for (std::uint32_t i = 0; i < count; ++i) {
                auto definition = c.definition;
                definition.key = static_cast<counter_key_t>(100 + i);
                definitions.emplace(definition.key, definition);
            }
            {
                db_counter_event_streams_t<memory_capture_db_t::root_t> streams(db.root(), vm, false,
                                                                                counter_split_budget_t::unlimited());
                for (const auto& [counter_key, definition] : definitions) {
                    streams.get_or_create(counter_key, definitions)->on_counter_value(10, std::nullopt, utid(1), 0);
                }
                for (std::uint32_t i = 0; i < count; ++i) {
                    streams.on_thread_exit(20, utid(1000 + i));
                }
                EXPECT_EQ(streams.exit_watchers().told(), 0u);
                streams.on_thread_exit(30, utid(1));
                EXPECT_EQ(streams.exit_watchers().told(), count);
                // The exit took the marks: the next zero of the thread is written again.
                for (const auto& [counter_key, definition] : definitions) {
                    streams.get_or_create(counter_key, definitions)->on_counter_value(40, std::nullopt, utid(1), 0);
                }
                streams.finish(40);
            }
            db.close();
            // Both cases reach the same rows by different routes. The held value of time 10 is
            // written at the exit at 30, still stamped 10, and that of time 40 by finish. The GPU
            // consumer writes its zero at 10 directly, and the one at 40 because the exit removed
            // the mark; otherwise it would be dropped as a repeat.
            const std::vector<counter_row_t> expected = {{10, 0, 0, utid(1), 0, 0}, {40, 1, 0, utid(1), 0, 0}};
            for (const auto& [counter_key, definition] : definitions) {
                ASSERT_EQ(db.counter_rows(counter_key, vm), expected) << static_cast<std::int32_t>(counter_key);
            }
        }
    }
}

TEST(basic_core_thread_counter, a_gpu_delta_counter_writes_the_time_since_the_devices_previous_value)
{
    single_counter_t counter(
        counter_definition(counter_class_t::delta, basic_device_type_t::gpu, is_process_counter_t::no, false, 2));
    // A delta record starts at the device's previous time and lasts until the value's own time,
    // the first one starting at 0. Device 1 gives 0 + 100, then 100 + 150; the zero at 300 moves
    // the start, so 33 gets 300 + 40 and not 250 + 90. Thread 9 is dropped because the counter is
    // not per process.
    counter.write([](auto&, counter_event_stream_consumer_t& consumer) {
        consumer.on_counter_value(100, 1, utid(9), 11);
        consumer.on_counter_value(250, 1, utid(9), 22);
        consumer.on_counter_value(300, 1, std::nullopt, 0); // nothing written, but the time moves
        consumer.on_counter_value(340, 1, std::nullopt, 33);
        consumer.on_counter_value(50, 0, std::nullopt, 44); // each device has its own time
    });
    // The rows come back by start time, then sequence: device 0 was written last, with sequence 3,
    // but starts at 0 and so comes second.
    const std::vector<counter_row_t> expected = {
        {0, 0, 1, no_thread, 100, 11},
        {0, 3, 0, no_thread, 50, 44},
        {100, 1, 1, no_thread, 150, 22},
        {300, 2, 1, no_thread, 40, 33},
    };
    EXPECT_EQ(counter.rows(), expected);
    EXPECT_EQ(counter.max_device_no, 1u);
}

TEST(basic_core_thread_counter, repeated_zeros_of_a_thread_are_written_once)
{
    single_counter_t counter(
        counter_definition(counter_class_t::absolute, basic_device_type_t::gpu, is_process_counter_t::yes, false, 1));
    counter.write([](auto& streams, counter_event_stream_consumer_t& consumer) {
        // The five values share time 10 and none replaces another, as this consumer writes at
        // once. The first 0 is written and marked, the next two are dropped, and 3 lifts the mark,
        // so the 0 at time 20 is written again.
        for (const auto value : {5, 0, 0, 0, 3}) {
            consumer.on_counter_value(10, std::nullopt, utid(4), value);
        }
        consumer.on_counter_value(20, std::nullopt, utid(4), 0);
        consumer.on_counter_value(30, std::nullopt, utid(5), 0); // another thread has its own mark
        // Dropped, since the mark from time 20 still stands; the zero of thread 5 in between did
        // not touch it.
        consumer.on_counter_value(40, std::nullopt, utid(4), 0);
        // The exit removes the mark of thread 4, so its zero at 60 is written as though it were
        // the first.
        streams.on_thread_exit(50, utid(4));
        consumer.on_counter_value(60, std::nullopt, utid(4), 0);
    });
    const std::vector<counter_row_t> expected = {
        {10, 0, 0, utid(4), 0, 5}, {10, 1, 0, utid(4), 0, 0}, {10, 2, 0, utid(4), 0, 3},
        {20, 3, 0, utid(4), 0, 0}, {30, 4, 0, utid(5), 0, 0}, {60, 5, 0, utid(4), 0, 0},
    };
    EXPECT_EQ(counter.rows(), expected);
}

TEST(basic_core_thread_counter, device_checks_follow_the_core_count)
{
    const char* const no_device = "(core_count == 1) || !!raw_device_no";
    const char* const past_the_cores = "(core_count == 0) || (device_no < device_no_t(core_count))";
    struct case_t {
        basic_device_type_t device_type;
        std::uint32_t cores;
        std::optional<device_no_t> device;
        std::string failure;
    };
    // With a count of 0 any device number passes, even 4000000000, but one must be given; with 1
    // it may be left out. Unlike an activity counter, which folds device 3 to 0 on a single core,
    // this consumer asserts on device 1. With three cores, 2 is the last number allowed.
    const std::vector<case_t> cases = {
        {basic_device_type_t::cpu, 0, 4000000000u, ""}, // the cpu rows: any core
        {basic_device_type_t::cpu, 0, std::nullopt, no_device}, {basic_device_type_t::gpu, 1, std::nullopt, ""},
        {basic_device_type_t::gpu, 1, 1, past_the_cores},       {basic_device_type_t::gpu, 3, 2, ""},
        {basic_device_type_t::gpu, 3, 3, past_the_cores},
    };
    for (const auto& c : cases) {
        recording_root_t root;
        db_counter_event_streams_t<recording_root_t> streams(root, vm, false, counter_split_budget_t::unlimited());
        auto* consumer =
            streams.get_or_create(key, {{key, counter_definition(counter_class_t::absolute, c.device_type,
                                                                 is_process_counter_t::no, false, c.cores)}});
        EXPECT_EQ(assertion_text_of([&] { consumer->on_counter_value(1, c.device, std::nullopt, 1); }), c.failure);
        // A refused value leaves no row, so the check has to come before the write.
        EXPECT_EQ(root.counter_stream(key)->rows.size(), c.failure.empty() ? 1u : 0u);
    }
}

TEST(basic_thread_counter, absolute_values_keep_the_last_of_one_timestamp)
{
    single_counter_t counter(counter_definition(counter_class_t::absolute, basic_device_type_t::system_wide,
                                                is_process_counter_t::no, false));
    // An absolute value is held until a later timestamp or finish writes it, so at time 10 the 6
    // replaces the 4. The 6 is written when 20 arrives and the 1 by the first finish. The device
    // number 2 is ignored: the rows and max_device_no show 0.
    counter.write([](auto&, counter_event_stream_consumer_t& consumer) {
        consumer.on_counter_value(10, 2, std::nullopt, 4);
        consumer.on_counter_value(10, 2, std::nullopt, 6);
        consumer.on_counter_value(20, 2, std::nullopt, 1);
        consumer.finish(20);
        consumer.finish(30); // nothing is held any more
    });
    const std::vector<counter_row_t> expected = {{10, 0, 0, no_thread, 0, 6}, {20, 1, 0, no_thread, 0, 1}};
    EXPECT_EQ(counter.rows(), expected);
    EXPECT_EQ(counter.max_device_no, 0u);
}

TEST(basic_thread_counter, a_threads_held_value_is_written_when_it_exits)
{
    single_counter_t counter(counter_definition(counter_class_t::absolute, basic_device_type_t::system_wide,
                                                is_process_counter_t::yes, false));
    counter.write([](auto& streams, counter_event_stream_consumer_t& consumer) {
        consumer.on_counter_value(10, std::nullopt, utid(4), 7);
        consumer.on_counter_value(10, std::nullopt, utid(5), 8);
        consumer.on_counter_value(10, std::nullopt, std::nullopt, 9);
        // Writes the held 7 of thread 4, stamped with its own time 10 and not with the exit's 15,
        // and leaves the values of thread 5 and of no thread alone.
        streams.on_thread_exit(15, utid(4));
        streams.on_thread_exit(15, utid(6)); // holds nothing
        // The later time pushes out thread 5's value of time 10, although the number is the same.
        // This new value and the 9 without a thread are still held when the container goes, and
        // neither reaches the rows.
        consumer.on_counter_value(20, std::nullopt, utid(5), 8);
    });
    const std::vector<counter_row_t> expected = {{10, 0, 0, utid(4), 0, 7}, {10, 1, 0, utid(5), 0, 8}};
    EXPECT_EQ(counter.rows(), expected) << "held values without finish are lost";
}

TEST(basic_thread_counter, a_display_delta_counter_starts_at_time_zero)
{
    single_counter_t counter(
        counter_definition(counter_class_t::delta, basic_device_type_t::display, is_process_counter_t::yes, false));
    // The first value lasts from 0 to 40. The zero at 70 writes nothing but moves the time, so 5
    // starts at 70 and lasts 30, not 60. The value at -1, before the previous time, is written at
    // its own time with duration 0 instead of a negative one; its sequence 2 shows that it came
    // last, although it sorts first.
    counter.write([](auto&, counter_event_stream_consumer_t& consumer) {
        consumer.on_counter_value(40, std::nullopt, utid(4), 3);
        consumer.on_counter_value(70, std::nullopt, std::nullopt, 0);
        consumer.on_counter_value(100, std::nullopt, std::nullopt, 5);
        consumer.on_counter_value(-1, std::nullopt, std::nullopt, 6);
    });
    const std::vector<counter_row_t> expected = {
        {-1, 2, 0, no_thread, 0, 6}, {0, 0, 0, utid(4), 40, 3}, {70, 1, 0, no_thread, 30, 5}};
    EXPECT_EQ(counter.rows(), expected);
}

TEST(root_key_stream, a_stream_hangs_below_its_root_key_directory)
{
    memory_capture_db_t db;
    {
        // The scope ends the stream before the database is closed.
        auto stream = open_root_key_stream(db.root(), db_root_type_key_t::cpu_idle, vm);
        stream->write_record(5, 0, counter_value_record_t{1, utid(2), 3, 4});
    }
    db.close();
    const auto& contents = db.reader().contents();
    // Directory 0 is the root, and 11 is the number of cpu_idle in it. The stream hangs directly
    // below under vm 3, with no level for a counter key, unlike the root/7/vm path of the counter
    // streams.
    const auto top = contents.directories.at(0).at(11);
    EXPECT_EQ(contents.streams.at(top).count(3), 1u);
}

} // namespace
} // namespace vantor::analysis::db::write
