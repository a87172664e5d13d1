// Counter, activity and idle events through the database's counter family
// into a capture database read back; and what counters.xml then says of
// the series.

#include "ozqformat/db/counter_stream_family.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/codec_error.hpp"
#include "ozqformat/capture/detail/pass_two_documents.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "cam_capture_reader.hpp"
#include "pass_one_test_support.hpp"
#include "pass_two_test_support.hpp"
#include "temporary_directory.hpp"

namespace vantor::ozqformat::db {
namespace {

using events::counter_key_kind_t;
using test::capture_reader_t;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::vantor::db::db_key_of;

const dbgen_feature_flags_t all_on(true, true, true, true, true);
// The third switch is the one for counters; idle records depend on it too.
const dbgen_feature_flags_t counters_off(true, true, false, true, true);

// Builds the parts of a counter definition that these tests vary. The activities are only resized,
// not filled in, because their number is what limits the slot of an activity event.
capture_counter_attributes_t counter(std::int32_t key, basic_device_type_t device, counter_class_t counter_class,
                                     std::uint32_t core_count = 0, std::size_t activities = 0)
{
    capture_counter_attributes_t c;
    c.key = static_cast<counter_key_t>(key);
    c.common.basic_properties.device_type.basic_device_type = device;
    c.common.basic_properties.counter_class = counter_class;
    c.common.basic_properties.core_count = core_count;
    c.common.basic_properties.is_process_counter = is_process_counter_t::no;
    c.common.basic_properties.activities.resize(activities);
    return c;
}

// A pass-two state with the database's families over a temporary
// database; its capture defines the given static counters.
struct family_fixture_t {
    explicit family_fixture_t(const dbgen_feature_flags_t& flags,
                              const std::vector<capture_counter_attributes_t>& counters = {})
        : state(flags, 965, [](db_writer_event_consumer_t& c) { return make_db_stream_families(c); })
    {
        // The definitions must be in place before the first event is sent, since a series first
        // met without one is remembered as having none.
        for (const auto& c : counters) {
            state.inputs.properties.counters[c.key] = analysis::db::write::copy_counter_consumer_description(c);
        }
    }

    db_writer_event_consumer_t& writer() { return state.state->writer(); }

    // Events only enter the queue here. What they do to the writer may be read after drain.
    template <class event_t>
    void send(std::int64_t t, event_t event)
    {
        state.state->queue().enqueue(t, std::move(event));
    }

    // The queue has to be emptied before finish, or the last events would reach a writer that has
    // already ended its capture. Tests that call drain themselves run both steps again through
    // close, the second time with no events waiting.
    void drain()
    {
        state.state->queue().drain();
        writer().finish();
    }

    // The state is closed before its files are read, so that the reader sees the finished
    // database. It is given the flags that the database was written with.
    capture_reader_t close()
    {
        drain();
        state.close();
        return capture_reader_t(state.files.read(state.flags));
    }

