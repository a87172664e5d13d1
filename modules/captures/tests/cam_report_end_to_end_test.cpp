// The CAM report of an ozq capture, end to end: a capture directory whose
// data file holds two "ANNOTATE 1" channels with CAM records (types 11 to
// 16) and a "PERFETTO" and a "DULRA_GPU_TIMELINE" channel goes through the
// report driver with the library's generators, the CAM report asked for.
// The loaded views are checked against a table, and report-new/cam is read
// again by the independent decoder, whose jobs must equal a table and whose
// views and tracks must equal the loaded ones.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis/report/cam_generator.hpp"
#include "cam_report_decoder.hpp"
#include "captures/generate_report.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "external_channel_capture.hpp"
#include "gpu_timeline_streams.hpp"
#include "temporary_directory.hpp"
#include "testing/annotation_writer.hpp"
#include "xml_fixture.hpp"

namespace vantor::captures {
namespace {

namespace fs = std::filesystem;
using analysis::report::cam_report_contents_t;
using analysis::report::cam_track_node_t;
using analysis::report::test::decode_cam_report;
using analysis::report::test::definition_lines;
using analysis::report::test::loaded_definitions;
using ::vantor::testing::annotation_writer_t;
using ::vantor::testing::bytes_t;

constexpr std::uint64_t base = 50'000'000'000; // the VM's monotonic base, ns
const bytes_t colour{0x11, 0x22, 0x33, 0x44};  // ordinal 0x44112233

// Thread 31 of process 30 draws view 9. Its first track comes before the
// view and waits for it; "Compute" names a parent defined after it and is
// parked until then. Job 40 is complete; job 41 starts, gets its
// dependencies and stops; job 42 never stops; job 43 names a track no one
// defined.
bytes_t frames_channel()
{
    const auto t = static_cast<std::int64_t>(base);
    annotation_writer_t s(31, 30);
    s.record(11).number(9).number(2).number(-1).text("Queue");
    s.record(13).number(9).text("Frames");
    s.record(11).number(9).number(4).number(3).text("Compute");
    s.record(11).number(9).number(3).number(2).text("Shader core");
    s.record(12).number(9).number(40).number(2).number(t + 1000).number(500).raw(colour);
    s.number(-1).number(2).number(38).number(39).text("draw");
    s.record(14).number(9).number(41).number(4).number(t + 1200).raw(colour).text("compute");
    s.record(15).number(9).number(41).number(t + 1300).number(40).number(1).number(40);
    s.record(16).number(9).number(41).number(t + 1600);
    s.record(14).number(9).number(42).number(3).number(t + 1700).raw(colour).text("open");
    s.record(14).number(9).number(43).number(99).number(t + 1750).raw(colour).text("nowhere");
    return s.bytes();
}

// Thread 32 of the same process draws view 10: a complete job linked to
// job 7, and two left open.
bytes_t other_channel()
{
    const auto t = static_cast<std::int64_t>(base);
    annotation_writer_t s(32, 30);
    s.record(13).number(10).text("Other");
    s.record(11).number(10).number(1).number(-1).text("CPU");
    s.record(12).number(10).number(50).number(1).number(t + 1100).number(5).raw(colour);
    s.number(7).number(0).text("other");
    s.record(14).number(10).number(51).number(1).number(t + 1150).raw(colour).text("left open");
    s.record(14).number(10).number(52).number(1).number(t + 1160).raw(colour).text("left open too");
    return s.bytes();
}

std::string tree(const std::vector<cam_track_node_t>& nodes)
{
    std::string text;
    for (const auto& node : nodes) {
        text += (text.empty() ? "" : ", ") + std::to_string(node.uid) + " '" + node.name + "'";
        if (!node.children.empty()) {
            text += " [" + tree(node.children) + "]";
        }
    }
    return text;
}

// One line per loaded view: stream key, uid, name, track tree and labels
// by id.
std::vector<std::string> loaded_views(const cam_report_contents_t& contents)
{
    std::vector<std::string> lines;
    for (const auto& [key, view] : contents.views) {
        std::string line = std::to_string(key) + ": view " + std::to_string(view.view_uid) + " '" + view.name +
                           "' tracks " + tree(view.tracks) + " labels";
        for (std::uint32_t id = 0; id < view.labels.size(); ++id) {
            line += " " + std::to_string(id) + "='" + view.labels.at(id) + "'";
        }
        lines.push_back(line);
    }
    return lines;
}

struct open_fixture_t {
    quiet_progress_monitor_factory_t progress;
    simple_thread_executor_t executor{progress, 2};
    cancellation_predicate_t cancellation;
    const db::dbgen_feature_flags_t flags{true, true, true, true, true};

