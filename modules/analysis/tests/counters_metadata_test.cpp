/*
 * Checks that counter metadata written to counters.xml reads back as it was given, and pins the
 * exact text in between. The writer's tests add entries, save into a temporary directory and then
 * compare the file's text or pass the directory to the reader. Others feed hand-written documents
 * to the reader, or values outside their enumerations to the writer, and compare the failure text.
 * full_counter() and spe_description() supply shared input, and the expect_same helpers compare
 * what comes back. Keys change form on the way: signed decimal in the document, unsigned 32-bit in
 * the model.
 */
#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/db/write/metadata/db_counters_metadata_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/metrics/metric_lookup.hpp"
#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/xml/counter_attribute_reader.hpp"
#include "recording_log_sink.hpp"
#include "testing/allocation_guard.hpp"
#include "temporary_directory.hpp"
#include "xml_fixture.hpp"
#include "xmllint.hpp"

namespace vantor::analysis::db {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::read_text_file;
using testing::temporary_directory_t;
using testing::write_text_file;

constexpr const char* declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
// Has to be a metric the catalogue knows: the round trip test looks it up and takes its event
// names from there.
constexpr const char* known_metric = "KV8_Brenna_A1_metric_ipc";

// A counter with every field away from its default, in forms that the
// counter reader gives back unchanged.
capture_counter_attributes_t full_counter()
{
    capture_counter_attributes_t counter;
    counter_basic_properties_t& basic = counter.common.basic_properties;
    // The ampersand and angle brackets must come out escaped in the XML and come back as they
    // were.
    basic.title = "Title & <co>";
    basic.name = "Name";
    basic.description = "Desc";
    basic.units = "ns";
    // 0x12 shows the padding: a colour is written with eight hex digits, here as 0x00000012.
    basic.activities = {{"busy", 0x00ff0000}, {"idle", 0x12}};
    basic.multiplier = 0.5;
    basic.device_type = {basic_device_type_t::gpu, "Dulra-G1"};
    basic.counter_class = counter_class_t::activity;
    basic.counter_display = counter_display_t::hertz;
    basic.graph_rendering_type = graph_rendering_type_t::heatmap;
    basic.series_composition = series_composition_t::log10;
    basic.colour = 0xff00;
    basic.is_process_counter = is_process_counter_t::yes;
    // Static counters accept a max_device_no below this count only, so the 7 used in the round
    // trip is the largest that fits.
    basic.core_count = 8;
    basic.average_cores = true;
    basic.average_selection = true;
    basic.percentage = true;
    counter.common.counter_name = "ARM_event";
    counter.common.ftrace_regex = "re (\\d+)";
    counter.common.ftrace_tracepoint_name = "power/cpu_frequency";
    counter.common.ftrace_tracepoint_field = "state";
    counter.common.event_code = event_code_t{0x11};
    counter.common.mode = counter_mode_t::per_core;
    counter.common.derived = true;
    counter.device_instance = "dev0";
    counter.energy_counter_type = energy_counter_type_t::power;
    counter.cluster_no = cluster_no_t{2};
    counter.ebs_count = 1000;
    counter.alignment_supported = true;
    counter.selected = true;
    counter.from_ftrace = true;
    counter.hidden_by_default = true;
    counter.dynamic = true;
    counter.available_in_live = false;
    counter.high_resolution = true;
    return counter;
}

spe_target_description_t spe_description(const std::string& name)
{
    spe_target_description_t description;
    description.name = name;
    description.address_packets[0] = {spe_address_packet_description_t::type_t::instruction, "PC", "program counter"};
    // Indices are left with gaps, here 0 and 2 and for the events 1 and 6, so a reader that
    // numbered packets by position would be caught.
    description.address_packets[2] = {spe_address_packet_description_t::type_t::virtual_, "VA", ""};
    description.counter_packets[0] = {spe_counter_packet_description_t::type_t::latency, "total", "lat", "cycles"};
    description.data_source_packets[0x100] = {"L1", "level 1"};
    spe_event_packet_description_t event;
    event.filter_bit = 3;
    event.show_by_default = spe_event_packet_description_t::show_by_default_t::set;
    event.set_mode = spe_event_packet_description_t::set_mode_t::positive;
    event.condition_inverted = true;
    event.name = "retired";
    event.ratio_label = "r";
    event.set_label = "s";
    event.clear_label = "c";
    event.valid_op_types.insert({spe_valid_op_type_t::op_clazz_t::load_store, 0x01, 0x01});
    description.event_packets[1] = event;
    // Covers the opposite case of the first event: no filter bit, a condition bit instead, and no
    // valid operation types.
    spe_event_packet_description_t other = event;
    other.filter_bit = spe_event_packet_description_t::none_bit;
    other.condition_bit = 7;
    other.valid_op_types.clear();
    description.event_packets[6] = other;
    return description;
}

void expect_same_spe(const spe_target_description_t& a, const spe_target_description_t& b)
{
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.parent_id, b.parent_id);
    // With equal sizes, finding each index of a in b proves that both hold the same indices; at()
    // throws when one is missing. A failed size check leaves this function only, and the calling
    // test goes on.
    ASSERT_EQ(a.address_packets.size(), b.address_packets.size());
    for (const auto& [index, packet] : a.address_packets) {
        const auto& other = b.address_packets.at(index);
        EXPECT_EQ(std::tie(packet.type, packet.name, packet.description),
                  std::tie(other.type, other.name, other.description));
    }
    ASSERT_EQ(a.counter_packets.size(), b.counter_packets.size());
    for (const auto& [index, packet] : a.counter_packets) {
        const auto& other = b.counter_packets.at(index);
        EXPECT_EQ(std::tie(packet.type, packet.name, packet.description, packet.unit),
                  std::tie(other.type, other.name, other.description, other.unit));
    }
    ASSERT_EQ(a.data_source_packets.size(), b.data_source_packets.size());
    for (const auto& [index, packet] : a.data_source_packets) {
        const auto& other = b.data_source_packets.at(index);
        EXPECT_EQ(std::tie(packet.name, packet.description), std::tie(other.name, other.description));
    }
    ASSERT_EQ(a.event_packets.size(), b.event_packets.size());
    for (const auto& [bit, packet] : a.event_packets) {
        const auto& other = b.event_packets.at(bit);
        // Ties the fields into one comparison; a new field in the packet has to be added to both
        // sides to be checked.
        EXPECT_EQ(std::tie(packet.filter_bit, packet.condition_bit, packet.show_by_default, packet.set_mode,
                           packet.condition_inverted, packet.name, packet.description, packet.ratio_label,
                           packet.set_label, packet.clear_label),
                  std::tie(other.filter_bit, other.condition_bit, other.show_by_default, other.set_mode,
                           other.condition_inverted, other.name, other.description, other.ratio_label, other.set_label,
                           other.clear_label));
        EXPECT_EQ(packet.valid_op_types, other.valid_op_types);
    }
}

