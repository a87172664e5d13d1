// Mapping samples: the column values of each sample class, the metrics
// group's columns from the counters metrics, and the call path with the
// pc/lr/ra repair of its leaf.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_virtual_machines_metadata_reader.hpp"
#include "analysis/profile/backtrace_sample_mapper.hpp"
#include "assertion_text.hpp"
#include "mapper_fixture.hpp"

namespace vantor::analysis::profile {
namespace {

constexpr vm_uid_t vm{0};
// As an off-CPU duration, this value means that the thread stayed off the CPU until the capture
// ended.
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// One metric on VM 0: sampling event 0x11, events 21 and 22 (and 0x11
// again, which takes no second column).
db::read::counters_metadata_t one_metric()
{
    db::read::counters_metadata_t counters;
    db::read::metric_vm_properties_t properties;
    // The sampling event takes the group's first column, uid 0, ahead of the events inserted
    // below.
    properties.sampling_event_key = 0x11;
    properties.events.insert(0x8, {"e21", 21, {}});
    properties.events.insert(0x9, {"e22", 22, {}});
    properties.events.insert(0xa, {"sampling", 0x11, {}});
    counters.metrics.push_back({{}, {{0, properties}}});
    return counters;
}

// Members are initialized in the order they are declared, and the order matters: the mapper is
// built from the model, counters and VM records, and the task from the mapper, image map and
// tracker. Moving a member above one it is built from would hand it an object not yet constructed.
struct fixture_t {
    testing::mapping_model_t model;
    db::read::counters_metadata_t counters;
    // These two numbers fix the capture's end for off-CPU samples at 1000 + 5000 = 6000 on the
    // samples' clock.
    backtrace_sample_mapper_t::vm_records_t vms{
        {vm, db::read::vm_metadata_t{.earliest_monotonic_delta = 1000, .duration = 5000}}};
    backtrace_sample_mapper_t mapper;
    std::unique_ptr<images::image_map_t> image_map = model.make_image_map();
    global_symbol_tracker_t tracker{model.symbols};
    backtrace_sample_mapper_t::task_state_t task{mapper, *image_map, tracker};

    explicit fixture_t(db::read::counters_metadata_t metadata = {})
        : counters(std::move(metadata)), mapper(counters, model.kernel_symbols, vms, model.resolver)
    {
        task.vm_uid = vm;
        task.unique_thread_id = unique_thread_id_t{7};
    }

    // Column uids given by one call stay in the mapper for the next, so cases that share a fixture
    // depend on their order.
    mapped_sample_t map(capture_sample_t sample) { return mapper.map_sample(task, sample); }