    std::optional<report_object_t> open(const fs::path& capture, const analysis::analysis_options_t& options)
    {
        return generate_report(capture, options, cancellation, executor, nullptr, nullptr, flags);
    }
};

// What the capture's first event (the tessly submit, 900 ns after the base)
// makes of the channels. View 9 keeps its track tree, the parked "Compute"
// under its parent, and jobs 40 and 41 (its dependencies record replacing
// the start's empty link); job 42 stays open and job 43 had no track. View
// 10 keeps job 50 and drops its two open jobs. The render stages make the
// Dulra Timeline view: device, process, context and fragment stream tracks,
// and three stages placed one after the other on their queue, each linked
// to the one before.
const std::vector<std::string> expected_views{
    "0: view 9 'Frames' tracks 2 'Queue' [3 'Shader core' [4 'Compute']] labels 0='draw' 1='compute'",
    "1: view 10 'Other' tracks 1 'CPU' labels 0='other'",
    "2: view 20220613 'Dulra Timeline' tracks 1 'Device 0xffffffffffffffff' [2 'PID 100' [3 'Context 42' [7 "
    "'Fragment stream']]] labels 0='S: 0'",
};
const std::set<std::string> expected_warnings{"CAM analysis: The analysis dropped 1 cam jobs",
                                              "CAM analysis: The analysis dropped 2 cam jobs"};
// The decoder's lines: view (stream key, uid, vm, name, process), track
// (uid, parent, name), job (key, uid, track, start, end, label, text,
// linked job, dependencies, ordinal). The process is the database's unique
// id of process 30.
constexpr const char* expected_decoding = R"(view 0 9 0 "Frames" 2
track 2 4294967295 "Queue"
track 3 2 "Shader core"
track 4 3 "Compute"
job 100 40 2 100 600 "draw" "" 4294967295 [38,39] 1141973555
job 300 41 4 300 700 "compute" "" 40 [40] 1141973555
view 1 10 0 "Other" 2
track 1 4294967295 "CPU"
job 200 50 1 200 205 "other" "" 7 [] 1141973555
view 2 20220613 0 "Dulra Timeline" -1
track 1 4294967295 "Device 0xffffffffffffffff"
track 2 1 "PID 100"
track 3 2 "Context 42"
track 7 3 "Fragment stream"
job 100 1 7 100 101 "S: 0" "Submission: 0" 4294967295 [] 0
job 101 2 7 101 102 "S: 0" "Submission: 0" 1 [] 0
job 102 3 7 102 103 "S: 0" "Submission: 0" 2 [] 0
)";

std::set<std::string> warning_texts(const analysis::report::cam_report_t& report)
{
    std::set<std::string> texts;
    for (const auto& w : report.warnings) {
        texts.insert(w.title + ": " + w.text);
    }
    return texts;
}

TEST(cam_report_end_to_end, annotation_cam_records_and_a_gpu_timeline_become_the_loaded_report)
{
    ::vantor::testing::temporary_directory_t directory;
    ::vantor::testing::write_text_file(directory / "captured.xml",
                                       "<captured version=\"1\" type=\"perf\" protocol=\"965\"><target "
                                       "cores=\"1\"/></captured>");
    ozqformat::test::write_external_capture_file(directory.path(), base,
                                                 {{"ANNOTATE 1", frames_channel()},
                                                  {"ANNOTATE 1", other_channel()},
                                                  {"PERFETTO", ozqformat::test::perfetto_stream(base)},
                                                  {"DULRA_GPU_TIMELINE", ozqformat::test::tessly_stream(base)}});
    open_fixture_t f;
    std::optional<report_object_t> report = f.open(directory.path(), {.cam_report = true});
    ASSERT_TRUE(report.has_value());
    const auto* cam = report->reports().cam_report.get();
    ASSERT_NE(cam, nullptr);
    ASSERT_NE(cam->contents, nullptr);
    EXPECT_EQ(report->reports().samples_report, nullptr);
    EXPECT_EQ(report->reports().spe_report, nullptr);

    EXPECT_EQ(loaded_views(*cam->contents), expected_views);
    EXPECT_EQ(warning_texts(*cam), expected_warnings);

    const fs::path cam_directory = directory / "report-new" / "cam";
    if (std::system("/usr/bin/python3 -c '' 2>/dev/null") == 0) {
        const auto decoded = decode_cam_report(cam_directory, directory.path());
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, expected_decoding);
        EXPECT_EQ(definition_lines(*decoded), loaded_definitions(*cam->contents));
    } else {
        ADD_FAILURE() << "/usr/bin/python3 is not installed: the decoder did not run";
    }

    // The report set goes before the generation result its contents refer
    // to; the next open reuses both databases and loads the same report.
    const auto written = fs::last_write_time(cam_directory / "warnings.xml");
    report.reset();
    std::optional<report_object_t> reopened = f.open(directory.path(), {.cam_report = true});
    ASSERT_TRUE(reopened.has_value());
    ASSERT_NE(reopened->reports().cam_report, nullptr);
    ASSERT_NE(reopened->reports().cam_report->contents, nullptr);
    EXPECT_FALSE(reopened->generation_result().regenerate_reports);
    EXPECT_EQ(loaded_views(*reopened->reports().cam_report->contents), expected_views);
    EXPECT_EQ(warning_texts(*reopened->reports().cam_report), expected_warnings);
    EXPECT_EQ(fs::last_write_time(cam_directory / "warnings.xml"), written);
}

} // namespace
} // namespace vantor::captures