// The reader's view of a written counter: what the document does not carry
// (the key on the element, the metric flag) reads as its default.
capture_counter_attributes_t as_read(capture_counter_attributes_t counter)
{
    counter.key = {};
    counter.common.metric = false;
    return counter;
}

void expect_same_counter(const capture_counter_attributes_t& a, const capture_counter_attributes_t& b)
{
    // Compares printed XML, not members: a field that print_energy_counter leaves out cannot make
    // this fail.
    std::ostringstream printed_a;
    std::ostringstream printed_b;
    xml::print_energy_counter(printed_a, a);
    xml::print_energy_counter(printed_b, b);
    EXPECT_EQ(printed_a.str(), printed_b.str());
}

TEST(counters_metadata, one_counter_of_each_kind_round_trips)
{
    const capture_counter_attributes_t counter = full_counter();
    capture_counter_attributes_t metric = full_counter();
    metric.common.counter_name = known_metric;
    // Without a core count, yet noted at device 5 below: the test expects a metric to be read back
    // all the same, where a static counter would be refused.
    metric.common.basic_properties.core_count = 0;
    const spe_target_description_t big = spe_description("big");
    const spe_target_description_t little = spe_description("little");

    temporary_directory_t directory;
    write::counters_metadata_writer_t writer;
    // 0xFFFFFFFF is written as a signed key, -1, and has to come back as 0xFFFFFFFF.
    writer.add_static_counter(0, 0xFFFFFFFF, counter, 7);
    writer.add_userspace_annotation_counter(0, 20, counter, 3);
    writer.add_kernel_annotation_counter(0, 21, counter, 0);
    // The length is given because the name contains a zero character: 6 characters, the zero and 4
    // more make 11. Only the part before the zero, atrace, reaches the document.
    writer.add_atrace_counter(0, 22, std::string("atrace\0tail", 11), 0);
    // Devices 1 and 2 share one description and device 4 has another. The repeated add for device
    // 1 must not add an entry, so the reader finds three targets.
    writer.add_spe(0, 1, &big);
    writer.add_spe(0, 4, &little);
    writer.add_spe(0, 2, &big);
    writer.add_spe(0, 1, &big);
    // The highest device noted for a key counts: key 30 gets 5 and then 2, and the document says
    // 5. The notes come before the metric itself is added.
    writer.note_metric_max_device_no(0, {30, 31}, 5);
    writer.note_metric_max_device_no(0, {30}, 2);
    // The codes cover a plain event, one with a negative key and a type, and a code that the
    // catalogue has no name for. The key -2 comes back as 0xFFFFFFFE.
    const write::metric_event_description_t events[] = {
        {0x08, 40, metric_event_type_t::none},
        {0x11, -2, metric_event_type_t::cycles},
        {0x999, 41, metric_event_type_t::ret},
    };
    writer.add_metric(0, 30, metric, -3, 1000, 20, true, events);
    writer.save(directory.path());
    VANTOR_EXPECT_WELL_FORMED(directory / "counters.xml");

    const std::string text = read_text_file(directory / "counters.xml");
    EXPECT_THAT(text, HasSubstr("<vm vm=\"0\" key=\"-1\" max_device_no=\"7\"/>"));
    EXPECT_THAT(text, HasSubstr("multiplier=\"0.5\""));
    EXPECT_THAT(text, HasSubstr("color=\"0x0000ff00\""));
    EXPECT_THAT(text, HasSubstr("activity1=\"busy\" activity_color1=\"0x00ff0000\" activity2=\"idle\" "
                                "activity_color2=\"0x00000012\""));
    // Written in both states.
    EXPECT_THAT(text, HasSubstr("is_available_live=\"false\""));
    EXPECT_THAT(text, HasSubstr("<vm vm=\"0\" key=\"30\" sampling_event_key=\"-3\" sample_period=\"1000\" "
                                "strobe_period=\"20\" ebs_based=\"true\" max_device_no=\"5\">"));
    // Event codes are written in decimal, so 0x11 appears as 17.
    EXPECT_THAT(text, HasSubstr("<event code=\"17\" key=\"-2\" type=\"cycles\""));
    EXPECT_THAT(text, HasSubstr("<atrace_counter name=\"atrace\"><vm vm=\"0\" key=\"22\" max_device_no=\"0\"/>"));

    const read::counters_metadata_t model = read::read_counters_metadata(directory.path());
    ASSERT_EQ(model.static_counters.size(), 1u);
    const auto& static_entry = model.static_counters.at(0xFFFFFFFF).at(0);
    EXPECT_EQ(static_entry.max_device_no, 7u);
    expect_same_counter(*static_entry.counter, as_read(counter));

    const auto& user = model.userspace_annotation_counters.at(20).at(0);
    EXPECT_EQ(user.max_device_no, 3u);
    // Annotation counters carry only the basic properties, so those are printed and compared here
    // in place of a whole counter.
    std::ostringstream written_basic;
    std::ostringstream read_basic;
    xml::print_counter_basic_properties(written_basic, counter.common.basic_properties);
    xml::print_counter_basic_properties(read_basic, *user.counter);
    EXPECT_EQ(read_basic.str(), written_basic.str());
    EXPECT_EQ(model.kernel_annotation_counters.at(21).at(0).max_device_no, 0u);
    EXPECT_EQ(*model.atrace_counters.at(22).at(0).counter, "atrace");

    ASSERT_EQ(model.metrics.size(), 1u);
    expect_same_counter(model.metrics[0].counter, as_read(metric));
    const read::metric_vm_properties_t& vm = model.metrics[0].per_vm.at(0);
    EXPECT_EQ(vm.key, 30u);
    EXPECT_EQ(vm.sampling_event_key, 0xFFFFFFFDu);
    EXPECT_EQ(vm.sample_period, 1000u);
    EXPECT_EQ(vm.strobe_period, 20u);
    EXPECT_TRUE(vm.ebs_based);
    // The expected names come from the catalogue itself, so the test need not repeat them and
    // follows it when a name changes.
    const auto lookup = metrics::find_metric_for_counter(known_metric);
    ASSERT_TRUE(lookup);
    const std::string inst_name(lookup->descriptor->event_name(0x08));
    const std::string cycles_name(lookup->descriptor->event_name(0x11));
    // Without this an unnamed event would compare empty with empty and prove nothing.
    ASSERT_FALSE(inst_name.empty());
    // Events in document order, named by the catalogue where it knows them.
    EXPECT_THAT(vm.events, ElementsAre(std::pair{0x08u, read::metric_event_t{inst_name, 40, metric_event_type_t::none}},
                                       std::pair{0x11u, read::metric_event_t{cycles_name, 0xFFFFFFFE,
                                                                             metric_event_type_t::cycles}},
                                       std::pair{0x999u, read::metric_event_t{"", 41, metric_event_type_t::ret}}));

    // SPE: keyed by device, one shared description per `spe` element.
    ASSERT_EQ(model.spe_targets.at(0).size(), 3u);
    // Compares the handles, not the contents: devices 1 and 2 come from one element and point to
    // the same object.
    EXPECT_EQ(model.spe_targets.at(0).at(1), model.spe_targets.at(0).at(2));
    expect_same_spe(*model.spe_targets.at(0).at(1), big);
    expect_same_spe(*model.spe_targets.at(0).at(4), little);
}

