/*
 * Checks how event definitions in XML become a stock counter map and how counters from a capture
 * are matched against it. Definitions reach the map along two routes: events of a category with
 * counter sets go by event code into that category's code map, and events with a counter attribute
 * are kept by full name. A lookup uses the counter's set and code or its full name, then merges
 * the definition found with what the capture already holds. Most fault checks compare whole
 * messages, so changing the wording of one breaks them.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/xml/events_xml.hpp"
#include "core/xml/stock_counter_map.hpp"
#include "xml_fixture.hpp"

namespace vantor::xml {
namespace {

using vantor::testing::codec_failure_text;
using vantor::testing::parse_xml;

// Runs both stages, the XML reader and the map builder, so a fault from either surfaces here. The
// body goes inside the events root and may be empty, which gives an empty map.
stock_counter_map_t build(const std::string& body)
{
    return parse_stock_counter_map(read_events_xml(*parse_xml("<events>" + body + "</events>")));
}

// A counter as a capture supplies it, with title, name and device left at their defaults. Without
// a code the event code stays unset, which is not the same as code 0.
capture_counter_attributes_t capture_counter(const std::string& counter_name, std::optional<std::uint64_t> code)
{
    capture_counter_attributes_t counter;
    counter.common.counter_name = counter_name;
    if (code) {
        counter.common.event_code = event_code_t{*code};
    }
    return counter;
}

// One CPU category with two titled counter sets and an option set, a GPU
// category with one counter set, and globally named counters.
const char* const events_document = R"(
    <category name="CPU" per_cpu="yes" device_instance="cpu0">
        <counter_set name="KV8_Brenna_A1_cnt" title="T1"/>
        <counter_set name="KV8_Brenna_A2_cnt" title="T2"/>
        <option_set name="widths"><option name="A" event_delta="0"/><option name="B" event_delta="2"/></option_set>
        <event event="0x10" title="Loads" name="Loads" option_set="widths" units="ops"/>
        <event event="0x11" title="Cycles" name="Cycles"/>
    </category>
    <category name="GPU" device_instance="gpu0">
        <counter_set name="KOV_Dulra-T5_cnt"/>
        <event event="0x11" title="GPU cycles" name="GPU cycles" devtype_basic="gpu" devtype_name="Dulra-T5"/>
    </category>
    <category name="Named">
        <event counter="Linux_power" title="Power" name="Power draw" class="absolute"/>
        <event counter="KV8_Brenna_A1_cnt3" title="Named" name="By full name" event="0x99" mode="per-core"/>
    </category>)";

// Loads, Cycles and GPU cycles are the three event counters. The third category has no counter
// set, so it adds two named counters and no code map.
TEST(stock_counter_map, builds_maps_and_instances)
{
    const auto map = build(events_document);
    EXPECT_EQ(map.event_counters.size(), 3u);
    ASSERT_EQ(map.event_code_maps.size(), 2u);
    // Options register the event's code plus their deltas.
    const auto& cpu_codes = map.event_code_maps[0];
    // Loads at 0x10 has the deltas 0 and 2, giving 0x10 and 0x12; Cycles adds 0x11.
    EXPECT_EQ(cpu_codes.size(), 3u);
    EXPECT_EQ(cpu_codes.at(0x10).option->name(), "A");
    EXPECT_EQ(cpu_codes.at(0x12).option->name(), "B");
    EXPECT_FALSE(cpu_codes.at(0x11).option.has_value());
    EXPECT_EQ(map.named_counters.size(), 2u);
    EXPECT_EQ(map.counter_set_instances.at("KV8_Brenna_A2_cnt").title, "T2");
    // Both CPU sets point at the same code map and differ in their titles.
    EXPECT_EQ(map.counter_set_instances.at("KV8_Brenna_A2_cnt").event_code_map_index, 0u);
    // A category's only counter set adds no title.
    EXPECT_EQ(map.counter_set_instances.at("KOV_Dulra-T5_cnt").title, "");
    // Code 0x11 is also in the CPU map, so this index is what keeps the two definitions apart.
    EXPECT_EQ(map.counter_set_instances.at("KOV_Dulra-T5_cnt").event_code_map_index, 1u);
}

TEST(stock_counter_map, lookups)
{
    const auto map = build(events_document);
    struct lookup_case_t {
        std::string counter_name;
        std::optional<std::uint64_t> code;
        std::string expected_title;
        std::string expected_name;
    };
    // KV8_Brenna_A2_cnt12 with 0x12 shows the steps: without its trailing number it names the set
    // KV8_Brenna_A2_cnt, whose map 0 has Loads with option B at 0x12. The name then gets the
    // option and the set's title, in that order, giving Loads (B) (T2), while the title stays
    // Loads. An unmatched counter takes its counter name as title and a name made from the code in
    // decimal, 0x42 becoming 66, or the counter name again when it has no code.
    const lookup_case_t cases[] = {
        {"KV8_Brenna_A1_cnt0", 0x11, "Cycles", "Cycles (T1)"},
        {"KV8_Brenna_A2_cnt12", 0x12, "Loads", "Loads (B) (T2)"},
        {"KV8_Brenna_A1_cnt1", 0x10, "Loads", "Loads (A) (T1)"},
        {"KOV_Dulra-T5_cnt7", 0x11, "GPU cycles", "GPU cycles"},
        // Not in the set's map, or no such set: found by the full name when it is there.
        {"KV8_Brenna_A1_cnt3", 0x99, "Named", "By full name"},
        {"Linux_power", std::nullopt, "Power", "Power draw"},
        {"Linux_power", 0x10, "Power", "Power draw"},
        // Unmatched: only blanks are filled in.
        {"KV8_Brenna_A1_cnt4", 0x42, "KV8_Brenna_A1_cnt4", "Unnamed event with code 66"},
        {"Unknown_cnt4", 17, "Unknown_cnt4", "Unnamed event with code 17"},
        {"Mystery", std::nullopt, "Mystery", "Mystery"},
        {"123", 0x11, "123", "Unnamed event with code 17"},
    };
    for (const auto& c : cases) {
        const auto result = lookup_stock_counter(map, capture_counter(c.counter_name, c.code));
        EXPECT_EQ(result.common.basic_properties.title, c.expected_title) << c.counter_name;
        EXPECT_EQ(result.common.basic_properties.name, c.expected_name) << c.counter_name;
        // Whatever matched, the counter name stays the capture's, with its trailing number.
        EXPECT_EQ(result.common.counter_name, c.counter_name);
    }

    auto titled = capture_counter("Mystery", 5);
    titled.common.basic_properties.title = "Mine";
    EXPECT_EQ(lookup_stock_counter(map, titled).common.basic_properties.name, "Unnamed event with code 5");
    EXPECT_EQ(lookup_stock_counter(map, titled).common.basic_properties.title, "Mine");

    // Constant counters and empty maps leave the counter as it is.
    auto constant = capture_counter("KV8_Brenna_A1_cnt0", 0x11);
    // With another class this counter would match Cycles, as in the first case above, so the empty
    // title shows that the class alone stops the merge.
    constant.common.basic_properties.counter_class = counter_class_t::constant;
    EXPECT_EQ(lookup_stock_counter(map, constant).common.basic_properties.title, "");
    // With an empty map even the made-up name for code 17 is left out.
    EXPECT_EQ(lookup_stock_counter(build(""), capture_counter("X", 17)).common.basic_properties.name, "");
}

TEST(stock_counter_map, merging_keeps_the_counters_identity)
{
    const auto map = build(events_document);
    auto counter = capture_counter("KV8_Brenna_A1_cnt0", 0x11);
    // Apart from the device kind, the values set here do not occur in the matched definition, so
    // finding them after the merge shows that they came from the capture.
    counter.key = counter_key_t{7};
    counter.cluster_no = cluster_no_t{1};
    counter.ebs_count = 10000;
    counter.selected = true;
    counter.available_in_live = false;
    counter.common.basic_properties.core_count = 8;
    counter.common.basic_properties.device_type = {basic_device_type_t::cpu, "big"};

    const auto merged = lookup_stock_counter(map, counter);
    EXPECT_EQ(merged.key, counter_key_t{7});
    EXPECT_EQ(merged.cluster_no, cluster_no_t{1});
    EXPECT_EQ(merged.ebs_count, 10000u);
    EXPECT_TRUE(merged.selected);
    EXPECT_FALSE(merged.available_in_live);
    // The capture does not set a device instance; this one comes from the category that holds the
    // matched event.
    EXPECT_EQ(merged.device_instance, "cpu0");
    EXPECT_EQ(merged.common.mode, counter_mode_t::per_core);
    EXPECT_EQ(merged.common.basic_properties.core_count, 8u);
    // Same kind and a name: the capture's device wins.
    EXPECT_EQ(merged.common.basic_properties.device_type.name, "big");

    // Another kind, or no name: the definition's device.
    counter.common.basic_properties.device_type = {basic_device_type_t::gpu, "Dulra-G9"};
    // The match goes by set and code, so a GPU kind in the capture does not prevent it. The kinds
    // differ, and the definition's replaces the capture's.
    EXPECT_EQ(lookup_stock_counter(map, counter).common.basic_properties.device_type.basic_device_type,
              basic_device_type_t::cpu);
    // The kinds agree here, but the capture's blank name is nothing to keep, so Dulra-T5 comes
    // from the event's devtype_name.
    auto gpu = capture_counter("KOV_Dulra-T5_cnt0", 0x11);
    gpu.common.basic_properties.device_type = {basic_device_type_t::gpu, ""};
    EXPECT_EQ(lookup_stock_counter(map, gpu).common.basic_properties.device_type.name, "Dulra-T5");

    // A system-wide definition has no cores, whatever the capture said.
    auto power = capture_counter("Linux_power", std::nullopt);
    power.common.basic_properties.core_count = 4;
    // The 4 is dropped, unlike the 8 above, which the merge with a per-core definition kept.
    EXPECT_EQ(lookup_stock_counter(map, power).common.basic_properties.core_count, 0u);
}

TEST(stock_counter_map, faults_report_their_messages)
{
    // An empty message means that the body must load. The last case does: its sets stand outside
    // the categories, and each category refers to one through its counter_set attribute, so both
    // events belong to a set. In the category Two a single missing title is enough for a fault,
    // because its sets share a map and the title is what tells their counters apart.
    const std::pair<std::string, std::string> cases[] = {
        {R"(<category><event counter="X"/></category><category><event counter="X"/></category>)",
         "Counter with counter='X' appears more than once"},
        {R"(<category name="Loose"><event event="1"/></category>)",
         "Category 'Loose' contains an event that is neither globally accessible, nor part of a counter set"},
        {R"(<category name="Two"><counter_set name="a" title="T"/><counter_set name="b"/><event event="1"/></category>)",
         "Category 'Two' contains multiple counter_set elements, some without title attributes"},
        {R"(<counter_set name="a"/><counter_set name="b"/>
            <category counter_set="a"><event event="1"/></category>
            <category counter_set="b"><event event="2"/></category>)",
         ""},
    };
    for (const auto& [body, message] : cases) {
        const auto outcome = codec_failure_text([&] { build(body); });
        // codec_failure_text answers "<no exception>" when nothing was thrown, which is what an
        // empty message stands for.
        EXPECT_EQ(outcome, message.empty() ? "<no exception>" : message + ": Invalid events.xml contents") << body;
    }

    // The same counter set name cannot reach two maps.
    events_xml_t events;
    // The structure is built by hand and passed straight to the map builder, so the check is the
    // builder's own and not the XML reader's. Each category has a single set, which needs no
    // title, and a code that may repeat between categories, so the shared set name is the one
    // conflict left.
    for (int i = 0; i < 2; ++i) {
        events_xml_t::category_t category;
        category.name = "C" + std::to_string(i);
        category.counter_sets.push_back({"shared", "", 0});
        events_xml_t::event_t event;
        event.attributes.event_code = event_code_t{1};
        category.events.push_back(event);
        events.categories.push_back(category);
    }
    EXPECT_EQ(codec_failure_text([&] { parse_stock_counter_map(events); }),
              "Failed to insert counter set instance as 'shared' already exists: Invalid events.xml contents");
}

// Events sharing one large option set register events times options codes:
// a document's option sets may give max_option_event_codes of them, across
// its categories, and every entry shares the set rather than a copy of the
// option's name.
TEST(stock_counter_map, option_sets_give_at_most_a_bounded_number_of_codes)
{
    // Each event spans 256 codes, one for each option, with deltas 0 to 255.
    constexpr std::uint64_t options = 256;
    std::string set = R"(<option_set name="s">)";
    for (std::uint64_t i = 0; i < options; ++i) {
        set += R"(<option name="o)" + std::to_string(i) + R"(" event_delta=")" + std::to_string(i) + R"("/>)";
    }
    set += "</option_set>";
    const auto document = [&](std::uint64_t events_per_category) {
        std::string body;
        for (const char* category : {"A", "B"}) {
            // Each category gets its own copy of the option set, while the limit counts the codes
            // of both together.
            body += std::string(R"(<category name=")") + category + R"("><counter_set name="cs)" + category +
                    R"("/>)" + set;
            for (std::uint64_t e = 0; e < events_per_category; ++e) {
                // Multiples of 256 keep the events' codes apart: event 3 covers 768 to 1023 and
                // event 4 starts at 1024. Overlapping ranges would be duplicate codes, which is a
                // different fault.
                body += R"(<event event=")" + std::to_string(e * options) + R"(" option_set="s"/>)";
            }
            body += "</category>";
        }
        return body;
    };
    // That is 65536 / 256 / 2 = 128 events in each category, so the two give 128 * 256 * 2 = 65536
    // codes, exactly the limit and still accepted.
    const std::uint64_t at_limit = max_option_event_codes / options / 2;
    const auto map = build(document(at_limit));
    ASSERT_EQ(map.event_code_maps.size(), 2u);
    EXPECT_EQ(map.event_code_maps[0].size() + map.event_code_maps[1].size(), max_option_event_codes);
    // Code 773 is event 3 with delta 5, hence option o5.
    EXPECT_EQ(map.event_code_maps[1].at(options * 3 + 5).option->name(), "o5");
    EXPECT_EQ(map.event_code_maps[1].at(options * 3 + 5).option->set,
              map.event_code_maps[1].at(options * 4 + 6).option->set);

    // One more event in each category gives 129 * 256 * 2 = 66048 codes, past the limit.
    EXPECT_EQ(codec_failure_text([&] { build(document(at_limit + 1)); }),
              "Option sets give more than 65536 event codes: Invalid events.xml contents");
}

TEST(stock_counter_map, duplicate_event_code_names_both_definitions)
{
    // 0x11 and 17 are one code in two notations, so the clash is found on the number and not on
    // the text.
    const auto outcome = codec_failure_text([] {
        build(R"(<category name="CPU"><counter_set name="s"/>
                   <event event="0x11" title="First"/><event event="17" title="Second"/></category>)");
    });
    // Prints the definition the parser is expected to have built, so the message can be compared
    // in full without spelling out each field. The device kind has to be system_wide, which is
    // what an event without device attributes gets here.
    const auto definition_of = [](const char* title) {
        stock_counter_t counter;
        counter.common.basic_properties.title = title;
        counter.common.basic_properties.device_type.basic_device_type = basic_device_type_t::system_wide;
        counter.common.event_code = event_code_t{17};
        std::ostringstream out;
        print_stock_counter(out, counter);
        return out.str();
    };
    // The number after each definition is the option's delta, 0 for an event without options.
    EXPECT_EQ(outcome, "The event code 17 appears more than once in category 'CPU' as events {" +
                           definition_of("First") + " + 0} and {" + definition_of("Second") +
                           " + 0}: Invalid events.xml contents");
    // These two pin the printed form itself, since the comparison above takes its expected text
    // from the printer.
    EXPECT_TRUE(definition_of("First").starts_with("{ common={ basic_properties={ title=First,"));
    EXPECT_TRUE(definition_of("First").ends_with(", device_instance= }"));

    // Option codes collide with a plain code; the option's delta is shown.
    const auto options = codec_failure_text([] {
        // Opt is code 1 with delta 2, which lands on 3, the code of Plain.
        build(R"(<category name="O"><counter_set name="s"/>
                   <option_set name="o"><option name="A" event_delta="2"/></option_set>
                   <event event="3" title="Plain"/><event event="1" title="Opt" option_set="o"/></category>)");
    });
    // Plain comes first in the document and is named first, with delta 0.
    EXPECT_NE(options.find(" + 0} and {"), std::string::npos) << options;
    EXPECT_NE(options.find("title=Opt,"), std::string::npos) << options;
    EXPECT_TRUE(options.ends_with(" + 2}: Invalid events.xml contents")) << options;

    // The same code in two categories is fine.
    EXPECT_NO_THROW(build(R"(<category><counter_set name="a"/><event event="1"/></category>
                             <category><counter_set name="b"/><event event="1"/></category>)"));
}

} // namespace
} // namespace vantor::xml
