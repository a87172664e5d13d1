// A long random schedule of switches, idle changes, exits and values through
// every consumer kind: nothing may be raised but the documented assertions,
// on exactly the inputs they refuse, and the records of each split value sum
// to it. Runs under the sanitizers, which also catch any overflow.

#include "analysis/db/write/counters/counter_event_streams.hpp"

#include "counter_streams_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vantor::analysis::db::write {
namespace {

using test::counter_row_t;
using test::recording_root_t;
using test::recording_stream_t;

constexpr auto vm = static_cast<vm_uid_t>(2);
constexpr device_no_t core_count = 8;

// Decides three things for a counter: the properties make_counters() gives it, the refusal
// refusal_of_value() expects, and the check run_schedule() makes on the rows written.
enum class kind_t { thread_delta, attributable_delta, uncoded_delta, incident, gpu, system_wide, activity };

struct counter_t {
    kind_t kind;
    counter_key_t key;
    capture_counter_attributes_t definition;
};

std::vector<counter_t> make_counters()
{
    const auto make = [](kind_t kind, std::uint32_t key, counter_class_t counter_class, basic_device_type_t device,
                         is_process_counter_t process, bool event_code) {
        capture_counter_attributes_t definition;
        auto& properties = definition.common.basic_properties;
        properties.counter_class = counter_class;
        properties.device_type.basic_device_type = device;
        properties.is_process_counter = process;
        // CPU counters get core count 0, the others 8. The refusals below depend on it: with 0 no
        // device number is too large, so a CPU counter accepts device 9, which a GPU counter
        // refuses.
        properties.core_count = device == basic_device_type_t::cpu ? 0 : core_count;
        properties.activities.resize(3);
        if (event_code) {
            definition.common.event_code = static_cast<event_code_t>(key);
        }
        definition.key = static_cast<counter_key_t>(key);
        return counter_t{kind, definition.key, definition};
    };
    using cls = counter_class_t;
    using dev = basic_device_type_t;
    using proc = is_process_counter_t;
    return {
        make(kind_t::thread_delta, 1, cls::delta, dev::cpu, proc::yes, false),
        make(kind_t::attributable_delta, 2, cls::delta, dev::cpu, proc::no, true),
        make(kind_t::uncoded_delta, 3, cls::delta, dev::cpu, proc::maybe, false),
        make(kind_t::incident, 4, cls::incident, dev::cpu, proc::no, true),
        make(kind_t::gpu, 5, cls::delta, dev::gpu, proc::yes, false),
        make(kind_t::system_wide, 6, cls::absolute, dev::system_wide, proc::yes, false),
        make(kind_t::activity, 7, cls::activity, dev::video, proc::no, false),
    };
}

// The assertion a value must raise, "" when it is accepted.
std::string refusal_of_value(kind_t kind, std::optional<device_no_t> device)
{
    // The texts are the asserted expressions themselves, so rewording a condition in the consumers
    // means changing them here.
    switch (kind) {
    case kind_t::thread_delta:
    case kind_t::attributable_delta:
    case kind_t::uncoded_delta:
    case kind_t::incident:
        return device ? "" : "!!device_no";
    case kind_t::gpu:
        if (!device) {
            return "(core_count == 1) || !!raw_device_no";
        }
        return *device < core_count ? "" : "(core_count == 0) || (device_no < device_no_t(core_count))";
    case kind_t::activity:
        // Unlike the GPU counter, an activity counter accepts a missing device.
        return !device || *device < core_count ? "" : "(core_count == 0) || (dev_no < device_no_t(core_count))";
    case kind_t::system_wide:
        return "";
    }
    // Matches no assertion, so a kind the switch does not handle fails the comparison.
    return "unreachable";
}

std::string refusal_of_exit(unique_thread_id_t thread)
{
    if (thread == unique_thread_id_t::system_wide) {
        return "utid != unique_thread_id_t::system_wide";
    }
    return thread == unique_thread_id_t::idle ? "utid != unique_thread_id_t::idle" : "";
}

std::string raised_by(const auto& call)
{
    try {
        call();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "";
}

void run_schedule(std::uint32_t seed, bool idle_mode)
{
    // The generator's output is fixed by the C++ standard and only % is applied to it, so a seed
    // repeats the same random numbers on every platform.
    std::mt19937_64 random(seed);
    const auto chance = [&](unsigned percent) { return random() % 100 < percent; };
    const auto pick = [&](std::uint64_t n) { return random() % n; };

    recording_root_t root;
    // Declared after root, which it uses, so that it is destroyed first.
    db_counter_event_streams_t<recording_root_t> streams(root, vm, idle_mode, counter_split_budget_t::unlimited());
    const auto counters = make_counters();
    counter_definitions_t definitions;
    for (const auto& counter : counters) {
        definitions.emplace(counter.key, counter.definition);
    }

    const auto random_thread = [&] {
        // About 3% are the system-wide id; the rest fall in 0 to 23, few enough for the same
        // thread to be switched in, and to exit, many times over.
        if (chance(3)) {
            return unique_thread_id_t::system_wide;
        }
        return static_cast<unique_thread_id_t>(pick(24)); // 0 is the idle thread
    };

    std::int64_t now = 0;
    std::size_t values_split = 0;
    for (int event = 0; event < 20000; ++event) {
        // Mostly in order, sometimes at the same instant, rarely backwards or
        // before the capture's start.
        if (chance(2)) {
            now -= static_cast<std::int64_t>(pick(500));
        } else if (!chance(20)) {
            now += static_cast<std::int64_t>(pick(1000000));
        }
        // A time of -1 to -100 applies to this event alone; now is left as it was.
        const auto at = chance(1) ? -static_cast<std::int64_t>(pick(100)) - 1 : now;
        const auto core = static_cast<device_no_t>(pick(core_count));

        // Three in ten events are context switches, one in ten an idle change, one in ten a thread
        // exit, and half are values.
        switch (pick(10)) {
        case 0:
        case 1:
        case 2:
            ASSERT_EQ(raised_by([&] { streams.on_context_switch(at, core, random_thread(), 0); }), "");
            break;
        case 3:
            ASSERT_EQ(raised_by([&] { streams.on_idle(at, core, chance(50)); }), "");
            break;
        case 4: {
            const auto thread = random_thread();
            ASSERT_EQ(raised_by([&] { streams.on_thread_exit(at, thread); }), refusal_of_exit(thread));
            break;
        }
        default: {
            const auto& counter = counters[pick(counters.size())];
            auto* consumer = streams.get_or_create(counter.key, definitions);
            ASSERT_NE(consumer, nullptr);
            // Picks 0 to 9 with 8 cores, so 8 and 9 are out of range where a core count applies.
            const auto device =
                chance(3) ? std::nullopt : std::optional<device_no_t>(static_cast<device_no_t>(pick(core_count + 2)));
            const auto thread = chance(20) ? std::nullopt : std::optional(random_thread());
            // Zeros, small counts and counts of seconds at GHz rates.
            const std::int64_t value = chance(10)   ? 0
                                       : chance(50) ? static_cast<std::int64_t>(pick(1000))
                                                    : static_cast<std::int64_t>(pick(std::uint64_t{1} << 44));
            // Activity records go to streams of their own, so there are no value rows to check.
            // Otherwise the row count is taken before the call, to separate this value's rows from
            // earlier ones.
            auto* stream = counter.kind == kind_t::activity ? nullptr : root.counter_stream(counter.key);
            const auto before = stream ? stream->rows.size() : 0;
            ASSERT_EQ(raised_by([&] { consumer->on_counter_value(at, device, thread, value); }),
                      refusal_of_value(counter.kind, device));
            if (!stream) {
                break;
            }
            const std::vector<counter_row_t> written(stream->rows.begin() + static_cast<std::ptrdiff_t>(before),
                                                     stream->rows.end());
            std::int64_t sum = 0;
            for (const auto& row : written) {
                // Wraps instead of overflowing, which would be undefined for signed integers.
                sum = wrapping_add(sum, row.value);
                if (device && counter.kind != kind_t::system_wide) {
                    ASSERT_EQ(row.device, *device);
                }
            }
            switch (counter.kind) {
            case kind_t::thread_delta:
                for (const auto& row : written) {
                    ASSERT_EQ(row.sequence, written.front().sequence) << "one sequence per value";
                }
                // The sum check below applies to this kind as well.
                [[fallthrough]];
            case kind_t::attributable_delta:
            case kind_t::uncoded_delta:
                // A refused value, or one that wrote no record, has no rows and so no sum to
                // compare.
                if (!written.empty()) {
                    ++values_split;
                    ASSERT_EQ(sum, value) << "event " << event << ": the shares of a value sum to it";
                }
                break;
            // These are not split: at most one row, and it carries the whole value.
            case kind_t::incident:
            case kind_t::gpu:
                ASSERT_LE(written.size(), 1u);
                ASSERT_TRUE(written.empty() || sum == value);
                break;
            // Only system-wide counters get here, since activity counters left at the missing
            // stream; their sum is not checked.
            default:
                break;
            }
        }
        }
    }
    streams.finish(now);
    // Guards against a run that passes because nothing was split. About 10,000 of the 20,000
    // events are values and three of the seven counters split, some 4,300 values, so 1,000 leaves
    // ample room.
    EXPECT_GT(values_split, 1000u) << "the schedule exercises the splits";
}

TEST(counter_streams_random_schedule, only_documented_assertions_and_every_split_sums_to_its_value)
{
    // Six runs. A failed ASSERT in run_schedule() returns from that call only, so the remaining
    // runs still go ahead, and the trace names the seed and mode.
    for (const auto seed : {1u, 2u, 3u}) {
        for (const bool idle_mode : {false, true}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", idle mode " << idle_mode);
            run_schedule(seed, idle_mode);
        }
    }
}

} // namespace
} // namespace vantor::analysis::db::write