TEST(counters_metadata, available_live_round_trips_in_both_states)
{
    // Both values are needed: one of them equals what an absent attribute reads as, and would come
    // back right even if the attribute were never written.
    for (const bool live : {true, false}) {
        capture_counter_attributes_t counter;
        counter.available_in_live = live;
        temporary_directory_t directory;
        write::counters_metadata_writer_t writer;
        writer.add_static_counter(0, 1, counter, 0);
        writer.save(directory.path());
        EXPECT_EQ(read::read_counters_metadata(directory.path()).static_counters.at(1).at(0).counter->available_in_live,
                  live);
    }
}

TEST(counters_metadata, a_failed_then_good_save_leaves_each_spe_once)
{
    const spe_target_description_t description = spe_description("d");
    write::counters_metadata_writer_t writer;
    writer.add_spe(0, 0, &description);
    temporary_directory_t directory;
    // Saving into a directory that does not exist throws, and the writer must stay usable: the
    // next lines add to it and save it again.
    EXPECT_THROW(writer.save(directory / "missing"), codec_exception_t);
    writer.add_static_counter(0, 1, capture_counter_attributes_t{}, 0);
    writer.save(directory.path());
    // A repeated save replaces the document and must not append the spe elements a second time.
    writer.save(directory.path());
    const std::string text = read_text_file(directory / "counters.xml");
    // First and last occurrence coincide when there is one. They would also do so with none, which
    // the count of targets at the end rules out.
    EXPECT_EQ(text.find("<spe>"), text.rfind("<spe>"));
    // The `spe` elements stay after all others.
    EXPECT_LT(text.find("<static_counter"), text.find("<spe>"));
    EXPECT_EQ(read::read_counters_metadata(directory.path()).spe_targets.at(0).size(), 1u);
}

