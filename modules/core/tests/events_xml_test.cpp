/*
 * Checks how events.xml becomes categories, counter sets, option sets, events and SPE
 * descriptions, mostly from fragments wrapped in an events root. Counter sets shape the flow: they
 * are pooled from the whole document first, and categories then claim them in document order, so
 * many cases hinge on which element comes first. Categories without events are left out of the
 * model, which shifts the indexes the tests use. Fault cases compare the complete message, and the
 * last test goes through a file on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/codec_error.hpp"
#include "core/xml/counter_sets.hpp"
#include "core/xml/events_xml.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"

namespace vantor::xml {
namespace {

using vantor::testing::codec_failure_text;
using vantor::testing::parse_xml;

events_xml_t read(const std::string& body)
{
    return read_events_xml(*parse_xml("<events>" + body + "</events>"));
}

TEST(events_xml, reads_categories_counter_sets_options_and_events)
{
    const auto model = read(R"(
        <counter_set name="KV8_Brenna_A1_cnt" title="Core" count="6"/>
        <category name="  CPU é " counter_set="KV8_Brenna_A1_cnt" device_instance=" pmu " per_cpu="yes"
                  supports_event_based_sampling="yes">
            <option_set name=" widths ">
                <option name=" narrow " description=" n " event_delta="0"/>
                <option name="wide" event_delta="0x2"/>
            </option_set>
            <event event="0x11" title="Cycles" option_set="widths"/>
            <event event="0x8" supports_event_based_sampling="no" advanced="true"/>
            <counter_set name="ignored-here-but-pooled"/>
        </category>
        <category name="Empty">
            <counter_set name="KV8_Castra_B1_cnt"/>
            <option_set name="x"><option name="o"/></option_set>
        </category>
        <category name="Atrace-Counters"><event counter="atrace_x"/></category>
        <category name="My Ttrace"><event counter="ttrace_x"/></category>
        <category name="atrace"><event type="plain"/></category>
        <spe id="s" name="S"/>)");

    // Five categories are written but four are kept: Empty has a counter set and an option set but
    // no event, so it is dropped. The indexes below count only the kept ones.
    ASSERT_EQ(model.categories.size(), 4u);
    const auto& cpu = model.categories[0];
    EXPECT_EQ(cpu.name, "CPU é");
    EXPECT_EQ(cpu.device_instance, "pmu");
    EXPECT_TRUE(cpu.per_cpu);
    // The attribute's set first, then the children's.
    ASSERT_EQ(cpu.counter_sets.size(), 2u);
    EXPECT_EQ(cpu.counter_sets[1].name, "ignored-here-but-pooled");
    EXPECT_EQ(cpu.counter_sets[0].name, "KV8_Brenna_A1_cnt");
    EXPECT_EQ(cpu.counter_sets[0].title, "Core");
    EXPECT_EQ(cpu.counter_sets[0].count, 6u);

    // The set's name is trimmed before it becomes the key, which is why the event's
    // option_set="widths" finds " widths ".
    ASSERT_EQ(cpu.option_sets.count("widths"), 1u);
    const auto& options = cpu.option_sets.at("widths")->options;
    // Options are keyed by their event_delta: 0 for narrow, and 0x2, read as hexadecimal, for
    // wide.
    ASSERT_EQ(options.size(), 2u);
    EXPECT_EQ(options.at(0).name, "narrow");
    EXPECT_EQ(options.at(0).description, "n");
    EXPECT_EQ(options.at(2).name, "wide");

    ASSERT_EQ(cpu.events.size(), 2u);
    // This compares pointers, so the event must refer to the very set held in the category's map
    // and not to an equal one.
    EXPECT_EQ(cpu.events[0].option_set, cpu.option_sets.at("widths"));
    EXPECT_EQ(cpu.events[0].attributes.basic_properties.title, "Cycles");
    // The category's per_cpu flag is the events' per-core default.
    EXPECT_EQ(cpu.events[0].attributes.mode, counter_mode_t::per_core);
    // The first event says nothing about sampling and inherits the category's yes; the second
    // overrides it with its own no.
    EXPECT_TRUE(cpu.events[0].supports_event_based_sampling);
    EXPECT_FALSE(cpu.events[0].advanced);
    EXPECT_FALSE(cpu.events[1].supports_event_based_sampling);
    EXPECT_TRUE(cpu.events[1].advanced);
    EXPECT_EQ(cpu.events[1].option_set, nullptr);

    EXPECT_TRUE(model.categories[1].is_atrace_or_ttrace);
    EXPECT_TRUE(model.categories[2].is_atrace_or_ttrace);
    // The category is named atrace and still is not flagged, so the name alone does not decide.
    // Its one event has a type but no counter.
    EXPECT_FALSE(model.categories[3].is_atrace_or_ttrace);
    EXPECT_FALSE(cpu.is_atrace_or_ttrace);
    EXPECT_EQ(model.spe_descriptions.count("s"), 1u);

    const auto empty = read("");
    EXPECT_TRUE(empty.categories.empty());
    EXPECT_TRUE(empty.spe_descriptions.empty());
}

TEST(events_xml, counter_sets_are_claimed_once_in_document_order)
{
    // Every set is pooled before the first claim, wherever it is defined.
    const auto model = read(R"(
        <category name="A" counter_set="late_cnt"><event counter="a"/></category>
        <category name="B"><counter_set name="B_cnt"/><event counter="b"/></category>
        <counter_set name="late_cnt" title="Late"/>)");
    ASSERT_EQ(model.categories[0].counter_sets.size(), 1u);
    EXPECT_EQ(model.categories[0].counter_sets[0].title, "Late");
    EXPECT_EQ(model.categories[1].counter_sets.size(), 1u);
}

TEST(events_xml, exempt_counter_set_may_be_claimed_again)
{
    const std::string name(exempt_activity_counter_set_name);
    const auto model = read("<counter_set name=\"" + name + "\"/>" + "<category name=\"A\" counter_set=\"" + name +
                            "\"><event counter=\"a\"/></category>" + "<category name=\"B\" counter_set=\"" + name +
                            "\"><event counter=\"b\"/></category>");
    ASSERT_EQ(model.categories.size(), 2u);
    // Category A takes the only set of this name and B's claim is tolerated but comes away with
    // nothing. For an ordinary name a second claim is a fault, as the table in the next test
    // shows.
    EXPECT_EQ(model.categories[0].counter_sets.size(), 1u);
    EXPECT_EQ(model.categories[1].counter_sets.size(), 0u);

    // Claimed without ever being defined: no set, no error.
    const auto undefined = read("<category name=\"A\" counter_set=\"" + name + "\"><event counter=\"a\"/></category>");
    EXPECT_TRUE(undefined.categories[0].counter_sets.empty());
}

// Several cases turn on the order of claims. When a category names x both in its attribute and in
// a child, the attribute claims the set first and the child finds none left. A category without
// events is dropped only after claiming, so the next category cannot have its set.
TEST(events_xml, faults_report_their_messages)
{
    // Names are compared after trimming, so "x" and " x " are duplicates. Two options without an
    // event_delta share the same default and collide. Option sets belong to their own category:
    // the set s of the first category is not found by an event in the second. An option_set also
    // needs an event code, and a counter name does not replace it.
    const std::pair<std::string, std::string> cases[] = {
        {R"(<counter_set name=" "/>)", "counter_set is missing name"},
        {R"(<counter_set name="x"/><category><counter_set name=" x "/></category>)", "duplicated counter set names"},
        // A pool fault is found before any category fault.
        {R"(<category counter_set="nope"><event counter="a"/></category><counter_set/>)",
         "counter_set is missing name"},
        {R"(<category counter_set="nope"><event counter="a"/></category>)", "missing counter_set by name 'nope'"},
        {R"(<category counter_set="x"><counter_set name="x"/><event counter="a"/></category>)",
         "missing counter_set by name 'x'"},
        // A dropped category has still taken the sets it claimed.
        {R"(<category><counter_set name="x"/></category><category counter_set="x"><event counter="a"/></category>)",
         "missing counter_set by name 'x'"},
        {R"(<category><option_set><option name=" "/></option_set></category>)", "option is missing name"},
        {R"(<category><option_set><option name="a"/><option name="b"/></option_set></category>)",
         "duplicated option event_delta"},
        {R"(<category><option_set name="s"/><option_set name=" s"/></category>)", "duplicated option_set name"},
        {R"(<category><option_set name="s"/></category><category><event event="1" option_set="s"/></category>)",
         "missing option_set by name"},
        {R"(<category><event title="t"/></category>)", "event missing code or name"},
        {R"(<category><option_set name="s"/><event counter="c" option_set="s"/></category>)",
         "event has option_set but no event code"},
        {R"(<category><event event="1" metric="yes"/></category>)",
         "invalid combination of metric and system-wide counters"},
        {R"(<category per_cpu="yes"><event event="1" metric="yes" devtype_basic="gpu"/></category>)",
         "invalid combination of metric and system-wide device-type"},
        {R"(<spe id="a" name="A"/><spe id=" a" name="B"/>)", "duplicated spe id"},
    };
    // The two metric cases differ in their cause: the first category lacks per_cpu, while the
    // second has it but its event names the gpu device type, which conflicts with a metric in its
    // own way.
    for (const auto& [body, message] : cases) {
        EXPECT_EQ(codec_failure_text([&] { read(body); }), message + ": Invalid events.xml contents") << body;
    }

    // A wrong root element is an error, whereas an events root without children gives an empty
    // model.
    EXPECT_EQ(codec_failure_text([&] { read_events_xml(*parse_xml("<other/>")); }),
              "the specified path is invalid: Invalid events.xml contents");
    // Faults of the definitions and SPE descriptions pass through.
    EXPECT_EQ(codec_failure_text([&] { read(R"(<category><event counter="c" class="x"/></category>)"); }),
              "invalid class: Invalid counter xml element");
    // No spe element describes b, so the reference counts as missing. The suffix names the SPE
    // description and not events.xml, because the inner error is not rewrapped.
    EXPECT_EQ(codec_failure_text([&] { read(R"(<spe id="a" name="A" extends="b"/>)"); }),
              "missing or cyclical spe.parent-id reference: Invalid SPE target description xml");
}

TEST(events_xml, valid_event_shapes)
{
    const auto model = read(R"(
        <category per_cpu="yes"><event event="1" metric="yes"/><event type="t"/><event event="bad"/></category>
        <category><option_set name=""/><event event="2" option_set="  "/></category>)");
    ASSERT_EQ(model.categories.size(), 2u);
    // The category's per_cpu="yes" is what makes metric="yes" acceptable here; the same event
    // without it is a fault. An event with only a type is valid too.
    EXPECT_EQ(model.categories[0].events.size(), 3u);
    // A code that is not a number still counts as present and reads as 0, so the event is not
    // rejected for lacking a code or name.
    EXPECT_EQ(model.categories[0].events[2].attributes.event_code, event_code_t{0});
    // A blank option_set attribute names no set, so the unnamed set is unreachable.
    EXPECT_EQ(model.categories[1].option_sets.count(""), 1u);
    EXPECT_EQ(model.categories[1].events[0].option_set, nullptr);
}

TEST(events_xml, hostile_values)
{
    std::string activities;
    // Writes 150 numbered activities, more than the reader keeps, so that the cut-off at 100
    // checked below is really reached.
    for (int n = 1; n <= 150; ++n) {
        activities += " activity" + std::to_string(n) + "=\"a\" activity_color" + std::to_string(n) + "=\"1\"";
    }
    const std::string huge(4 << 20, 'n');
    // Malformed and overflowing numbers must not make the read fail: the count "-1x", the
    // oversized event_delta, the bare "0x", and the exponents in cores and multiplier all have to
    // be tolerated.
    const auto model = read("<category name=\"" + huge + "\"><counter_set name=\"s\" count=\"-1x\"/>" +
                            "<option_set name=\"o\"><option name=\"x\" event_delta=\"99999999999999999999999\"/>" +
                            "</option_set><event event=\"0x\" option_set=\"o\"" + activities + "/>" +
                            "<event counter=\"c\" cores=\"1e99\" multiplier=\"1e999\" color=\"#fff\"/></category>");
    const auto& category = model.categories.at(0);
    EXPECT_EQ(category.name.size(), huge.size());
    EXPECT_EQ(category.events.at(0).attributes.basic_properties.activities.size(), 100u);
    EXPECT_TRUE(category.events.at(0).attributes.event_code.has_value());
    // "#fff" is not in a number format the reader takes, so the colour ends as 0.
    EXPECT_EQ(category.events.at(1).attributes.basic_properties.colour, 0u);
}

TEST(events_xml, files)
{
    const vantor::testing::temporary_directory_t directory;
    const auto path = directory.path() / "events.xml";
    // Nothing has been written yet, and a missing file gives an empty model instead of an
    // exception.
    EXPECT_TRUE(read_events_xml_file(path).categories.empty());

    // The stream is a temporary, so it is closed when the statement ends and the reader finds the
    // whole text. Opening it again replaces what an earlier call wrote.
    const auto write = [&](const std::string& text) { std::ofstream(path, std::ios::binary) << text; };
    write("<?xml version=\"1.0\"?>\r\n<events><category name=\"A &amp; B\"><event counter=\"x\"/></category></events>");
    EXPECT_EQ(read_events_xml_file(path).categories.at(0).name, "A & B");

    const std::string broken = "<events><category>";
    write(broken);
    const auto expected_error = vantor::testing::parse_error_of(broken);
    // Confirms that the parser does reject this text. If it were accepted, the expectation below
    // would wait for a failure that never comes.
    EXPECT_NE(expected_error, tinyxml2::XML_SUCCESS);
    EXPECT_EQ(codec_failure_text([&] { read_events_xml_file(path); }),
              "events.xml could not be parsed. XMLError=" + std::to_string(expected_error) +
                  ": Invalid events.xml contents");
}

} // namespace
} // namespace vantor::xml
