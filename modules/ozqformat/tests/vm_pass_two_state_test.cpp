/*
 * Checks what building a pass-two state derives from its inputs: the kernel version class, the GPU
 * counter keys, the atrace switch, the counters preregistered and the queue behind the enqueuer.
 * Each test fills in the fixture's inputs, calls build() and then reads the result through the
 * enqueuer, the queue or the log written by the recording families. The inputs have to be complete
 * before build(), because the expected results come from construction alone, apart from the last
 * test, which also enqueues two events.
 */
#include "ozqformat/pass_two/vm_pass_two_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pass_two_test_support.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using ::testing::UnorderedElementsAre;

// Used both to open the root and to make the inputs, so the two agree on the flags.
const ::vantor::db::dbgen_feature_flags_t all_off(false, false, false, false, false);

capture_counter_attributes_t counter(std::uint32_t key, std::string name)
{
    capture_counter_attributes_t attributes;
    attributes.key = static_cast<counter_key_t>(key);
    attributes.common.counter_name = std::move(name);
    return attributes;
}

void add(capture::detail::capture_xml_properties_t& properties, const capture_counter_attributes_t& attributes)
{
    properties.counters.emplace(attributes.key, analysis::db::write::copy_counter_consumer_description(attributes));
}

// Member order matters: files comes before root, whose initializer uses it, and state comes last,
// so it is destroyed before the inputs, root and log it was built from.
struct state_fixture_t {
    explicit state_fixture_t(std::uint32_t protocol = 965) : inputs(protocol), root(files.open_root(all_off)) {}

    vm_pass_two_state_t& build()
    {
        // A second call replaces the state, so references taken from an earlier build() end there.
        state = std::make_unique<vm_pass_two_state_t>(inputs.inputs(all_off, *root, test::recording_families(log)));
        return *state;
    }

    test::capture_db_files_t files;
    test::pass_two_inputs_fixture_t inputs;
    std::unique_ptr<db::capture_root_t> root;
    test::family_log_t log;
    std::unique_ptr<vm_pass_two_state_t> state;
};

TEST(vm_pass_two_state, kernel_version_class_from_the_vm_state)
{
    // 4.14 and 4.15 sit on either side of a class boundary (4 and 5), and a default-constructed
    // version gets class 6, above the others listed.
    const std::vector<std::pair<capture::perfprotocol::uname_version_t, std::int32_t>> cases = {
        {{}, 6}, {{4, 14, 0, true}, 4}, {{4, 15, 0, true}, 5}, {{3, 18, 0, true}, 1}};
    for (const auto& [version, expected] : cases) {
        state_fixture_t f;
        f.inputs.vm_state.kernel_version = version;
        EXPECT_EQ(f.build().enqueuer().ftrace_config().kernel_version_class, expected);
    }
}

TEST(vm_pass_two_state, gpu_counter_keys_and_atrace_from_the_counters)
{
    state_fixture_t f;
    add(f.inputs.properties, counter(11, "KOV_Dulra-Keswy_PM_L2_1"));
    add(f.inputs.properties, counter(12, "KOV_Dulra-Ormsel_PM_L2_0"));
    const ftrace_config_t& config = f.build().enqueuer().ftrace_config();
    // Slots not assigned here must stay at their default, since the whole key set is compared.
    gpu_counter_keys_t expected;
    expected[gpu_counter_slot(gpu_counter_slot_t::l2_bit_0)] = static_cast<counter_key_t>(12);
    expected[gpu_counter_slot(gpu_counter_slot_t::l2_bit_4)] = static_cast<counter_key_t>(11);
    EXPECT_EQ(config.gpu_counter_keys, expected);
    // 9.6.5 without an "atrace_enable" counter.
    EXPECT_FALSE(config.atrace_enabled);

    // At the fixture's default protocol, 965, the counter's presence decides the switch; at 920 it
    // is on without the counter.
    state_fixture_t with_counter;
    add(with_counter.inputs.properties, counter(3, "atrace_enable"));
    EXPECT_TRUE(with_counter.build().enqueuer().ftrace_config().atrace_enabled);
    state_fixture_t old(920);
    EXPECT_TRUE(old.build().enqueuer().ftrace_config().atrace_enabled);
}

