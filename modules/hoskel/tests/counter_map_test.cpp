/*
 * Checks how counter_map_t turns a capture header into series ids, series attributes, clusters and
 * device cores. The fixture installs a two-model processor table before a test body runs and puts
 * the previous one back afterwards, so the expected names and colours come from the event tables
 * here and not from real processor data. A test builds a header from a few cores or charts,
 * constructs the map from it, and follows an id found by slot, by event or by custom index into
 * find_series. Failing lookups are compared by the exact text that failure_of returns.
 */
#include "hoskel/capture/v1/counter_map.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "support/failure_text.hpp"

namespace vantor::hoskel::testing {
namespace {

using capture::v1::counter_map_t;
using codec::v1::chart_description_t;
using codec::v1::core_description_t;
using codec::v1::header_data_t;
using codec::v1::series_description_t;
using ::vantor::analysis::profile::event_description_t;
using ::vantor::analysis::profile::processor_model_t;

// Two processor models: X (cpuid 0x41d05) counts 0x11, 0x08 and cycles; Y
// (cpuid 0x41d0b) counts 0x11.
constexpr std::uint32_t cpuid_x = 0x41d05;
constexpr std::uint32_t cpuid_y = 0x41d0b;
// A cpuid joins the top byte of the midr with its bits 4 to 15 and drops the fields between and
// below them: 0x410fd050 holds 0x41 and 0xd05, which make 0x41d05. These values must stay in step
// with the cpuid constants above, or the cores no longer match a row of the table.
constexpr std::uint32_t midr_x = 0x410fd050;
constexpr std::uint32_t midr_y = 0x410fd0b0;
constexpr std::uint32_t midr_unknown = 0x480fd010; // cpuid 0x48d01

// The cycles entry has no event code, so it cannot be matched by one. Only the last entry sets
// proc, colour and average_cores, which is why the attribute checks look at event 0x08.
const std::array<event_description_t, 3> events_x{{
    {.counter_name = "ModelX_ccnt", .title = "Clock", .name = "Cycles", .units = "cycles"},
    {.counter_name = "ModelX_cnt0", .title = "Cache", .name = "L1 refill", .event_code = 0x11, .has_code = true},
    {.counter_name = "ModelX_cnt1",
     .title = "Instruction",
     .name = "Executed",
     .event_code = 0x08,
     .has_code = true,
     .proc = 2,
     .colour = 0x123456,
     .average_cores = true},
}};
// Shares code 0x11 with events_x under another name, so that a lookup by code alone, without
// regard to the processor model, would show up as a wrong series.
const std::array<event_description_t, 1> events_y{{
    {.counter_name = "ModelY_cnt0", .title = "Cache", .name = "Y refill", .event_code = 0x11, .has_code = true},
}};
const ::vantor::analysis::profile::counter_set_t set_x{"ModelX", events_x};
const ::vantor::analysis::profile::counter_set_t set_y{"ModelY", events_y};
const std::array<std::uint32_t, 1> ids_x{cpuid_x};
const std::array<std::uint32_t, 1> ids_y{cpuid_y};
// The rows refer to the id arrays and counter sets instead of owning them. Those are at namespace
// scope, so they outlive each test that has the table installed.
const std::array<processor_model_t, 2> rows{{
    {.counter_set_name = "ModelX", .display_name = "Model X", .cpu_ids = ids_x, .counter_set = &set_x},
    {.counter_set_name = "ModelY", .display_name = "Model Y", .cpu_ids = ids_y, .counter_set = &set_y},
}};

class hoskel_counter_map : public ::testing::Test {
protected:
    // The replace call hands back the table it displaced, and TearDown needs exactly that value to
    // restore it. The swap has to come before a test body constructs its map, and without the
    // restore later tests in the same process would still see these two models.
    void SetUp() override { saved_ = ::vantor::analysis::profile::replace_processor_model_table(rows); }
    void TearDown() override { ::vantor::analysis::profile::replace_processor_model_table(saved_); }