// The blocks are independent: each has its own writer and, so that no earlier counters.xml is
// there, its own directory.
TEST(counters_metadata, writer_edges)
{
    {
        temporary_directory_t directory;
        write::counters_metadata_writer_t().save(directory.path());
        // A writer with nothing added still saves a document, an empty root element.
        EXPECT_EQ(read_text_file(directory / "counters.xml"), std::string(declaration) + "<counters/>");
    }
    {
        // Defaults: only the always-written attributes (is_available_live
        // among them, so that false reads back false); a metric without
        // events or a noted device.
        temporary_directory_t directory;
        write::counters_metadata_writer_t writer;
        writer.add_static_counter(0, 1, capture_counter_attributes_t{}, 0);
        writer.add_kernel_annotation_counter(0, 2, capture_counter_attributes_t{}, 0);
        // No device was noted for key 3, so its vm element has no max_device_no, in contrast to
        // the counters above it.
        writer.add_metric(0, 3, capture_counter_attributes_t{}, 0, 0, 0, false, {});
        writer.save(directory.path());
        const std::string always = "devtype_basic=\"cpu\" class=\"delta\" display=\"accumulate\" "
                                   "rendering_type=\"filled\" series_composition=\"stacked\" proc=\"maybe\"";
        // Compares the whole file, so an extra attribute, a changed order or any white space
        // fails. The kernel annotation element lacks mode and is_available_live because it holds
        // basic properties only.
        EXPECT_EQ(read_text_file(directory / "counters.xml"),
                  std::string(declaration) + "<counters><static_counter " + always +
                      " mode=\"system-wide\" is_available_live=\"true\"><vm vm=\"0\" key=\"1\" max_device_no=\"0\"/>"
                      "</static_counter><kernel_annotation_counter " +
                      always + "><vm vm=\"0\" key=\"2\" max_device_no=\"0\"/></kernel_annotation_counter><metric " +
                      always +
                      " mode=\"system-wide\" is_available_live=\"true\"><vm vm=\"0\" key=\"3\" "
                      "sampling_event_key=\"0\" sample_period=\"0\" strobe_period=\"0\" ebs_based=\"false\"/>"
                      "</metric></counters>");
    }
    {
        // An activity without a name writes its colour alone, one with colour
        // 0 its name alone; an unknown metric names no events and says so.
        testing::recording_log_sink_t sink;
        // The level is global to the process. It is lowered to trace so that the debug message
        // gets through, and the old value is put back after the save, for the tests that follow.
        const auto level = logging::global_min_level.exchange(logging::log_level_t::trace);
        capture_counter_attributes_t counter;
        // Activity attributes are numbered by position from 1, so the missing name and the zero
        // colour leave gaps: activity_color1 is followed by activity2.
        counter.common.basic_properties.activities = {{"", 5}, {"named", 0}};
        counter.common.counter_name = "nobody_metric_none";
        temporary_directory_t directory;
        write::counters_metadata_writer_t writer;
        const write::metric_event_description_t event{0x08, 1, metric_event_type_t::none};
        writer.add_metric(0, 3, counter, 0, 0, 0, false, {&event, 1});
        writer.save(directory.path());
        logging::global_min_level = level;
        const std::string text = read_text_file(directory / "counters.xml");
        EXPECT_THAT(text, HasSubstr("proc=\"maybe\" activity_color1=\"0x00000005\" activity2=\"named\" counter"));
        // Type none leaves the type attribute out.
        EXPECT_THAT(text, HasSubstr("<event code=\"8\" key=\"1\"/>"));
        std::vector<std::string> debug;
        for (const auto& record : sink.records()) {
            if (record.level == logging::log_level_t::debug) {
                debug.push_back(record.text);
            }
        }
        ASSERT_EQ(debug.size(), 1u);
        EXPECT_THAT(debug[0], ::testing::StartsWith("Failed to find metric processor for {"));
    }
    {
        // Two description objects with equal contents are two targets.
        const spe_target_description_t a = spe_description("same");
        const spe_target_description_t b = spe_description("same");
        temporary_directory_t directory;
        write::counters_metadata_writer_t writer;
        // The repeated add of a for the same device must leave a single vm in the first element,
        // which the text below shows by the second element following at once.
        writer.add_spe(0, 0, &a);
        writer.add_spe(0, 0, &a);
        writer.add_spe(0, 1, &b);
        writer.save(directory.path());
        const std::string text = read_text_file(directory / "counters.xml");
        EXPECT_THAT(text, HasSubstr("<vm vm=\"0\" device_no=\"0\"/></spe><spe>"));
        EXPECT_THAT(text, HasSubstr("<event bit=\"6\" condition-bit=\"7\" show-by-default=\"set\""));
        EXPECT_THAT(text,
                    HasSubstr("<valid-op-type class=\"load-store\" sub-class=\"0x01\" sub-class-mask=\"0x01\"/>"));
    }
    {
        temporary_directory_t directory;
        // The text names the file without its directory, so it can be compared in full.
        EXPECT_EQ(testing::codec_failure_text([&] { write::counters_metadata_writer_t().save(directory / "missing"); }),
                  "counters.xml could not be written due to 4: Could not write metadata file to db");
    }
}