    test::pass_two_state_fixture_t state;
};

// The first field is fixed at 0, and a value has no task unless one is given. Key and kind
// together name the series, so one number may stand for different series in different kinds.
events::counter_event_t value(counter_key_kind_t kind, std::int32_t key, std::int64_t v,
                              std::optional<task_id_t> task = std::nullopt)
{
    return events::counter_event_t{std::uint32_t{0}, task, key, kind, v};
}

// Each kind's series lands under its own root key, in a directory of its
// key widened unsigned (kinds 0, 1, 4) or with its sign (2, 3); a series
// without definition caches "none" and leaves no directory.
TEST(counter_stream_family, every_key_kind_under_its_root_key)
{
    // The negative key shows the difference in widening: -6 keeps its sign in the database, while
    // -5 below does not.
    family_fixture_t f(all_on, {counter(-6, basic_device_type_t::system_wide, counter_class_t::absolute)});
    auto& registry = f.writer().counter_key_registry();
    // Annotation counters get their definitions while the capture is read, so these go into the
    // writer's registry and not into the static definitions of the fixture. The kind is part of
    // the registry's key.
    registry.dynamic_counter_definitions[{-5, counter_key_kind_t::userspace_annotation_counter}] =
        counter(-5, basic_device_type_t::system_wide, counter_class_t::absolute);
    registry.dynamic_counter_definitions[{9, counter_key_kind_t::kernel_annotation_counter}] =
        counter(9, basic_device_type_t::system_wide, counter_class_t::absolute);
    // A metric takes its definition from the perf state, under the key that its values carry, here
    // 2.
    f.state.inputs.vm_state.perf_state.metric_event_keys[2] = state::metric_event_t{{90}, 0x11, 1};

    f.send(10, value(counter_key_kind_t::userspace_annotation_counter, -5, 1, task_id_t{3, 3}));
    // No definition was set up for atrace key 3. This kind gets its series without one, which is
    // why the loop below leaves it out.
    f.send(11, value(counter_key_kind_t::atrace_counter, 3, 60, task_id_t{3, 3}));
    f.send(12, value(counter_key_kind_t::static_counter, -6, 7));
    f.send(13, value(counter_key_kind_t::metric, 2, 100));
    f.send(14, value(counter_key_kind_t::kernel_annotation_counter, 9, 4, task_id_t{3, 4}));
    // Without definitions: twice each, nothing written.
    for (const std::int64_t t : {20, 21}) {
        // The round at 20 meets keys that are still unknown, the one at 21 meets the answer
        // remembered from the first. Both have to drop the value.
        f.send(t, value(counter_key_kind_t::userspace_annotation_counter, 11, 1));
        f.send(t, value(counter_key_kind_t::static_counter, 12, 1));
        f.send(t, value(counter_key_kind_t::metric, 13, 1));
        f.send(t, value(counter_key_kind_t::kernel_annotation_counter, 14, 1));
    }
    f.drain();
    // The registry lists the keys that got a series, so 11 to 14 must not appear. It holds -5 with
    // its sign, although the directory is named by the unsigned form.
    EXPECT_THAT(registry.userspace_annotation_keys, ElementsAre(-5));
    EXPECT_THAT(registry.atrace_keys, ElementsAre(3));
    EXPECT_THAT(registry.static_keys, ElementsAre(-6));
    EXPECT_THAT(registry.metric_keys, ElementsAre(2));
    EXPECT_THAT(registry.kernel_annotation_keys, ElementsAre(9));
    const auto reader = f.close();

    struct series_t {
        db_root_type_key_t root;
        std::uint64_t directory;
    };
    // The key -5 taken as an unsigned 32-bit number is 4294967291, or 0xFFFFFFFB. The key -6 goes
    // through db_key_of as a signed number instead.
    for (const series_t& s :
         std::vector<series_t>{{db_root_type_key_t::userspace_annotation_counter_values, 0xFFFFFFFBu},
                               {db_root_type_key_t::atrace_counter_values, 3},
                               {db_root_type_key_t::counter_values, db_key_of(std::int32_t{-6})},
                               {db_root_type_key_t::metric_counter_values, 2},
                               {db_root_type_key_t::kernel_annotation_counter_values, 9}}) {
        const auto stream = reader.series_stream(s.root, s.directory);
        ASSERT_TRUE(stream) << static_cast<int>(s.root);
        // A metric's per-CPU delta waits for a thread to run on the CPU.
        if (s.root != db_root_type_key_t::metric_counter_values) {
            EXPECT_FALSE(reader.stream_rows(*stream).empty()) << static_cast<int>(s.root);
        }
    }
    // A stream here would mean that a value without a definition had still created its directory.
    for (const auto& [root, key] : std::vector<std::pair<db_root_type_key_t, std::uint64_t>>{
             {db_root_type_key_t::userspace_annotation_counter_values, 11},
             {db_root_type_key_t::counter_values, 12},
             {db_root_type_key_t::metric_counter_values, 13},
             {db_root_type_key_t::kernel_annotation_counter_values, 14}}) {
        EXPECT_FALSE(reader.series_stream(root, key)) << static_cast<int>(root);
    }
}

// Activity stops: device 0 without a device number; a device beyond the
// core count is kept and raises the greatest device number; the slot is
// clamped to the last activity. Kinds 1 and 3 have no activity streams.
TEST(counter_stream_family, activity_stops_and_switches)
{
    // Four cores make 3 the greatest device number at the start, and three activities allow the
    // slots 0 to 2.
    family_fixture_t f(all_on, {counter(4, basic_device_type_t::gpu, counter_class_t::activity, 4, 3)});
    f.send(10, events::activity_stop_event_t{std::nullopt, std::nullopt, 4, counter_key_kind_t::static_counter, 1});
    // Device 5 is above the 3 that the core count gives, so the greatest number rises to 5. Slot 7
    // is written as 2.
    f.send(11, events::activity_stop_event_t{5u, std::nullopt, 4, counter_key_kind_t::static_counter, 7});
    // Device 2 is in range and stays as it is, slot 9 becomes 2, and the value -1 shows how a
    // negative number is stored.
    f.send(12, events::activity_switch_event_t{2u, std::nullopt, 4, counter_key_kind_t::static_counter, 9, -1});
    // The same key under the atrace kind has no activity stream, so this event must leave no
    // fourth row.
    f.send(13, events::activity_stop_event_t{1u, std::nullopt, 4, counter_key_kind_t::atrace_counter, 1});
    f.drain();
    const auto* stream =
        f.writer().stream_sets().counters.find_activity_series(db_root_type_key_t::activity, counter_key_t{4});
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->max_device_no(), 5u);
    const auto reader = f.close();
    const auto activity = reader.series_stream(db_root_type_key_t::activity, 4);
    ASSERT_TRUE(activity);
    std::vector<std::string> rows;
    // A row shows its timestamp, its sequence number in the stream and its bytes. The tag is 01
    // for a stop and 00 for a switch. The switch value -1 is stored as the unsigned 32-bit number
    // 0xFFFFFFFF in groups of seven bits, lowest first, which gives four bytes FF and a last 0F.
    // The utid -1 is stored signed and needs the single byte 7F.
    for (const auto& row : reader.stream_rows(*activity)) {
        rows.push_back(std::to_string(row.key) + "/" + std::to_string(row.sequence) + ": " + test::hex(row.bytes));
    }
    // Tag, slot, device, utid (-1: 7F), and for switches the value.
    EXPECT_THAT(rows, ElementsAre("10/0: 01 01 00 7F", "11/1: 01 02 05 7F", "12/2: 00 02 02 7F FF FF FF FF 0F"));
}

// Idle records: the core and the online byte; with counters off nothing is
// written.
TEST(counter_stream_family, idle_records)
{
    for (const bool on : {true, false}) {
        family_fixture_t f(on ? all_on : counters_off);
        f.send(10, events::idle_event_t{3, true});
        // Core 300 does not fit into seven bits: 300 is 2 * 128 + 44, so the low group 44 is
        // written with its top bit set as AC, followed by 02. Core 3 above takes one byte.
        f.send(20, events::idle_event_t{300, false});
        const auto reader = f.close();
        if (on) {
            EXPECT_THAT(reader.stream_hex(db_root_type_key_t::cpu_idle), ElementsAre("10/0: 03 01", "20/1: AC 02 00"));
        } else {
            EXPECT_THAT(reader.stream_hex(db_root_type_key_t::cpu_idle), IsEmpty());
        }
    }
}

// A file that cannot be opened gives an empty string and no error, so a missing document shows up
// as a failed match in the test.
std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// counters.xml of what the family wrote.
struct documents_fixture_t : family_fixture_t {
    using family_fixture_t::family_fixture_t;

