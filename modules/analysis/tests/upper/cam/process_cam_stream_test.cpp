/*
 * Runs the cam analysis from end to end and compares the report with expected bytes. A test fills
 * a capture with definitions and packed records, analysis_t::run passes it through
 * run_cam_analysis with process_cam_stream as the step under test, and the outcome is read from
 * the report, the warnings or the raised text. Packed records carry neither field names nor types,
 * so the helpers must pass fields in the order and with the integer types that the decoders read.
 */
#include "analysis/cam/process_cam_stream.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assertion_text.hpp"
#include "cam_capture_fixture.hpp"
#include "cam_report_db_fixture.hpp"
#include "upper/cam/fake_record_cursor.hpp"
#include "testing/quiet_step_monitor.hpp"

namespace vantor::analysis::cam::test {
namespace {

using testing::assertion_text_of;
using ::vantor::db::db_root_type_key_t;

using silent_progress_t = vantor::testing::quiet_step_monitor_t<simple_progress_step_t>;

// Typed, because encoded() takes each field's type from its argument; a bare std::nullopt would
// not say what kind of value is absent.
const std::optional<std::int64_t> no_handle;

std::vector<std::uint8_t> render_stage(std::int64_t duration, std::int64_t queue, std::int64_t event_id,
                                       std::vector<std::string> labels = {})
{
    // The leading 0 is the tag the event decoder insists on. Submission 5 and sequence 1 are the
    // same for every stage, so the labelled job below reads "S: 5"; the three handles and the
    // stage are absent.
    return encoded(std::uint8_t{0}, duration, queue, std::int64_t{5}, std::int64_t{1}, event_id, no_handle, no_handle,
                   no_handle, labels, std::optional<std::uint32_t>());
}

// VM 2's Perfetto stream: one device, one OpenGL context, one compute queue;
// the queue is defined before its context.
void write_definitions(cam_capture_t& capture)
{
    // The number before the bytes selects the kind of definition: 2 is a queue, 1 a context, 0 a
    // device. This one is queue 1 of context 1, the queue the valid stages name.
    capture.write_raw_definition(
        db_root_type_key_t::perfetto_trace, 2, 2,
        encoded(std::int64_t{1}, std::int64_t{1}, std::int64_t{3}, std::int32_t{0}, std::string("compute")));
    // Context 1 of device 1 with pid 7. Its handle 70000 is 0x11170, which the report shows as
    // 0x00011170.
    capture.write_raw_definition(
        db_root_type_key_t::perfetto_trace, 2, 1,
        encoded(std::int64_t{1}, std::int64_t{1}, std::int32_t{7}, std::int64_t{70000}, std::int32_t{1}));
    capture.write_raw_definition(db_root_type_key_t::perfetto_trace, 2, 0,
                                 encoded(std::int64_t{1}, std::int64_t{-1}, std::int32_t{0}));
}

// Owns what a run leaves behind, so that a test can still look at the report and the warnings
// after run() has returned.
struct analysis_t {
    cam_report_db_t report;
    warning_tracker_t warnings;
    cancellation_predicate_t cancellation;