// Before any event, whatever the switches.
TEST(vm_pass_two_state, static_counters_registered_before_the_replay)
{
    state_fixture_t f;
    // Differs from counter 3 in having an event code, which is enough to get an absolute CPU
    // counter registered.
    auto cpu_with_code = counter(1, "cpu_cycles");
    cpu_with_code.common.event_code = static_cast<event_code_t>(0x11);
    cpu_with_code.common.basic_properties.counter_class = counter_class_t::absolute;
    auto cpu_maybe_delta = counter(2, "cpu_busy");
    auto cpu_maybe_absolute = counter(3, "cpu_level");
    cpu_maybe_absolute.common.basic_properties.counter_class = counter_class_t::absolute;
    auto cpu_no = counter(4, "cpu_private");
    cpu_no.common.basic_properties.is_process_counter = is_process_counter_t::no;
    // An explicit yes registers a display counter, while counter 6 shows that yes does not help a
    // derived one.
    auto process = counter(5, "display_process");
    process.common.basic_properties.device_type.basic_device_type = basic_device_type_t::display;
    process.common.basic_properties.is_process_counter = is_process_counter_t::yes;
    auto derived = counter(6, "derived");
    derived.common.derived = true;
    derived.common.basic_properties.is_process_counter = is_process_counter_t::yes;
    auto metric = counter(7, "metric");
    metric.common.metric = true;
    // Among the GPU counters the activity class is registered; counter 9, left at the default
    // class, is not.
    auto gpu_activity = counter(8, "gpu_jobs");
    gpu_activity.common.basic_properties.device_type.basic_device_type = basic_device_type_t::gpu;
    gpu_activity.common.basic_properties.counter_class = counter_class_t::activity;
    auto gpu_delta = counter(9, "gpu_busy");
    gpu_delta.common.basic_properties.device_type.basic_device_type = basic_device_type_t::gpu;
    auto system = counter(10, "system_power");
    system.common.basic_properties.device_type.basic_device_type = basic_device_type_t::system_wide;
    for (const auto& c : {cpu_with_code, cpu_maybe_delta, cpu_maybe_absolute, cpu_no, process, derived, metric,
                          gpu_activity, gpu_delta, system}) {
        add(f.inputs.properties, c);
    }
    f.build();
    // The match is exact but ignores order, so an extra registration or any other logged line
    // fails too.
    EXPECT_THAT(f.log.lines, UnorderedElementsAre("counters.preregister 1", "counters.preregister 2",
                                                  "counters.preregister 5", "counters.preregister 8"));
}

TEST(vm_pass_two_state, producers_map_their_times_through_the_enqueuer)
{
    state_fixture_t f;
    f.inputs.timesync.monotonic_base = 1000;
    auto& state = f.build();
    state.enqueuer().enqueue(capture::timestamp_tuple_t{capture::clock_source_t::delta, 250},
                             events::idle_event_t{1, true});
    state.enqueuer().enqueue(capture::timestamp_tuple_t{}, events::idle_event_t{2, true});
    EXPECT_EQ(state.queue().pending_count(), 2u);
    // Two buckets show that the default tuple is not mapped close to the delta time.
    EXPECT_EQ(state.queue().bucket_count(), 2u);
    EXPECT_EQ(state.enqueuer().vm_uid(), vm_uid_t{0});
    // Compares addresses: the capture refers to the caller's properties rather than a copy, so
    // they must outlive the state.
    EXPECT_EQ(&state.enqueuer().capture().properties, &f.inputs.properties);
}

} // namespace
} // namespace vantor::ozqformat::pass_two