    // The state is drained but not closed, because the document inputs still refer to it and to
    // its stream sets.
    std::string counters_xml()
    {
        drain();
        return write_and_read();
    }

    std::string write_and_read()
    {
        // The values are matched to the fields by position, so this list has to follow the order
        // in which the inputs declare them.
        capture::detail::pass_two_document_inputs_t inputs{*state.state,
                                                           state.inputs.properties,
                                                           state.inputs.vm_state,
                                                           state.inputs.static_counters,
                                                           state.inputs.spe_targets,
                                                           state.inputs.atrace_counter_keys,
                                                           state.inputs.pool,
                                                           state.inputs.referenced,
                                                           state.inputs.allocator,
                                                           {},
                                                           cores,
                                                           first_summary,
                                                           summary_attributes,
                                                           metadata,
                                                           application_mode_vms};
        // The documents after counters.xml need a summary frame, which this
        // capture has none of.
        try {
            capture::detail::write_pass_two_documents(directory.path(), inputs);
        } catch (const codec_exception_t& error) {
            // The missing summary frame is the expected end of the call, and counters.xml has been
            // written by then. Another codec error is a real failure and goes on to the test.
            if (error.code() != make_error_code(codec_error_t::missing_summary_frame)) {
                throw;
            }
        }
        return read_text(directory.path() / "counters.xml");
    }