    // A damaged record leaves this call as a raised assertion, not as a return value.
    bool run(cam_capture_t& capture_db)
    {
        const auto& capture = capture_db.read();
        const capture_cam_directory_t cam_directory(capture, capture.child_directory_id(db_root_type_key_t::cam),
                                                    ::vantor::db::db_node_kind_t::directory);
        silent_progress_t progress;
        return run_cam_analysis(capture, report.cam_directory(), progress, cancellation, cam_directory, warnings,
                                process_cam_stream);
    }
};

TEST(process_cam_stream, the_analysis_writes_each_render_stage_stream_as_a_report_stream)
{
    cam_capture_t capture;
    capture.add_cam_directory();
    write_definitions(capture);
    capture.write_raw(db_root_type_key_t::perfetto_trace, 2, 100, render_stage(50, 1, 1, {"t9"}));
    capture.write_raw(db_root_type_key_t::perfetto_trace, 2, 120, render_stage(10, 1, 2));
    // Queue 4 is never defined. The stage yields the warning below and no job, and the analysis
    // still succeeds.
    capture.write_raw(db_root_type_key_t::perfetto_trace, 2, 130, render_stage(10, 4, 3));
    // The GPU layer's dispatch of tag 9, in frame 0.
    capture.write_raw(db_root_type_key_t::gpu_layer_timeline, 2, 90,
                      encoded(std::uint8_t{3}, std::int64_t{9}, std::int64_t{0}, std::int64_t{0}, std::int64_t{0},
                              std::vector<std::string>{}));
    analysis_t analysis;
    ASSERT_TRUE(analysis.run(capture));

    std::vector<std::string> warnings;
    for (const warning_t& w : analysis.warnings.take_all()) {
        warnings.push_back(w.title + ": " + w.text);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{"Dulra Timeline: hw event #3 has references to undefined resources"});

    const auto stream = analysis.report.stream(0);
    std::vector<std::int64_t> tokens;
    for (const definition_t& d : stream.definitions) {
        tokens.push_back(d.token);
    }
    // view, device, process, context and compute tracks; the tessly label
    // and event definition of the tagged stage; the name of the other.
    EXPECT_EQ(tokens, (std::vector<std::int64_t>{0, 2, 2, 2, 2, 3, 4, 1}));
    EXPECT_EQ(stream.definitions[1].payload.back(), 'f'); // "Device 0xffffffffffffffff"
    // 0x12 is the length of the text, 18 characters: "Context", a space and ten characters of
    // padded hex.
    EXPECT_EQ(stream.definitions[3].payload, (bytes_t{0x03, 0x02, 0x12, 'C', 'o', 'n', 't', 'e', 'x', 't', ' ',
                                                      '0',  'x',  '0',  '0', '0', '1', '1', '1', '7', '0'}));
    EXPECT_EQ(stream.definitions[7].payload, (bytes_t{0x00, 0x04, 'S', ':', ' ', '5'}));
    ASSERT_EQ(stream.blocks.size(), 1U);
    ASSERT_EQ(stream.blocks[0].size(), 2U);
    // The described job, then the labelled one on the same compute track (4),
    // placed after it and depending on it.
    EXPECT_EQ(analysis.report.record(stream.blocks[0][0]),
              (bytes_t{0x01, 0x04, 0xE4, 0x00, 0x96, 0x01, 0x01, 0x01, 0x00}));
    const std::string text = "Submission: 5";
    // The second stage was recorded from 120 to 130, but the first holds the queue until 150, so
    // it is placed from 150 to 151: 0x96 0x01 and 0x97 0x01. The text length fits one byte as long
    // as the text stays this short.
    bytes_t labelled{0x02, 0x04, 0x96, 0x01, 0x97, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(text.size())};
    labelled.insert(labelled.end(), text.begin(), text.end());
    labelled.insert(labelled.end(), {0x01, 0x00, 0x00});
    EXPECT_EQ(analysis.report.record(stream.blocks[0][1]), labelled);
}

TEST(process_cam_stream, a_stream_with_only_its_device_takes_a_report_stream_and_writes_nothing)
{
    cam_capture_t capture;
    capture.add_cam_directory();
    capture.write_raw_definition(db_root_type_key_t::perfetto_trace, 5, 0,
                                 encoded(std::int64_t{1}, std::int64_t{0}, std::int32_t{1}));
    analysis_t analysis;
    ASSERT_TRUE(analysis.run(capture));
    // The stream number in the report is counted from 0 and is not the capture's 5.
    EXPECT_EQ(analysis.report.stream_keys(), std::vector<cam_stream_counter_t>{0});
    EXPECT_TRUE(analysis.report.stream(0).definitions.empty());
}

TEST(process_cam_stream, a_damaged_record_ends_the_analysis_with_the_codec_text)
{
    cam_capture_t capture;
    capture.add_cam_directory();
    write_definitions(capture);
    // Tag 0, duration 50 and queue 1, then the bytes end where the submission id should begin.
    // Unlike an undefined queue, which costs only a warning, this stops the whole run.
    const std::uint8_t cut[] = {0x00, 0x32, 0x01};
    capture.write_raw(db_root_type_key_t::perfetto_trace, 2, 100, cut);
    analysis_t analysis;
    EXPECT_EQ(assertion_text_of([&] { analysis.run(capture); }), "failed to unpack value; chunk too short");
}

} // namespace
} // namespace vantor::analysis::cam::test