// Counters made as the document is saved print as the same counters added
// to the document do, after every other element, the spe ones too.
TEST(counters_metadata, printed_static_counters_are_the_added_ones_byte_for_byte)
{
    capture_counter_attributes_t with_zero = full_counter();
    // The explicit length of 8 keeps the part after the zero in the string; the document must stop
    // at cut, in both ways of adding.
    with_zero.common.basic_properties.name = std::string("cut\0here", 8);
    with_zero.common.basic_properties.activities.clear();
    // The last key has its top bit set: 0x80000001 is written as -2147483647, while max_device_no
    // is written unsigned, as 4294967295.
    const std::vector<write::static_counter_t> counters{
        {.key = 0, .counter = capture_counter_attributes_t{}, .max_device_no = 0},
        {.key = 7, .counter = full_counter(), .max_device_no = 3},
        {.key = 0x80000001, .counter = with_zero, .max_device_no = 0xFFFFFFFF},
    };
    const spe_target_description_t spe = spe_description("spe");
    const auto written = [&](bool printed, bool with_spe) {
        temporary_directory_t directory;
        write::counters_metadata_writer_t writer;
        if (with_spe) {
            writer.add_spe(1, 2, &spe);
        }
        if (printed) {
            // The callback fills in the counter for an index when the writer asks for it, so what
            // it refers to must still exist at save().
            writer.add_printed_static_counters(
                5, counters.size(), [&](std::size_t index, write::static_counter_t& counter) { counter = counters[index]; });
        } else {
            for (const write::static_counter_t& counter : counters) {
                writer.add_static_counter(5, counter.key, counter.counter, counter.max_device_no);
            }
        }
        writer.save(directory.path());
        return read_text_file(directory / "counters.xml");
    };
    const std::string printed = written(true, false);
    // Compared without an spe element, since with one the places differ: added counters stand
    // before it, printed ones after it.
    EXPECT_EQ(printed, written(false, false));
    EXPECT_THAT(written(true, true), HasSubstr("</spe><static_counter "));
    EXPECT_THAT(printed, HasSubstr("title=\"Title &amp; &lt;co&gt;\" name=\"cut\" description"));
    EXPECT_THAT(printed, HasSubstr("<vm vm=\"5\" key=\"-2147483647\" max_device_no=\"4294967295\"/>"));
}

