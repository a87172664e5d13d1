/*
 * Feeds small XML elements to the counter parsers and checks the results mostly in printed form,
 * so parser and printer are tested together. Missing attributes take defaults, and unreadable
 * numbers fall back to a default or to 0, while a bad word in an attribute such as class or
 * display raises an error. Some values depend on others: the class picks the display default, the
 * core count affects the device type, and a modifier acts as the inverse of a multiplier. The last
 * tests leave the parser out and check the print functions and the rules for device names.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/codec_error.hpp"
#include "core/xml/counter_attribute_reader.hpp"
#include "core/xml/counter_attributes.hpp"
#include "core/xml/counter_sets.hpp"
#include "xml_fixture.hpp"

namespace vantor::xml {
namespace {

using vantor::testing::codec_failure_text;
using vantor::testing::xml_element_t;

counter_attributes_t read(const std::string& element, bool per_core_default = false)
{
    // The element fixture is a temporary that lives until the end of this full expression, so the
    // result must not point into the XML.
    return parse_counter_attributes(*xml_element_t(element), per_core_default);
}

std::string printed(const counter_attributes_t& definition)
{
    std::ostringstream out;
    print_counter_definition(out, definition);
    return out.str();
}

TEST(counter_attributes, element_without_attributes_reads_defaults)
{
    const auto definition = read("<event/>");
    EXPECT_EQ(printed(definition),
              "{ basic_properties={ title=, name=, description=, units=, activities=[], multiplier=1, "
              "device_type={ basic_device_type=system_wide, name= }, counter_class=delta, "
              "counter_display=accumulate, graph_rendering_type=filled, series_composition=stacked, colour=0x0, "
              "is_process_counter=maybe, core_count=0, average_cores=0, average_selection=0, percentage=0 }, "
              "counter_name=, ftrace_regex=, ftrace_tracepoint_name=, ftrace_tracepoint_field=, event_code={}, "
              "mode=system_wide, derived=0, metric=0 }");

    // With the flag set, the missing attributes give one core and per-core mode, and the device
    // becomes a CPU instead of system-wide.
    const auto per_core = read("<event/>", true);
    EXPECT_EQ(per_core.basic_properties.core_count, 1u);
    EXPECT_EQ(per_core.mode, counter_mode_t::per_core);
    EXPECT_EQ(per_core.basic_properties.device_type.basic_device_type, basic_device_type_t::cpu);
    EXPECT_EQ(per_core.basic_properties.device_type.name, "");
}

TEST(counter_attributes, every_attribute_is_read)
{
    // The raw string needs the delimiter x, because the regex attribute contains a closing bracket
    // followed by a quote. type is given as well and loses to counter.
    const auto definition = read(
        R"x(<event title="Clock" name="Cycles &amp; more" description="d" units="Hz" multiplier="2.5" class="ABSOLUTE"
                  display="hertz" rendering_type="Line" series_composition="stack" color="0x10" proc="yes"
                  cores="4" per_cpu="yes" mode="per-core" average_cores="1" average_selection="on" percentage="TRUE"
                  counter="KV8_Brenna_A1_cnt" type="ignored" regex="v=(\d+)" tracepoint="sched:x" arg="f"
                  event="0x1B" derived="yes" metric="yes" devtype_basic="gpu" devtype_name="Dulra-G9"
                  activity1="idle" activity_color1="0x00ff00" activity2="busy" activity_color2="-1"/>)x");
    // Values are normalised on the way: ABSOLUTE becomes absolute, stack becomes stacked, 0x1B
    // becomes 27, and the colour -1 becomes its 32-bit form 0xffffffff.
    EXPECT_EQ(printed(definition),
              "{ basic_properties={ title=Clock, name=Cycles & more, description=d, units=Hz, "
              "activities=[{idle, 0xff00}, {busy, 0xffffffff}], multiplier=2.5, "
              "device_type={ basic_device_type=gpu, name=Dulra-G9 }, counter_class=absolute, "
              "counter_display=hertz, graph_rendering_type=line, series_composition=stacked, colour=0x10, "
              "is_process_counter=yes, core_count=4, average_cores=1, average_selection=1, percentage=1 }, "
              "counter_name=KV8_Brenna_A1_cnt, ftrace_regex=v=(\\d+), ftrace_tracepoint_name=sched:x, "
              "ftrace_tracepoint_field=f, event_code={27}, mode=per_core, derived=1, metric=1 }");
}

// One element and a piece of text its printed form must contain, which keeps a row independent of
// the fields it is not about.
struct attribute_case_t {
    const char* element;
    bool per_core_default;
    const char* expected; // a fragment of the printed definition
};

// The first rows pull apart the mode and the core count. per_core="yes" gives one core, and
// per_core="no" gives none even when the caller's default is true. mode="per-core" alone leaves
// the count at 0, and with it the device stays system-wide.
TEST(counter_attributes, attribute_rules)
{
    // Activity colours must fit a signed 32-bit number and are then shown unsigned: -0x10 gives
    // 0xfffffff0 and 2147483647 still fits, while 0xFFFFFFFF is too large and gives 0. A leading 0
    // means octal, so 010 is 8 and 08 cannot be read. A modifier of 4 gives a multiplier of 0.25,
    // and an empty multiplier or modifier counts as not given.
    const attribute_case_t cases[] = {
        // Mode: exact "per-core" under per_cpu, any case without it.
        {R"(<e per_cpu="false" mode="PER-CORE"/>)", false, "mode=per_core"},
        {R"(<e mode="anything"/>)", false, "mode=system_wide"},
        // per-core mode without cores: no cores, so system-wide device.
        {R"(<e mode="per-core"/>)", false, "basic_device_type=system_wide"},
        {R"(<e per_core="yes"/>)", false, "core_count=1"},
        {R"(<e per_core="no"/>)", true, "core_count=0"},
        // Scale.
        {R"(<e multiplier="" modifier="4"/>)", false, "multiplier=0.25"},
        {R"(<e multiplier="2" modifier=""/>)", false, "multiplier=2"},
        {R"(<e multiplier="lots"/>)", false, "multiplier=1"},
        // A zero or endless modifier would scale every value to infinity.
        {R"(<e modifier="0"/>)", false, "multiplier=1"},
        {R"(<e modifier="-0"/>)", false, "multiplier=1"},
        {R"(<e modifier="inf"/>)", false, "multiplier=1"},
        // Class and its display default.
        {R"(<e class="Absolute"/>)", false, "counter_display=maximum"},
        {R"(<e class="activity"/>)", false, "counter_display=average"},
        {R"(<e class="constant"/>)", false, "counter_display=accumulate"},
        // Activities stop at the first gap.
        {R"(<e activity1="a" activity_color1="1" activity3="c" activity_color3="3"/>)", false, "activities=[{a, 0x1}]"},
        {R"(<e activity1="a" activity_color1=""/>)", false, "activities=[]"},
        // Activity colours in C notation; unreadable ones are 0.
        {R"(<e activity1="a" activity_color1="+7"/>)", false, "[{a, 0x7}]"},
        {R"(<e activity1="a" activity_color1="-0x10"/>)", false, "[{a, 0xfffffff0}]"},
        {R"(<e activity1="a" activity_color1="010"/>)", false, "[{a, 0x8}]"},
        {R"(<e activity1="a" activity_color1="08"/>)", false, "[{a, 0x0}]"},
        {R"(<e activity1="a" activity_color1="0x"/>)", false, "[{a, 0x0}]"},
        {R"(<e activity1="a" activity_color1="0b101"/>)", false, "[{a, 0x5}]"},
        {R"(<e activity1="a" activity_color1="0xFFFFFFFF"/>)", false, "[{a, 0x0}]"},
        {R"(<e activity1="a" activity_color1="2147483647"/>)", false, "[{a, 0x7fffffff}]"},
        {R"(<e activity1="a" activity_color1="99999999999999999999"/>)", false, "[{a, 0x0}]"},
        // Device type.
        {R"(<e devtype_basic="GPU" devtype_name="gpu"/>)", false, "basic_device_type=gpu, name= }"},
        {R"(<e devtype_basic="video" devtype_name="V1"/>)", false, "basic_device_type=video, name=V1 }"},
        {R"(<e devtype_basic="System-Wide"/>)", false, "basic_device_type=system_wide, name= }"},
        // Event codes: present but unreadable still counts, as 0.
        {R"(<e event="27"/>)", false, "event_code={27}"},
        {R"(<e event="nonsense"/>)", false, "event_code={0}"},
        {R"(<e event="18446744073709551615"/>)", false, "event_code={18446744073709551615}"},
        // A present but empty counter wins over type.
        {R"(<e counter="" type="T"/>)", false, "counter_name=,"},
        {R"(<e type="T"/>)", false, "counter_name=T,"},
        // Unsigned attributes that do not parse take their defaults.
        {R"(<e cores="many" color="red"/>)", false, "colour=0x0"},
        {R"(<e series_composition="LOG10" proc="No"/>)", false, "series_composition=log10"},
    };
    // A comma at the end of a fragment closes the value, so "counter_name=T," cannot match a
    // longer name.
    for (const auto& c : cases) {
        // The element is parsed again for the message, so a failing row shows its whole
        // definition.
        EXPECT_NE(printed(read(c.element, c.per_core_default)).find(c.expected), std::string::npos)
            << c.element << " gave " << printed(read(c.element, c.per_core_default));
    }
}

TEST(counter_attributes, invalid_values_fail_with_their_messages)
{
    // Words are compared whole and untrimmed: Absolute with a trailing space is refused, although
    // its case would not matter. For mode the case does matter once per_cpu is true. The last row
    // has two faults and shows that class is read before proc.
    const std::pair<const char*, const char*> cases[] = {
        {R"(<e multiplier="2" modifier="4"/>)", "cannot define multiplier and modifier attributes together"},
        {R"(<e per_cpu="true" mode="Per-Core"/>)", "per_cpu=true but mode!=per-core"},
        {R"(<e per_cpu="true" mode="system-wide"/>)", "per_cpu=true but mode!=per-core"},
        {R"(<e class="Absolute "/>)", "invalid class"},
        {R"(<e devtype_basic=""/>)", "invalid devtype_basic"},
        {R"(<e devtype_basic="npu"/>)", "invalid devtype_basic"},
        {R"(<e display="mean"/>)", "invalid display"},
        {R"(<e rendering_type="pie"/>)", "invalid rendering_type"},
        {R"(<e series_composition="stacks"/>)", "invalid series_composition"},
        {R"(<e proc="perhaps"/>)", "invalid proc"},
        // The first fault in reading order decides.
        {R"(<e proc="perhaps" class="bad"/>)", "invalid class"},
    };
    for (const auto& [element, message] : cases) {
        EXPECT_EQ(codec_failure_text([&] { read(element); }), std::string(message) + ": Invalid counter xml element")
            << element;
    }

    // The error code is checked on its own as well, so that callers can tell this failure apart
    // without reading the text.
    try {
        read(R"(<e class="x"/>)");
        FAIL() << "no exception";
    } catch (const codec_exception_t& error) {
        EXPECT_EQ(error.code(), make_error_code(codec_error_t::invalid_counter_xml_element));
    }
}

TEST(counter_attributes, energy_attributes)
{
    const auto read_energy = [](const std::string& element) {
        return parse_energy_attributes(*xml_element_t(element));
    };
    const auto defaults = read_energy("<counter/>");
    EXPECT_TRUE(defaults.available_in_live);
    EXPECT_FALSE(defaults.hidden_by_default);
    EXPECT_FALSE(defaults.cluster_no.has_value());
    EXPECT_EQ(defaults.common.mode, counter_mode_t::system_wide);

    // A constant counter is hidden even when hide_by_default says false. An unreadable cluster
    // counts as given and becomes 0, whereas a missing one stays without a value.
    const auto constant = read_energy(R"(<counter class="constant" hide_by_default="false" cluster="x"/>)");
    EXPECT_TRUE(constant.hidden_by_default);
    EXPECT_EQ(constant.cluster_no, cluster_no_t{0});

    // Some attributes fill a field of another name: count goes to ebs_count and alignment to
    // alignment_supported. The cluster 0x2 is read as hexadecimal.
    const auto full = read_energy(R"(<counter key="12" device_instance="pmu0" energy_type="Power" cluster="0x2"
        count="1000" alignment="yes" selected="1" from_ftrace="on" hide_by_default="true" dynamic="yes"
        is_available_live="no" high_resolution="true" counter="E"/>)");
    std::ostringstream out;
    print_energy_counter(out, full);
    EXPECT_NE(out.str().find("counter_name=E,"), std::string::npos);
    EXPECT_NE(out.str().find(", device_instance=pmu0, key=12, energy_counter_type=power, cluster_no={2}, "
                             "ebs_count=1000, alignment_supported=1, selected=1, from_ftrace=1, hidden_by_default=1, "
                             "dynamic=1, available_in_live=0, high_resolution=1 }"),
              std::string::npos)
        << out.str();

    EXPECT_EQ(codec_failure_text([&] { read_energy(R"(<counter energy_type="heat"/>)"); }),
              "invalid energy_type: Invalid counter xml element");
    // The class is checked before anything else.
    EXPECT_EQ(codec_failure_text([&] { read_energy(R"(<counter class="x" multiplier="1" modifier="1"/>)"); }),
              "invalid class: Invalid counter xml element");
}

TEST(counter_attributes, out_of_range_enumerations_print_their_number)
{
    std::ostringstream out;
    // Values without a name, negative ones included, print as type and number; a named value
    // prints its bare name.
    out << static_cast<series_composition_t>(3) << ' ' << static_cast<counter_display_t>(9) << ' '
        << static_cast<counter_mode_t>(-1) << ' ' << counter_class_t::incident;
    EXPECT_EQ(out.str(), "series_composition_t(3) counter_display_t(9) counter_mode_t(-1) incident");

    // Colours leave the stream in decimal.
    counter_basic_properties_t properties;
    properties.colour = 255;
    std::ostringstream stream;
    // The colour is printed in hex, so the number chained on after it shows whether the stream is
    // back in decimal: it must come out as 255, not ff.
    print_counter_basic_properties(stream, properties) << 255;
    EXPECT_NE(stream.str().find("colour=0xff"), std::string::npos);
    EXPECT_TRUE(stream.str().ends_with(" }255"));
}

TEST(counter_attributes, dulra_device_names)
{
    // The flags are the expected answers of the five predicates called below, in the same order.
    struct name_case_t {
        basic_device_type_t kind;
        std::string name;
        bool architecture, keswy_or_later, tolbrin, vestral, vestral_or_later;
    };
    const auto gpu = basic_device_type_t::gpu;
    const std::string prefix = "Dulra-";
    // An architecture name is recognised for a CPU too, but the other four answers need a GPU. A
    // series mark is judged by what follows it: the T mark with 7 is tolbrin and with x keswy or
    // later, while the G mark is accepted with 9 and refused with x. The oldest mark counts even
    // with nothing after it; the T and G marks alone do not. An architecture name may carry a
    // suffix, as in Dulra-Ormsel-x.
    const name_case_t cases[] = {
        {gpu, "Dulra-Vestral", true, false, false, true, true},
        {gpu, "Dulra-Tolbrin", true, false, true, false, true},
        {gpu, "Dulra-Keswy", true, true, false, false, true},
        {gpu, "Dulra-Ormsel-x", true, true, false, false, true},
        {basic_device_type_t::cpu, "Dulra-Ormsel", true, false, false, false, false},
        {gpu, prefix + dulra_oldest_series_mark, false, false, false, true, true},
        {gpu, prefix + dulra_oldest_series_mark + "50", false, false, false, true, true},
        {basic_device_type_t::display, prefix + dulra_oldest_series_mark, false, false, false, false, false},
        {gpu, prefix + dulra_t_series_mark + "7", false, false, true, false, true},
        {gpu, prefix + dulra_t_series_mark + "x", false, true, false, false, true},
        {gpu, prefix + dulra_g_series_mark + "9", false, true, false, false, true},
        {gpu, prefix + dulra_g_series_mark + "x", false, false, false, false, false},
        {gpu, prefix + dulra_t_series_mark, false, false, false, false, false},
        {gpu, prefix + dulra_g_series_mark, false, false, false, false, false},
        {gpu, "Dulra-", false, false, false, false, false},
        {gpu, "Quentaro-G9", false, false, false, false, false},
    };
    // In each row the last flag is true exactly when one of the three before it is. All five
    // predicates run on each row, so a rule that grows too wide for one group is caught by the
    // rows of another.
    for (const auto& c : cases) {
        const counter_device_type_t device{c.kind, c.name};
        EXPECT_EQ(is_dulra_architecture_name(device), c.architecture) << c.name;
        EXPECT_EQ(is_dulra_keswy_or_later_name(device), c.keswy_or_later) << c.name;
        EXPECT_EQ(is_dulra_tolbrin_name(device), c.tolbrin) << c.name;
        EXPECT_EQ(is_dulra_vestral_name(device), c.vestral) << c.name;
        EXPECT_EQ(is_dulra_vestral_or_later_name(device), c.vestral_or_later) << c.name;
    }
}

} // namespace
} // namespace vantor::xml