    static header_data_t header_of(std::vector<core_description_t> cores)
    {
        header_data_t header;
        header.cores = std::move(cores);
        return header;
    }

private:
    std::span<const processor_model_t> saved_;
};

TEST_F(hoskel_counter_map, cores_of_one_type_share_their_series_and_cluster)
{
    // Both cores have the same model and the same slots, so their events are pooled: two shared
    // event series plus one activity series make three, where separate series per core would make
    // more.
    const counter_map_t map(
        header_of({{.midr = midr_x, .pmu_events = {0x11, 0x08}}, {.midr = midr_x, .pmu_events = {0x11, 0x08}}}));
    ASSERT_EQ(map.series_count(), 3u); // two events and the activity series
    EXPECT_EQ(map.pmu_series_id(0, 0), map.pmu_series_id(1, 0));
    EXPECT_EQ(map.pmu_series_id(0, 1), map.pmu_series_id(1, 1));
    // Lookup by event code and lookup by slot must agree: 0x08 is in slot 1 of core 1, and both
    // ways lead to one id.
    EXPECT_EQ(map.pmu_series_id_for_event(1, 0x08), map.pmu_series_id(1, 1));
    EXPECT_EQ(map.cluster_names().size(), 1u);
    EXPECT_EQ(map.cluster_names().at(cluster_no_t{0}), "Model X");

    const capture_counter_attributes_t executed = *map.find_series(map.pmu_series_id(0, 1));
    EXPECT_EQ(executed.common.basic_properties.title, "Instruction");
    EXPECT_EQ(executed.common.counter_name, "ModelX_cnt1");
    EXPECT_EQ(executed.common.event_code, event_code_t{0x08});
    // Two, because the series is shared by both cores of the header.
    EXPECT_EQ(executed.common.basic_properties.core_count, 2u);
    EXPECT_EQ(executed.common.basic_properties.colour, 0x123456u);
    EXPECT_EQ(executed.common.basic_properties.is_process_counter, is_process_counter_t::yes);
    EXPECT_EQ(executed.cluster_no, cluster_no_t{0});
    EXPECT_EQ(executed.key, counter_key_t{map.pmu_series_id(0, 1)});

    // Ids run from zero and the activity series comes after the event series here, so the last id,
    // 2 of 3, is the activity one.
    const capture_counter_attributes_t activity = *map.find_series(map.series_count() - 1);
    EXPECT_EQ(activity.common.basic_properties.title, "CPU Activity");
    EXPECT_EQ(activity.common.counter_name, "Model X_user");
    EXPECT_EQ(activity.common.basic_properties.counter_class, counter_class_t::activity);
    EXPECT_EQ(activity.common.basic_properties.colour, 0x003adf43u);
    EXPECT_TRUE(activity.common.derived);
}

TEST_F(hoskel_counter_map, the_cycle_counter_is_found_by_its_name)
{
    // 0xFFFFFFFF in a slot stands for the cycle counter. No entry of the set has that as its code,
    // so the map has to reach ModelX_ccnt some other way, and the resulting series carries no
    // event code.
    const counter_map_t map(header_of({{.midr = midr_x, .pmu_events = {0xFFFFFFFF}}}));
    const std::uint32_t id = map.pmu_series_id_for_event(0, 0xFFFFFFFF);
    EXPECT_EQ(id, map.pmu_series_id(0, 0));
    EXPECT_EQ(map.find_series(id)->common.counter_name, "ModelX_ccnt");
    EXPECT_FALSE(map.find_series(id)->common.event_code.has_value());
}

TEST_F(hoskel_counter_map, clusters_follow_cpu_types_in_order_of_first_use)
{
    // The models come in the order X, Y, X, none. X takes cluster 0 and Y cluster 1 on first use,
    // and core 2 goes back to cluster 0 instead of opening a third.
    const counter_map_t map(header_of({{.midr = midr_x, .pmu_events = {0x11}},
                                       {.midr = midr_y, .pmu_events = {0x11}},
                                       {.midr = midr_x, .pmu_events = {0x11}},
                                       {.midr = 0, .pmu_events = {0x11}}}));
    const auto cores = map.make_device_cores(vm_uid_t{0}).at(vm_uid_t{0});
    ASSERT_EQ(cores.size(), 3u); // core 3 (midr 0) has nothing
    EXPECT_EQ(cores.at(0).cluster, cluster_no_t{0});
    EXPECT_EQ(cores.at(1).cluster, cluster_no_t{1});
    EXPECT_EQ(cores.at(2).cluster, cluster_no_t{0});
    EXPECT_EQ(cores.at(1).record.cpuid, cpuid_y);
    EXPECT_EQ(cores.at(1).record.name, "Model Y");
    EXPECT_EQ(cores.at(1).record.relativecoreid, 0xFFFFFFFFu);
    // The highest core number is 2 although the header lists four cores, since the one with midr 0
    // is not counted, even though it names an event.
    EXPECT_EQ(map.max_core_no(), 2u);
    EXPECT_NE(map.pmu_series_id(0, 0), map.pmu_series_id(1, 0)); // 0x11 of X is not 0x11 of Y
    EXPECT_EQ(map.series_count(), 4u);                          // two events, two activity series
}

TEST_F(hoskel_counter_map, events_without_a_description_are_unrecognized)
{
    // A known core counting an event its set lacks keeps its cluster's name.
    const counter_map_t known(header_of({{.midr = midr_y, .pmu_events = {0x11, 0x3a}}}));
    // Slot 1 holds 0x3a, which events_y lacks. It still gets a series id of its own, with a name
    // built from the code padded to four hex digits.
    const auto lacking = *known.find_series(known.pmu_series_id(0, 1));
    EXPECT_EQ(lacking.common.basic_properties.title, "Unrecognized Events");
    EXPECT_EQ(lacking.common.basic_properties.name, "Event # 0x003a");
    EXPECT_EQ(known.cluster_names().at(cluster_no_t{0}), "Model Y");

    // No row of the table matches this midr, so neither slot has a description, and the cluster's
    // name is made from the cpuid 0x48d01 instead of a display name.
    const counter_map_t unknown(header_of({{.midr = midr_unknown, .pmu_events = {0x1b, 0x3a}}}));
    EXPECT_EQ(unknown.find_series(unknown.pmu_series_id(0, 0))->common.basic_properties.name, "Event # 0x001b");
    const auto second = *unknown.find_series(unknown.pmu_series_id(0, 1));
    EXPECT_EQ(second.common.basic_properties.name, "Event # 0x003a");
    EXPECT_EQ(second.common.event_code, event_code_t{0x3a});
    EXPECT_EQ(second.common.basic_properties.counter_class, counter_class_t::delta);
    // Made when asked, as the other kinds are when added: per core, keyed by
    // its id, in its cluster.
    EXPECT_EQ(second.common.mode, counter_mode_t::per_core);
    EXPECT_EQ(second.common.basic_properties.core_count, 1u);
    EXPECT_EQ(second.key, counter_key_t{unknown.pmu_series_id(0, 1)});
    EXPECT_EQ(second.cluster_no, cluster_no_t{0});
    EXPECT_EQ(unknown.cluster_names().at(cluster_no_t{0}), "Unknown (0x48d01)");
}

TEST_F(hoskel_counter_map, a_known_core_without_slots_offers_its_whole_set_by_event)
{
    // With no slots listed, the series come from the model's set: 0x11 and 0x08 have codes, the
    // cycles entry has none and is left out, and activity makes three. Lookup by event works,
    // while lookup by slot fails even for slot 0 because there is no slot to name.
    const counter_map_t map(header_of({{.midr = midr_x}}));
    EXPECT_EQ(map.series_count(), 3u); // the two events with a code, and activity
    EXPECT_EQ(map.find_series(map.pmu_series_id_for_event(0, 0x08))->common.basic_properties.name, "Executed");
    EXPECT_EQ(failure_of([&] { map.pmu_series_id(0, 0); }), "assertion: Invalid pmu series id");
}

TEST_F(hoskel_counter_map, no_cores_give_one_fallback_activity_series)
{
    // An empty core list still counts as one core, so that there is one activity series to refer
    // to. That series belongs to no cluster, and no device core is reported.
    const counter_map_t map(header_of({}));
    EXPECT_EQ(map.core_count(), 1u);
    ASSERT_EQ(map.series_count(), 1u);
    EXPECT_EQ(map.find_series(0)->common.counter_name, "Hoskel_user");
    EXPECT_FALSE(map.find_series(0)->cluster_no.has_value());
    EXPECT_EQ(map.max_core_no(), 0u);
    EXPECT_TRUE(map.make_device_cores(vm_uid_t{0})[vm_uid_t{0}].empty());
}

TEST_F(hoskel_counter_map, custom_series_are_numbered_across_charts)
{
    // The second core has no slots and is there to make the core count two, which tells the
    // per-core chart (count 2) from the system-wide one (count 1).
    header_data_t header = header_of({{.midr = midr_y, .pmu_events = {0x11}}, {.midr = midr_y}});
    chart_description_t a{.series = {{.name = "a1", .units = "u", .description = "d"}, {.name = "a2"}}, .name = "A"};
    a.chart_flags[static_cast<std::size_t>(codec::v1::chart_flag_t::per_core)] = true;
    // Custom ids continue from chart to chart: A has two series and takes 0 and 1, so b1 gets 2,
    // and 3 is the first invalid id.
    chart_description_t b{.series = {{.name = "b1",
                                      .series_value_1 = 0xff00ff,
                                      .series_value_2 = 0x4000000000000000,
                                      .counter_class = 2,
                                      .counter_display = 3}},
                          .name = "B",
                          .series_composition = 1,
                          .rendering_type = 2};
    b.chart_flags[static_cast<std::size_t>(codec::v1::chart_flag_t::percentage)] = true;
    header.charts = {a, b};
    const counter_map_t map(header);

    const auto a1 = *map.find_series(map.custom_series_id(0));
    EXPECT_EQ(a1.common.basic_properties.name, "a1");
    EXPECT_EQ(a1.common.basic_properties.title, "A");
    EXPECT_EQ(a1.common.basic_properties.units, "u");
    EXPECT_EQ(a1.common.basic_properties.description, "d");
    EXPECT_EQ(a1.common.mode, counter_mode_t::per_core);
    EXPECT_EQ(a1.common.basic_properties.core_count, 2u);
    EXPECT_EQ(a1.common.basic_properties.is_process_counter, is_process_counter_t::yes);
    EXPECT_EQ(map.find_series(map.custom_series_id(1))->common.basic_properties.name, "a2");

    const auto b1 = *map.find_series(map.custom_series_id(2));
    EXPECT_EQ(b1.common.basic_properties.name, "b1");
    EXPECT_EQ(b1.common.mode, counter_mode_t::system_wide);
    EXPECT_EQ(b1.common.basic_properties.core_count, 1u);
    EXPECT_EQ(b1.common.basic_properties.device_type.basic_device_type, basic_device_type_t::system_wide);
    // The multiplier is series_value_2 read as the bits of a double: 0x4000000000000000 has
    // exponent 1024 - 1023 = 1 and a zero fraction, which is 2.0. The colour below comes from
    // series_value_1 as a plain integer.
    EXPECT_EQ(b1.common.basic_properties.multiplier, 2.0);
    EXPECT_EQ(b1.common.basic_properties.counter_class, counter_class_t::absolute);
    EXPECT_EQ(b1.common.basic_properties.counter_display, counter_display_t::maximum);
    EXPECT_EQ(b1.common.basic_properties.graph_rendering_type, graph_rendering_type_t::bar);
    EXPECT_EQ(b1.common.basic_properties.series_composition, series_composition_t::overlay);
    EXPECT_EQ(b1.common.basic_properties.colour, 0xff00ffu);
    EXPECT_TRUE(b1.common.basic_properties.percentage);
    EXPECT_FALSE(b1.cluster_no.has_value());

    EXPECT_EQ(failure_of([&] { map.custom_series_id(3); }), "assertion: Invalid custom series id");
    EXPECT_FALSE(map.texts_cut());
}

// Series naming one long string of the table each copy at most
// max_custom_series_text bytes of it per text; short texts stay whole.
TEST_F(hoskel_counter_map, long_custom_series_texts_are_cut)
{
    // Uncut, the chart title, name and description would each copy 20000 bytes per series, about
    // 12 million for 200 series.
    const std::string table(20000, 'L');
    header_data_t header = header_of({});
    chart_description_t chart{.name = table};
    constexpr std::size_t series = 200;
    for (std::size_t i = 0; i < series; ++i) {
        chart.series.push_back({.name = table, .units = "u", .description = table});
    }
    header.charts = {chart};
    const counter_map_t map(header);
    EXPECT_TRUE(map.texts_cut());
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < series; ++i) {
        const auto basic = map.find_series(map.custom_series_id(static_cast<std::uint32_t>(i)))->common.basic_properties;
        bytes += basic.title.size() + basic.name.size() + basic.description.size() + basic.units.size();
        EXPECT_EQ(basic.units, "u");
    }
    // Three texts are cut to the limit in each series, and the extra 1 is the one-byte unit, which
    // must come through whole.
    EXPECT_EQ(bytes, series * (3 * capture::v1::max_custom_series_text + 1));
    EXPECT_EQ(map.find_series(map.custom_series_id(0))->common.basic_properties.name,
              table.substr(0, capture::v1::max_custom_series_text));
}

TEST_F(hoskel_counter_map, lookups_of_unknown_series_fail_with_their_texts)
{
    const counter_map_t map(header_of({{.midr = midr_x, .pmu_events = {0x11}}}));
    // The failure text gives the event in hex without a prefix, then the core. The second case
    // shows that a valid event on a core the header lacks fails in the same way.
    EXPECT_EQ(failure_of([&] { map.pmu_series_id_for_event(0, 0x99); }), "assertion: Invalid pmu series type: 99 / 0");
    EXPECT_EQ(failure_of([&] { map.pmu_series_id_for_event(4, 0x11); }), "assertion: Invalid pmu series type: 11 / 4");
    EXPECT_EQ(failure_of([&] { map.pmu_series_id(0, 1); }), "assertion: Invalid pmu series id");
    // Unlike the id lookups above, find_series answers an unknown id with an empty optional, so
    // callers can test for it without catching anything.
    EXPECT_FALSE(map.find_series(99).has_value());
}

} // namespace
} // namespace vantor::hoskel::testing