// A saved document of printed counters holds one of them at a time: 4,000
// cost what 1,000 do, where a tree of them held kilobytes each.
TEST(counters_metadata, printed_static_counters_are_not_held)
{
    if (!::vantor::testing::allocation_guard_t::available()) {
        GTEST_SKIP() << "counting allocations needs the sanitizer runtime";
    }
    const capture_counter_attributes_t counter = full_counter();
    const auto allocated = [&](std::size_t count) {
        temporary_directory_t directory;
        write::counters_metadata_writer_t writer;
        // Sets key and counter only; max_device_no keeps the value the writer hands over.
        writer.add_printed_static_counters(0, count, [&](std::size_t index, write::static_counter_t& printed) {
            printed.key = static_cast<std::uint32_t>(index);
            printed.counter = counter;
        });
        // Starts after the counters are registered, so only the save is counted.
        const ::vantor::testing::allocation_guard_t guard;
        writer.save(directory.path());
        return guard.allocated_bytes();
    };
    const std::size_t fewer = allocated(1000);
    // The 3,000 further counters may cost 65,536 bytes together, under 22 each, which leaves no
    // room to keep even a small part of each one.
    EXPECT_LT(allocated(4000), fewer + 64 * 1024);
}

TEST(counters_metadata, enumerations_outside_their_tables_fail)
{
    // Covers the add and the save in one try, because either may raise the assertion; a call that
    // raises nothing gives a text that no case here expects.
    const auto failure = [](const std::function<void(write::counters_metadata_writer_t&)>& call) {
        write::counters_metadata_writer_t writer;
        try {
            call(writer);
            temporary_directory_t directory;
            writer.save(directory.path());
        } catch (const assertion_failure_t& failure) {
            return std::string(failure.what());
        }
        return std::string("<none>");
    };
    capture_counter_attributes_t counter;
    counter.common.basic_properties.counter_class = static_cast<counter_class_t>(5);
    EXPECT_EQ(failure([&](auto& w) { w.add_static_counter(0, 0, counter, 0); }), "Invalid counter_class_t");
    // Starts over from a default counter, so that the energy type is the only bad value.
    counter = {};
    counter.energy_counter_type = static_cast<energy_counter_type_t>(9);
    EXPECT_EQ(failure([&](auto& w) { w.add_static_counter(0, 0, counter, 0); }), "Invalid energy_counter_type_t");
    const write::metric_event_description_t event{1, 1, static_cast<metric_event_type_t>(3)};
    EXPECT_EQ(failure([&](auto& w) {
                  w.add_metric(0, 0, {}, 0, 0, 0, false, {&event, 1});
              }),
              "Unexpected metric_event_type_t");
    spe_target_description_t description = spe_description("d");
    description.address_packets[0].type = static_cast<spe_address_packet_description_t::type_t>(4);
    // The expected text ends in a space, and the comparison is exact.
    EXPECT_EQ(failure([&](auto& w) { w.add_spe(0, 0, &description); }),
              "Invalid spe_address_packet_description_t::type_t ");
    description = spe_description("d");
    description.event_packets[1].filter_bit = 64;
    EXPECT_EQ(failure([&](auto& w) { w.add_spe(0, 0, &description); }),
              "Invalid spe_event_packet_description_t::bit_t");
    EXPECT_EQ(failure([&](auto& w) { w.add_spe(0, 0, nullptr); }), "description != nullptr");
}