    // What the visitor makes of one frame, for the expected call paths.
    backtrace_frame_t frame(std::uint64_t address, const db::executable_path_t* mapping)
    {
        const visit_context_t context{model.kernel_symbols, *image_map, model.resolver, vm, task.unique_thread_id, 0};
        // Goes through the same tracker as the mapper's task, so a symbol has one uid whichever
        // side meets it first. Expected paths can thus be built before the sample is mapped.
        const visit_result_t result = address_visitor_t(tracker).visit(context, {address, mapping});
        return {result.uid, result.pos, result.kernel_address};
    }
};

using columns_t = std::vector<backtrace_counter_t>;

backtrace_counter_t column(std::uint64_t uid, std::int64_t value)
{
    return {backtrace_column_uid_t{uid}, value};
}

capture_sample_t sample_of(sample_classification_t classification, profiling_report_group_t group,
                           std::vector<sample_counter_t> counters, std::int64_t duration = 0,
                           std::int64_t timestamp = 0)
{
    capture_sample_t sample;
    sample.classification = classification;
    sample.group = group;
    sample.counters = std::move(counters);
    sample.duration = duration;
    sample.timestamp = timestamp;
    // The same reason for every sample, so all off-CPU durations of a group fall on one column.
    sample.context_switch_reason = 3;
    return sample;
}

TEST(backtrace_sample_mapper, column_values_by_sample_class)
{
    fixture_t f;
    using enum sample_classification_t;
    const auto periodic_group = profiling_report_group_t::periodic_samples;
    const auto event_group = profiling_report_group_t{12};
    const auto off_cpu_group = profiling_report_group_t::off_cpu;
    // The cases run in order on one fixture. The first gives the sample count uid 0 and keys 7 and
    // 9 uids 1 and 2; in the second, key 9 keeps 2 and the new key 8 takes 3. Each group numbers
    // its columns from 0, which is why the event and off-CPU cases start over.
    const struct {
        std::string what;
        capture_sample_t sample;
        columns_t expected;
    } cases[] = {
        {"periodic: the sample count first",
         sample_of(periodic, periodic_group, {{7, 100}, {9, 3}}),
         {column(0, 1), column(1, 100), column(2, 3)}},
        {"periodic: known columns keep their uids",
         sample_of(periodic, periodic_group, {{9, 4}, {8, 1}}),
         {column(0, 1), column(2, 4), column(3, 1)}},
        {"sampling event: its own column, then every counter",
         sample_of(sampling_event, event_group, {{7, 100}, {9, 3}}),
         {column(0, 1), column(1, 100), column(2, 3)}},
        {"off-CPU: the duration on the reason's column",
         sample_of(off_cpu, off_cpu_group, {{7, 2}}, 50),
         {column(0, 50), column(1, 2)}},
        {"off-CPU: no duration, no reason column", sample_of(off_cpu, off_cpu_group, {}, 0), {}},
        {"off-CPU: negative duration", sample_of(off_cpu, off_cpu_group, {}, -5), {}},
        // delta 1000 + (end - start) 5000 - timestamp 2000.
        {"off-CPU: until the end of the capture",
         sample_of(off_cpu, off_cpu_group, {}, int64_max, 2000),
         {column(0, 4000)}},
        {"off-CPU: until the end, from past the end", sample_of(off_cpu, off_cpu_group, {}, int64_max, 7000), {}},
    };
    // An off-CPU sample gets a duration column only if the time is above zero. In the last case
    // the time left is 1000 + 5000 - 7000 = -1000, so no value is written.
    for (const auto& c : cases) {
        EXPECT_EQ(f.map(c.sample).column_values, c.expected) << c.what;
    }
    // The fixture's counters metadata is empty and no case uses the metrics group, so both flags
    // stay false.
    EXPECT_FALSE(f.mapper.metric_definitions_present());
    EXPECT_FALSE(f.mapper.metrics_group_sampled());
    EXPECT_EQ(f.mapper.groups().size(), 3u);
    const auto& periodic_columns = f.mapper.groups().at(periodic_group)->columns;
    EXPECT_EQ(periodic_columns.sample_count_column, backtrace_column_uid_t{0});
    // Uid 0 for the sample count and 1 to 3 for keys 7, 9 and 8 leave 4 as the next.
    EXPECT_EQ(periodic_columns.next_column_uid, 4u);
}

TEST(backtrace_sample_mapper, metrics_group_columns_come_from_the_counters_metrics)
{
    fixture_t f(one_metric());
    EXPECT_TRUE(f.mapper.metric_definitions_present());
    // Read before any sample is mapped: the mapper's constructor has already made this group and
    // its columns from the metadata.
    const auto& columns = f.mapper.groups().at(profiling_report_group_t::metrics)->columns;
    // Uids follow the sampling event, then events 21 and 22. Key 0 comes last and stands for the
    // column that counts samples, as the cases below show.
    const group_columns_t::column_map_t expected = {{0x11, backtrace_column_uid_t{0}},
                                                    {21, backtrace_column_uid_t{1}},
                                                    {22, backtrace_column_uid_t{2}},
                                                    {0, backtrace_column_uid_t{3}}};
    EXPECT_EQ(columns.metric_counter_columns, expected);

    using enum sample_classification_t;
    const auto metrics = profiling_report_group_t::metrics;
    // Values keep the order of the sample's counters. A sampling event with a value other than 0
    // adds a 1 on key 0's column, so {21, 5}, {0x11, 1} yields columns 1, 0 and then 3; at 0 it
    // adds nothing. Key 0 given as a counter lands on column 3 once, without a second entry.
    const struct {
        std::string what;
        std::vector<sample_counter_t> counters;
        columns_t expected;
    } cases[] = {
        {"a sampling event counted", {{21, 5}, {0x11, 1}}, {column(1, 5), column(0, 1), column(3, 1)}},
        {"the sampling event at 0", {{0x11, 0}}, {column(0, 0)}},
        {"key 0 is no sampling event", {{0, 1}}, {column(3, 1)}},
        {"a new key takes the next uid", {{30, 1}}, {column(4, 1)}},
    };
    // The metadata took uids 0 to 3, so key 30, the only key not defined there, gets 4.
    for (const auto& c : cases) {
        EXPECT_EQ(f.map(sample_of(metric_counter_group, metrics, c.counters)).column_values, c.expected) << c.what;
    }
    EXPECT_TRUE(f.mapper.metrics_group_sampled());
}

TEST(backtrace_sample_mapper, broken_invariants)
{
    fixture_t f;
    // 4 is none of the classes the mapper handles, and it must fail on it instead of returning a
    // sample without columns.
    EXPECT_EQ(vantor::testing::assertion_text_of(
                  [&] { (void)f.map(sample_of(sample_classification_t{4}, profiling_report_group_t{2}, {})); }),
              "Unexpected sample_classification_t");
    // The fixture has a record for VM 0 only, so looking up VM 9 finds nothing. The mapper needs
    // that record to work out the capture's end.
    f.task.vm_uid = vm_uid_t{9};
    EXPECT_EQ(vantor::testing::assertion_text_of([&] {
                  (void)f.map(
                      sample_of(sample_classification_t::off_cpu, profiling_report_group_t::off_cpu, {}, int64_max));
              }),
              "vm_it != vm_map.end()")
        << "whatever the duration";
}

// pc and lr registers of a 64-bit dump, and x19.
perf_register_values_t registers(frame_t pc, frame_t lr, std::optional<frame_t> x19 = std::nullopt)
{
    perf_register_values_t values;
    values.abi = perf_sample_regs_abi_t::abi_64;
    values.host_is_64_bit = true;
    values.values.push_back({aarch64_link_register, lr.address, lr.mapping});
    values.values.push_back({aarch64_program_counter, pc.address, pc.mapping});
    // Left out of the dump entirely when not given, which differs from a register that holds 0.
    if (x19) {
        values.values.push_back({testing::link_register_copy, x19->address, x19->mapping});
    }
    return values;
}

// The repair can put one frame between the leaf and its caller: a function that has not yet saved
// its return address, or has already restored it, leaves its direct caller out of the frame
// records. Each case names the recorded frames, the registers and the path that must result.
TEST(backtrace_sample_mapper, the_leaf_is_repaired_by_the_return_address_rule)
{
    fixture_t f;
    const auto* app = f.model.app;
    const auto* other = f.model.other;
    // The caller in the link register, and the next frame record's.
    const frame_t lr{0x1010, other};
    const frame_t next{0x1208, app};
    // Shorthand for the expected frame at an offset from 0x1000 in app, where f starts; pc_at
    // gives the raw frame for the same offset.
    const auto P = [&](std::uint64_t pos) { return f.frame(0x1000 + pos, app); };
    const auto L = f.frame(lr.address, lr.mapping);
    const auto N = f.frame(next.address, next.mapping);
    const auto pc_at = [&](std::uint64_t pos) { return frame_t{0x1000 + pos, app}; };
    // What the loader read from the instruction words: f sets its frame up
    // at 4, tears it down at 0xF0 and returns at 0xFC; g never saves lr.
    const auto* record_map = f.image_map->resolve_mapping(app, vm, 0x1000).first;
    // Must stop the test here, as the pointer is dereferenced right below.
    ASSERT_NE(record_map, nullptr);
    EXPECT_EQ(record_map->symbols()[0].header_footer, (images::header_footer_t{4, 0xF0, 0xFC, false}));
    EXPECT_EQ(record_map->symbols()[1].header_footer, (images::header_footer_t{0, {}, {}, true}));
    // With f's marks at 4, 0xF0 and 0xFC, a pc at 0x10 or 0xE4 lies where the caller is already in
    // the frame records, so lr is ignored; at 0xF4 lr holds the caller again and L goes in. If lr
    // equals the next frame it is not added twice. For type 4 the caller comes from x19 less 8:
    // 0x1028 gives 0x1020, while 4 is too small to subtract from and adds nothing.
    const struct {
        std::string what;
        std::vector<frame_t> frames;
        perf_register_values_t registers;
        std::vector<backtrace_frame_t> expected;
    } cases[] = {
        {"type 1: the caller is still in lr", {pc_at(4), next}, registers(pc_at(4), lr), {P(4), L, N}},
        {"type 2 after the frame is set up", {pc_at(0x10), next}, registers(pc_at(0x10), lr), {P(0x10), N}},
        {"type 2 in the epilogue", {pc_at(0xF4), next}, registers(pc_at(0xF4), lr), {P(0xF4), L, N}},
        {"type 2 in the epilogue, lr is the next frame",
         {pc_at(0xF4), next},
         registers(pc_at(0xF4), next),
         {P(0xF4), N}},
        {"type 2 before the teardown", {pc_at(0xE4), next}, registers(pc_at(0xE4), lr), {P(0xE4), N}},
        {"type 3 after the frame is set up", {pc_at(0x84), next}, registers(pc_at(0x84), lr), {P(0x84), N}},
        {"type 0 after the frame is set up", {pc_at(0xA4), next}, registers(pc_at(0xA4), lr), {P(0xA4), N}},
        {"type 4: x19 - 8 before the frame is set up",
         {pc_at(0), next},
         registers(pc_at(0), lr, frame_t{0x1028, other}),
         {P(0), f.frame(0x1020, other), N}},
        {"type 4 without x19", {pc_at(0), next}, registers(pc_at(0), lr), {P(0), N}},
        {"type 4 with x19 below the offset", {pc_at(0), next}, registers(pc_at(0), lr, frame_t{4, other}), {P(0), N}},
        {"a leaf that never saves lr",
         {{0x1208, app}, {0x1010, app}},
         registers({0x1208, app}, lr),
         {f.frame(0x1208, app), L, f.frame(0x1010, app)}},
        {"a leaf whose lr is the next frame",
         {{0x1208, app}, {0x1010, app}},
         registers({0x1208, app}, {0x1010, app}),
         {f.frame(0x1208, app), f.frame(0x1010, app)}},
        {"pc matches no frame", {pc_at(8), next}, registers(pc_at(4), lr), {P(8), N}},
        {"pc matches the last frame", {next, pc_at(4)}, registers(pc_at(4), lr), {N, P(4)}},
        {"one frame: registers are not read",
         {pc_at(4)},
         perf_register_values_t{perf_sample_regs_abi_t{9}, {}, false},
         {P(4)}},
        {"unresolved frames of one image collapse",
         {{0x1100, app}, {0x1180, app}, {0x1004, app}},
         registers(pc_at(0x10), lr),
         {f.frame(0x1100, app), P(4)}},
        {"recursion keeps both frames", {pc_at(0x10), pc_at(0x20)}, registers(pc_at(0x40), lr), {P(0x10), P(0x20)}},
    };
    // One mapped sample reused for every case, as a post-processing task
    // reuses it, holds exactly what a fresh one would.
    mapped_sample_t reused;
    for (const auto& c : cases) {
        // Without counters, a periodic sample has just its sample count, which is the single
        // column value expected for every case below.
        capture_sample_t sample = sample_of(sample_classification_t::periodic, profiling_report_group_t{2}, {});
        sample.frames = c.frames;
        sample.registers = c.registers;
        // Where the pc register matches no recorded frame, or only the last one, there is no pair
        // of frames to repair between and the path stays as recorded.
        EXPECT_EQ(f.map(sample).call_path, c.expected) << c.what;
        // This overload must drop what the previous case left. The first case yields three frames
        // and the second two, so a stale third frame would show; column values that were appended
        // to would grow to two entries.
        f.mapper.map_sample(f.task, sample, reused);
        EXPECT_EQ(reused.call_path, c.expected) << c.what << " (reused)";
        EXPECT_EQ(reused.column_values, columns_t{column(0, 1)}) << c.what << " (reused)";
    }
}

} // namespace
} // namespace vantor::analysis::profile