    vantor::testing::temporary_directory_t directory;
    capture::perfprotocol::core_cluster_map_t cores;
    // The optional holds a default summary here, so it counts as present although the capture has
    // no summary frame.
    std::optional<pass_one::first_summary_t> first_summary = pass_one::first_summary_t{};
    pass_one::summary_attributes_t summary_attributes;
    pass_one::metadata_records_t metadata;
    std::set<vm_uid_t> application_mode_vms;
};

// Every series in counters.xml: the static counter with its device count,
// an atrace key the mapper does not know without a name, two SPE devices
// of one description under one element.
TEST(counter_stream_family, counters_document_lists_every_series)
{
    // A core count of 4 becomes max_device_no 3 in the document, since devices count from 0.
    documents_fixture_t f(all_on, {counter(4, basic_device_type_t::gpu, counter_class_t::delta, 4)});
    f.state.inputs.properties.spe_descriptions[7].name = "spe";
    // Devices 0 and 1 are both bound to description 7, so the document names the description once
    // and puts a vm entry for each device under it.
    f.state.inputs.spe_targets.bind(0, 7);
    f.state.inputs.spe_targets.bind(1, 7);
    f.send(10, value(counter_key_kind_t::static_counter, 4, 1));
    // Key 77 was not given to the atrace mapper. The series is still listed, and its element has
    // no name attribute.
    f.send(10, value(counter_key_kind_t::atrace_counter, 77, 1));
    const std::string xml = f.counters_xml();
    EXPECT_THAT(xml, HasSubstr("<vm vm=\"0\" key=\"4\" max_device_no=\"3\"/>"));
    EXPECT_THAT(xml, HasSubstr("<atrace_counter><vm vm=\"0\" key=\"77\" max_device_no=\"0\"/></atrace_counter>"))
        << xml;
    EXPECT_THAT(xml, HasSubstr("<spe><description id=\"spe\" name=\"spe\"/><vm vm=\"0\" device_no=\"0\"/>"
                               "<vm vm=\"0\" device_no=\"1\"/></spe>"))
        << xml;
}

// A static counter with both a counter and an activity stream: their
// greatest device numbers must agree (3 and 3 give 3; 3 and 4 fail).
TEST(counter_stream_family, both_streams_of_a_static_counter_must_agree_on_devices)
{
    // An activity stream for 4 cores has 3 as its greatest device number and agrees with the
    // counter's 4 cores. One for 5 cores has 4 and does not.
    for (const std::uint64_t activity_cores : {4, 5}) {
        documents_fixture_t f(all_on, {counter(4, basic_device_type_t::gpu, counter_class_t::delta, 4)});
        f.send(10, value(counter_key_kind_t::static_counter, 4, 1));
        // The stream is added straight to the stream sets, so that it can have a core count other
        // than the one in the counter's definition. The counter value sent above is still in the
        // queue and makes its own stream during drain.
        f.writer().stream_sets().counters.get_or_add_activity_stream(counter_key_t{4}, 2, activity_cores);
        // The two streams are compared while the document is written, so the whole of counters_xml
        // runs inside failure_of.
        const std::string failure = ozqformat::testing::failure_of([&] { f.counters_xml(); });
        if (activity_cores == 4) {
            EXPECT_EQ(failure, "");
            EXPECT_THAT(read_text(f.directory.path() / "counters.xml"), HasSubstr("max_device_no=\"3\""));
        } else {
            // With both streams present the first half of the condition is false, so the
            // comparison of the device numbers decides, here 3 against 4.
            EXPECT_EQ(failure, "assertion: ((c_stream != nullptr) != (a_stream != nullptr)) || "
                               "(c_stream->get_max_device_no() == a_stream->get_max_device_no())");
        }
    }
}

} // namespace
} // namespace vantor::ozqformat::db