// The temporary directory goes out of scope on return, so the model must not depend on the file
// any more.
read::counters_metadata_t read_document(const std::string& text)
{
    temporary_directory_t directory;
    write_text_file(directory / "counters.xml", text);
    return read::read_counters_metadata(directory.path());
}

std::string reader_failure(const std::string& text)
{
    try {
        // The assertion is caught first and gives its bare text; another exception gets a prefix,
        // so that a case can tell the two kinds of failure apart.
        read_document(text);
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "<none>";
}

TEST(counters_metadata, reader_texts)
{
    // Leaves both elements open; a case that uses it closes them itself.
    const std::string metric_vm = "<metric counter=\"m\"><vm vm=\"0\" key=\"1\">";
    // The device cases show the limit: max_device_no must be below cores, so with 8 cores 7 passes
    // and 8 fails, and without cores only 0 passes. Types are matched whole and with case, so
    // neither Cycles nor cycle counts as cycles. Repeats are refused for a counter's key and VM, a
    // metric's VM, an event code within it, and an SPE device.
    const struct {
        std::string body;
        std::string failure;
    } cases[] = {
        {"<static_counter><vm vm=\"0\" key=\"1\" max_device_no=\"0\"/></static_counter>", "<none>"},
        {"<static_counter><vm vm=\"0\" key=\"1\" max_device_no=\"1\"/></static_counter>",
         "Unexpected max_device_no field in counters.xml"},
        {"<static_counter cores=\"8\"><vm vm=\"0\" key=\"1\" max_device_no=\"7\"/></static_counter>", "<none>"},
        {"<static_counter cores=\"8\"><vm vm=\"0\" key=\"1\" max_device_no=\"8\"/></static_counter>",
         "Unexpected max_device_no field in counters.xml"},
        {"<static_counter><vm vm=\"1\" key=\"1\"/></static_counter>", "Unexpected VM field in counters.xml"},
        {"<atrace_counter name=\"a\"><vm vm=\"0\" key=\"1\"/></atrace_counter>"
         "<atrace_counter name=\"b\"><vm vm=\"0\" key=\"1\" max_device_no=\"0\"/></atrace_counter>",
         "Duplicate counter in counters.xml: (1, 0, 0) == a"},
        {"<atrace_counter><vm vm=\"0\" key=\"1\" max_device_no=\"1\"/></atrace_counter>",
         "Unexpected max_device_no field in counters.xml"},
        {metric_vm + "</vm></metric>", "<none>"},
        {"<metric><vm vm=\"1\"/></metric>", "Unexpected VM field in counters.xml"},
        {"<metric><vm vm=\"0\"/><vm vm=\"0\"/></metric>", "vm_inserted"},
        {metric_vm + "<event code=\"1\" type=\"Cycles\"/></vm></metric>",
         "Unexpected type attribute value in metric defintion"},
        {metric_vm + "<event code=\"1\" type=\"cycle\"/></vm></metric>",
         "Unexpected type attribute value in metric defintion"},
        {metric_vm + "<event code=\"1\" key=\"1\"/><event code=\"1\" key=\"2\"/></vm></metric>", "inserted"},
        {"<spe><vm vm=\"0\" device_no=\"0\"/></spe>", "Missing SPE description element in counters.xml"},
        {"<spe><description id=\"d\" name=\"d\"/><vm vm=\"0\" device_no=\"0\"/><vm vm=\"0\" device_no=\"0\"/></spe>",
         "Duplicate SPE in counters.xml"},
        {"<spe><description id=\"d\" name=\"d\"/><vm vm=\"2\" device_no=\"0\"/></spe>",
         "Unexpected VM field in counters.xml"},
        {"<static_counter class=\"sometimes\"/>", "other: invalid class: Invalid counter xml element"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reader_failure("<counters>" + c.body + "</counters>"), c.failure) << c.body;
    }
    // The duplicate message prints the existing counter.
    EXPECT_THAT(reader_failure("<counters><static_counter name=\"first\"><vm vm=\"0\" key=\"4\"/></static_counter>"
                               "<static_counter><vm vm=\"0\" key=\"4\"/></static_counter></counters>"),
                ::testing::StartsWith("Duplicate counter in counters.xml: (4, 0, 0) == {"));
}

TEST(counters_metadata, reader_edges)
{
    temporary_directory_t empty;
    // No counters.xml at all, an empty one, a cut-off one and one with another root element each
    // give an empty model, not a failure.
    EXPECT_TRUE(read::read_counters_metadata(empty.path()).metrics.empty());
    EXPECT_TRUE(read_document("").static_counters.empty());
    EXPECT_TRUE(read_document("<counters><static_counter").static_counters.empty());
    EXPECT_TRUE(
        read_document("<other><static_counter><vm vm=\"0\"/></static_counter></other>").static_counters.empty());

    // One document with several incomplete elements: an event without key or type, a nameless
    // atrace counter, metrics with no VM or no events, and an spe element without a vm.
    const read::counters_metadata_t model =
        read_document("<counters><metric counter=\"a\"><vm vm=\"0\" key=\"5\"><event code=\"9\"/></vm></metric>"
                      "<atrace_counter><vm vm=\"0\" key=\"2\"/></atrace_counter><metric counter=\"b\"/>"
                      "<metric counter=\"c\"><vm vm=\"0\" key=\"5\"/></metric>"
                      "<spe><description id=\"d\" name=\"d\"/></spe></counters>");
    // Metrics are a plain list: equal keys are both kept.
    ASSERT_EQ(model.metrics.size(), 3u);
    EXPECT_EQ(model.metrics[0].counter.common.counter_name, "a");
    EXPECT_EQ(model.metrics[0].per_vm.at(0).events.find(9)->type, metric_event_type_t::none);
    // A metric without a vm element is still kept, with nothing per VM.
    EXPECT_TRUE(model.metrics[1].per_vm.empty());
    EXPECT_EQ(model.metrics[2].per_vm.at(0).key, 5u);
    EXPECT_EQ(*model.atrace_counters.at(2).at(0).counter, "");
    // The description alone adds nothing; a target comes from a vm element.
    EXPECT_TRUE(model.spe_targets.empty());
}

} // namespace
} // namespace vantor::analysis::db
