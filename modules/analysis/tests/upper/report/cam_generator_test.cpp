/*
 * Runs the CAM report generator against small captures written on the spot, then checks the
 * returned report, the files it leaves on disk and whether the next open reuses or regenerates
 * them. A test creates a cam_generation_t, writes records through its capture, calls
 * finish_capture() to build the database result, and then calls generate() one or more times. The
 * fixture passes in its own render-stage processor, which counts its runs, adds warnings or
 * cancels on request, so tests can tell a new analysis from a reused report. warnings.xml serves
 * as the marker of a completed report, so many checks look for its presence, absence or write
 * time. Other tests feed truncated or malformed records, compare the files with an independent
 * decoder, and run the dump tool on a finished report.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <tuple>
#include <string>
#include <vector>

#include "../cam/cam_capture_fixture.hpp"
#include "cam_report_decoder.hpp"
#include "report_damage.hpp"
#include "analysis/analysis_options.hpp"
#include "analysis/db/write/metadata/db_executable_paths_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/db_generation_result.hpp"
#include "analysis/images/const_image_map.hpp"
#include "analysis/images/jitted_code_map_wrapper.hpp"
#include "analysis/report/cam_generator.hpp"
#include "analysis/report_set.hpp"
#include "jitdump/jitted_code_map.hpp"
#include "core/capture_layout.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "db/codec/codec.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/shell_text.hpp"
#include "temporary_directory.hpp"

namespace vantor::analysis::report {
namespace {

namespace capture_codec = ::vantor::db::codec;
using cam::test::cam_capture_t;
using test::decode_cam_report;
using test::definition_lines;
using test::loaded_definitions;

// Stands for "no uid" in two places: as the parent of a root track and as the linked job of a job
// without a link. The independent decoder prints it as 4294967295, the dump tool as a dash for a
// link.
constexpr std::uint32_t none = 0xFFFFFFFF;

// Keeps what progress monitors report so that tests can check it after the monitors are gone. Each
// monitor writes back through a reference to its factory, so the factory has to outlive every
// monitor it created. Labels are collected on creation, completions are summed over all monitors,
// and last_percent holds just the latest value from whichever monitor reported last.
struct recorded_factory_t final : percent_progress_monitor_factory_t {
    struct monitor_t final : percent_progress_monitor_t {
        explicit monitor_t(recorded_factory_t& owner) : owner_(owner) {}
        void set_label(std::string_view) override {}
        void set_percent(std::uint8_t percent) override { owner_.last_percent = percent; }
        void complete() override { ++owner_.completed; }
        void warning(std::string_view) override {}
        recorded_factory_t& owner_;
    };
    percent_progress_monitor_wrapper_t create(std::string_view label) override
    {
        labels.emplace_back(label);
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(*this));
    }
    std::vector<std::string> labels;
    int last_percent = 0;
    int completed = 0;
};

// A capture directory whose database holds CAM data, and the generation of
// its CAM report with a recording render-stage processor.
struct cam_generation_t {
    ::vantor::testing::temporary_directory_t root;
    // Built from root's path, so root has to stay declared above it; members are initialised in
    // declaration order and destroyed in reverse, which also keeps the temporary directory until
    // the members below are gone.
    capture_directory_t directory{root.path()};
    std::unique_ptr<cam_capture_t> capture;
    std::unique_ptr<db_generation_result_t> result;
    recorded_factory_t factory;
    // Constructed from factory, which is why factory is declared first and destroyed later.
    simple_thread_executor_t executor{factory, 1};
    analysis_options_t options{};
    // Held by pointer so that a test can swap in a fresh predicate after a cancel. generate()
    // dereferences it on each call, so the replacement takes effect at the next open.
    std::unique_ptr<cancellation_predicate_t> cancellation = std::make_unique<cancellation_predicate_t>();
    jitdump::jitted_code_map_t no_jitted_code;
    // Null until finish_capture() builds it, like result above; generate() dereferences both.
    std::unique_ptr<images::jitted_code_map_wrapper_t> jitted_code;
    std::shared_ptr<const images::const_image_map_t> image_map;
    // Counts the runs of the recording processor. An unchanged count across an open means the
    // report was reused, provided the capture holds a perfetto_trace record; the tests that
    // compare this count write one first.
    int render_stage_calls = 0;
    std::vector<std::string> render_stage_warnings;
    bool cancel_in_render_stages = false;

    // Prepares the database directory before the capture is opened on it: the directory must exist
    // before the two metadata writers save into it. The capture starts without CAM records, which
    // some tests rely on.
    cam_generation_t()
    {
        const auto db = directory.db_directory();
        std::filesystem::create_directories(db);
        db::write::executable_paths_metadata_writer_t(build_id_t{}).save(db);
        db::write::kernel_symbols_metadata_writer_t().save(db);
        capture = std::make_unique<cam_capture_t>(db);
    }

    // The capture's pair: a view with two tracks and a job, and one job
    // left open.
    void write_cam_data()
    {
        // The third argument of write() is the view uid of the stream, and the same number appears
        // inside the view definition. The 0 and -1 around it come back from the dump tool as vm 0
        // and process -1.
        capture->write(0, 0, 20220613, capture_codec::cam_view_definition_record_t{20220613, -1, "Timeline"});
        capture->write(0, 0, 20220613, capture_codec::cam_track_definition_record_t{none, 1, "GPU"});
        capture->write(0, 0, 20220613, capture_codec::cam_track_definition_record_t{1, 2, "Queue"});
        // Fields are track 2, job uid 1, duration 5, ordinal 0, no link, no dependencies, label
        // and text. Written at time 10, the job therefore runs from 10 to 15.
        capture->write(0, 10, 20220613, capture_codec::cam_job_record_t{2, 1, 5, 0, none, {}, "draw", ""});
        // Job 2 gets no stop record, so it never reaches the report and instead causes the warning
        // "The analysis dropped 1 cam jobs" that many tests expect.
        capture->write(0, 20, 20220613, capture_codec::cam_job_start_record_t{2, 2, 0, "open", ""});
    }

    // Turns what was written so far into the inputs of generate(), so it must run after the writes
    // and before the first generate(). It may be called again: the result is replaced first and
    // the jitted code wrapper is then rebuilt from the new result's applications and virtual
    // machines. Passing true marks the result as one whose reports have to be regenerated.
    void finish_capture(bool regenerate_reports = false)
    {
        capture->read();
        result =
            make_db_generation_result(directory, db::state_metadata_t{"capture", "edition", 1, 2, false, false, true},
                                      {}, {}, {}, regenerate_reports);
        jitted_code = std::make_unique<images::jitted_code_map_wrapper_t>(
            no_jitted_code, result->db_metadata_model.applications(), result->db_metadata_model.virtual_machines());
    }

    // Performs one open of the report and can be repeated on the same directory to test reuse.
    // Null means no report was produced. The operations argument lets the damage helpers
    // substitute their own file operations; the default leaves them as they are.
    std::unique_ptr<cam_report_t> generate(const report_file_operations_t& operations = {})
    {
        // Stands in for the real render-stage analysis. It ignores the streams it is given, so the
        // contents of the perfetto_trace record do not matter to it, and it captures this, which
        // is fine because the fixture outlives the call.
        const cam::render_stage_stream_processor_t processor = [this](cam::cam_analysis_context_t& context, vm_uid_t,
                                                                      cam::cam_stream_reader_t&,
                                                                      std::unique_ptr<cam::cam_stream_reader_t>&) {
            ++render_stage_calls;
            for (const auto& text : render_stage_warnings) {
                context.warnings.add_warning("Dulra Timeline", text, warning_severity_t::low, warning_category_t::cam);
            }
            // Cancels from inside the analysis, after the warnings were added, and returns false
            // to report that the stage did not finish. The flag stays raised afterwards, so a test
            // that wants another full run must replace the predicate as well as clear this switch.
            if (cancel_in_render_stages) {
                cancellation->cancel();
                return false;
            }
            return true;
        };
        const report_generation_inputs_t inputs{factory, executor,        *cancellation, options,
                                                *result, capture->read(), image_map,     *jitted_code};
        return cam_report_generation_helper_t::generate(operations, inputs, processor);
    }

    std::filesystem::path cam_directory() const { return root.path() / "report-new" / "cam"; }
};

// Flattens each warning to "title: text" so that a whole list can be compared at once. The order
// is that of the report's warning set, not the order in which the warnings were added.
std::vector<std::string> warning_texts(const cam_report_t& report)
{
    std::vector<std::string> texts;
    for (const auto& w : report.warnings) {
        texts.push_back(w.title + ": " + w.text);
    }
    return texts;
}

// Renders a track forest depth first as uid(name), with children in brackets. A space follows
// every node, the last one included, so a root 1 with the child 2 gives "1(GPU)[2(Queue) ] " and
// expected strings need those trailing spaces.
std::string tree(const std::vector<cam_track_node_t>& nodes)
{
    std::string text;
    for (const auto& node : nodes) {
        text += std::to_string(node.uid) + "(" + node.name + ")";
        if (!node.children.empty()) {
            text += "[" + tree(node.children) + "]";
        }
        text += " ";
    }
    return text;
}

// Reads at most size bytes and shrinks the result to what was really read. A shorter file gives
// fewer bytes and a file that cannot be opened gives none, so a caller can learn the length of a
// short file by asking for more than it should hold.
std::vector<std::uint8_t> head_of(const std::filesystem::path& path, std::size_t size)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

TEST(cam_generator, generates_the_report_database_and_loads_its_views)
{
    cam_generation_t generation;
    generation.write_cam_data();
    const std::uint8_t record[] = {0};
    // Gives the capture a render-stage stream, so that the recording processor runs and its
    // warning can be checked next to the one from the CAM jobs.
    generation.capture->write_raw(::vantor::db::db_root_type_key_t::perfetto_trace, 0, 1, record);
    generation.render_stage_warnings = {"hw queue #1 has a reference to undefined hw context #2"};
    generation.finish_capture();
    const auto report = generation.generate();
    ASSERT_NE(report, nullptr);
    ASSERT_NE(report->contents, nullptr);
    ASSERT_EQ(report->contents->views.size(), 1U);
    const auto& view = report->contents->views.at(0);
    EXPECT_EQ(view.name, "Timeline");
    EXPECT_EQ(view.view_uid, 20220613U);
    EXPECT_EQ(tree(view.tracks), "1(GPU)[2(Queue) ] ");
    EXPECT_EQ(view.labels.at(0), "draw");
    // One warning comes from the CAM analysis itself, for the job left open, and the other from
    // the render-stage processor; both have to end up in the same report.
    EXPECT_EQ(warning_texts(*report),
              (std::vector<std::string>{"CAM analysis: The analysis dropped 1 cam jobs",
                                        "Dulra Timeline: hw queue #1 has a reference to undefined hw context #2"}));
    EXPECT_EQ(generation.render_stage_calls, 1);
    EXPECT_EQ(generation.factory.labels, std::vector<std::string>{"Generate CAM Report"});
    EXPECT_EQ(generation.factory.completed, 1);

    const auto dir = generation.cam_directory();
    EXPECT_EQ(head_of(dir / "index.db", 8),
              (std::vector<std::uint8_t>{0x31, 0x30, 0x6D, 0x72, 0x74, 0x53, 0x62, 0x44}));
    const auto warnings_xml = ::vantor::testing::read_text_file(dir / "warnings.xml");
    EXPECT_NE(warnings_xml.find("category_id=\"cam\""), std::string::npos) << warnings_xml;
    EXPECT_NE(warnings_xml.find("severity=\"low\""), std::string::npos) << warnings_xml;
    // With --noout xmllint prints only errors, so a zero exit status means the file is well-formed
    // XML. There is no skip here: without xmllint on the path the check fails.
    const auto command = "xmllint --noout '" + (dir / "warnings.xml").string() + "' 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << warnings_xml;
}

TEST(cam_generator, a_complete_report_is_reused_and_anything_less_regenerates)
{
    // Each case changes one thing between two opens of an otherwise identical capture. The change
    // is a plain function pointer, so its lambdas cannot capture and work only on the fixture
    // passed to them.
    struct case_t {
        const char* name;
        void (*change)(cam_generation_t&);
        bool reused;
    };
    const std::vector<case_t> cases{
        {"nothing changed", [](cam_generation_t&) {}, true},
        {"option byte 0", [](cam_generation_t& g) { g.options.regenerate_database = true; }, false},
        {"option byte 1", [](cam_generation_t& g) { g.options.regenerate_reports = true; }, false},
        {"a database generated in this open", [](cam_generation_t& g) { g.finish_capture(true); }, false},
        {"a deleted data.db", [](cam_generation_t& g) { std::filesystem::remove(g.cam_directory() / "data.db"); },
         false},
        {"a deleted warnings.xml",
         [](cam_generation_t& g) { std::filesystem::remove(g.cam_directory() / "warnings.xml"); }, false},
        {"a file at the report's path",
         [](cam_generation_t& g) {
             // The report directory has to go first, because a regular file cannot be created at a
             // path where a directory stands.
             std::filesystem::remove_all(g.cam_directory());
             ::vantor::testing::write_text_file(g.cam_directory(), "not a directory");
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cam_generation_t generation;
        generation.write_cam_data();
        const std::uint8_t record[] = {0};
        generation.capture->write_raw(::vantor::db::db_root_type_key_t::perfetto_trace, 0, 1, record);
        generation.finish_capture();
        ASSERT_NE(generation.generate(), nullptr);
        // Taken before the change, so that a reused report can be shown to have left its marker
        // unwritten, not merely rewritten with equal contents.
        const auto written = std::filesystem::last_write_time(generation.cam_directory() / "warnings.xml");
        c.change(generation);
        const auto report = generation.generate();
        ASSERT_NE(report, nullptr);
        ASSERT_NE(report->contents, nullptr);
        EXPECT_EQ(report->contents->views.size(), 1U);
        // The first open always analyses, so 1 means that the second open reused the report and 2
        // that it ran the analysis again.
        EXPECT_EQ(generation.render_stage_calls, c.reused ? 1 : 2);
        if (c.reused) {
            EXPECT_EQ(std::filesystem::last_write_time(generation.cam_directory() / "warnings.xml"), written);
            // No analysis ran in this open, so the dropped-job warning must have been restored
            // from the stored report.
            EXPECT_EQ(warning_texts(*report),
                      std::vector<std::string>{"CAM analysis: The analysis dropped 1 cam jobs"});
        }
    }
}

// A damaged marker or database behind the marker is regenerated, never
// served, with the analysis's warnings.
TEST(cam_generator, a_damaged_report_is_regenerated_with_its_warnings)
{
    cam_generation_t generation;
    generation.write_cam_data();
    const std::uint8_t record[] = {0};
    generation.capture->write_raw(::vantor::db::db_root_type_key_t::perfetto_trace, 0, 1, record);
    generation.render_stage_warnings = {"hw queue #1 has a reference to undefined hw context #2"};
    generation.finish_capture();
    int generations = 0;
    // The helper damages the files in the directory and calls the lambda to open the report; the
    // warnings it gets back let it compare opens. No value stands for an open without a report.
    testing::expect_damaged_reports_regenerated(
        generation.cam_directory(), [&]() -> std::optional<std::set<warning_t>> {
            const int before = generation.render_stage_calls;
            const auto report = generation.generate();
            // Adds only what this open contributed, 0 for a reused report and 1 for a new
            // analysis.
            generations += generation.render_stage_calls - before;
            if (report == nullptr) {
                return std::nullopt;
            }
            EXPECT_NE(report->contents, nullptr);
            // A failed EXPECT does not stop the lambda, so the null check is needed before the
            // views are read. ASSERT macros cannot be used here, because they return without a
            // value and the lambda has to return one.
            EXPECT_EQ(report->contents != nullptr ? report->contents->views.size() : 0U, 1U);
            return report->warnings;
        });
    // The 1 is the first, undamaged generation. A larger total would mean a damage was analysed
    // twice, a smaller one that a damaged report was reused.
    EXPECT_EQ(generations, 1 + static_cast<int>(testing::report_damages().size())) << "one analysis per damage";
}

// The CAM report's own generation path: a report generated anew that fails
// its load as well gives that failure, after one analysis.
TEST(cam_generator, a_regenerated_report_that_fails_its_load_is_the_failure)
{
    cam_generation_t generation;
    generation.write_cam_data();
    const std::uint8_t record[] = {0};
    generation.capture->write_raw(::vantor::db::db_root_type_key_t::perfetto_trace, 0, 1, record);
    generation.finish_capture();
    testing::expect_second_failure_returned(generation.cam_directory(),
                                            [&](const report_file_operations_t& operations) {
                                                const auto report = generation.generate(operations);
                                                // Either outcome is allowed, but not one in between:
                                                // a report without contents would hide a failed
                                                // load, since this capture does have CAM data.
                                                EXPECT_TRUE(report == nullptr || report->contents != nullptr);
                                                return report != nullptr;
                                            });
    // The first open, then per damage the failing open and the next one.
    EXPECT_EQ(generation.render_stage_calls, 1 + 2 * static_cast<int>(testing::regenerated_report_damages().size()));
}

TEST(cam_generator, a_failed_regeneration_keeps_the_report_in_place)
{
    cam_generation_t generation;
    generation.write_cam_data();
    const std::uint8_t record[] = {0};
    generation.capture->write_raw(::vantor::db::db_root_type_key_t::perfetto_trace, 0, 1, record);
    generation.finish_capture();
    // The helper calls the lambda with the reason for regenerating, the file operations to use and
    // whether to cancel, and learns from the result whether a report came back.
    testing::expect_failed_regeneration_keeps_the_report(
        generation.cam_directory(),
        [&](testing::regeneration_t regeneration, const report_file_operations_t& operations, bool cancelled) {
            // Both switches are assigned on every call, so the reason used in an earlier call does
            // not leak into the next one. Asked goes through the user's options, stale through the
            // database result.
            generation.options.regenerate_reports = regeneration == testing::regeneration_t::asked;
            generation.result->regenerate_reports = regeneration == testing::regeneration_t::stale;
            generation.cancel_in_render_stages = cancelled;
            // A cancelled call leaves its predicate raised, which would cancel the next call too,
            // so every call starts with a new one.
            generation.cancellation = std::make_unique<cancellation_predicate_t>();
            return generation.generate(operations) != nullptr;
        });
}

TEST(cam_generator, a_cancelled_analysis_gives_no_report_and_no_marker)
{
    cam_generation_t generation;
    generation.write_cam_data();
    const std::uint8_t record[] = {0};
    generation.capture->write_raw(::vantor::db::db_root_type_key_t::perfetto_trace, 0, 1, record);
    generation.finish_capture();
    generation.cancel_in_render_stages = true;
    EXPECT_EQ(generation.generate(), nullptr);
    EXPECT_FALSE(std::filesystem::exists(generation.cam_directory() / "warnings.xml"));
    EXPECT_FALSE(std::filesystem::exists(generation.cam_directory())) << "a report never completed takes no place";
    // The progress monitor is completed even when the analysis is cancelled, so no progress
    // display is left running.
    EXPECT_EQ(generation.factory.completed, 1);

    // Both have to be reset: the old predicate stays cancelled, and the switch would make the
    // processor cancel the new one.
    generation.cancellation = std::make_unique<cancellation_predicate_t>();
    generation.cancel_in_render_stages = false;
    const auto report = generation.generate();
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(generation.render_stage_calls, 2) << "the next open generates again";
}

// Has the plain function signature that the allocation trigger calls back. The pointer must come
// from a cancellation_predicate_t, since the cast from void* cannot check it.
void cancel_now(void* cancellation)
{
    static_cast<cancellation_predicate_t*>(cancellation)->cancel();
}

// The flag is raised in the middle of the jobs walk, while job 3's
// dependency list (the only allocation of 4 * 1021 bytes) is decoded: no
// report and no warnings.xml; the next open runs the analysis again, and
// its warnings.xml holds the one job still open at the end.
TEST(cam_generator, a_cancel_in_the_jobs_walk_gives_no_report_and_the_next_open_regenerates)
{
    if (!::vantor::testing::allocation_guard_t::available()) {
        GTEST_SKIP() << "needs the sanitizer runtime's allocation hooks";
    }
    // The number is chosen so that the list's size, 1021 * 4 = 4084 bytes, differs from every
    // other allocation in the run; a changed count must keep that property or the trigger fires
    // elsewhere.
    constexpr std::size_t dependency_count = 1021;
    cam_generation_t generation;
    auto& capture = *generation.capture;
    capture.write(0, 0, 20220613, capture_codec::cam_view_definition_record_t{20220613, -1, "Timeline"});
    capture.write(0, 0, 20220613, capture_codec::cam_track_definition_record_t{none, 1, "GPU"});
    // Job 1 is never stopped, while job 2 is stopped at time 13, after the point of the cancel. A
    // complete walk therefore drops exactly one job.
    capture.write(0, 10, 20220613, capture_codec::cam_job_start_record_t{1, 1, 0, "open", ""});
    capture.write(0, 11, 20220613, capture_codec::cam_job_start_record_t{1, 2, 0, "stopped", ""});
    capture.write(
        0, 12, 20220613,
        capture_codec::cam_job_record_t{1, 3, 4, 0, none, std::vector<std::uint32_t>(dependency_count, 2), "draw", ""});
    capture.write(0, 13, 20220613, capture_codec::cam_job_stop_record_t{2});
    generation.finish_capture();
    {
        // Lives only in this block. The writes above already allocated a list of the same size,
        // and the second open decodes it again, so a longer lifetime would fire at the wrong
        // moment. It also keeps a raw pointer to the predicate, which is replaced only after the
        // block ends.
        const ::vantor::testing::allocation_trigger_t trigger(dependency_count * sizeof(std::uint32_t), &cancel_now,
                                                              generation.cancellation.get());
        EXPECT_EQ(generation.generate(), nullptr);
        // Without this check a trigger that never fired could go unnoticed if the missing report
        // had another cause.
        EXPECT_TRUE(trigger.fired());
    }
    EXPECT_FALSE(std::filesystem::exists(generation.cam_directory() / "warnings.xml"));
    EXPECT_EQ(generation.factory.completed, 1);

    generation.cancellation = std::make_unique<cancellation_predicate_t>();
    const auto report = generation.generate();
    ASSERT_NE(report, nullptr);
    ASSERT_NE(report->contents, nullptr);
    EXPECT_EQ(warning_texts(*report), std::vector<std::string>{"CAM analysis: The analysis dropped 1 cam jobs"});
    EXPECT_NE(::vantor::testing::read_text_file(generation.cam_directory() / "warnings.xml")
                  .find("The analysis dropped 1 cam jobs"),
              std::string::npos);
}

TEST(cam_generator, a_capture_without_cam_data_has_no_contents_and_no_marker)
{
    cam_generation_t generation;
    generation.finish_capture();
    auto report = generation.generate();
    ASSERT_NE(report, nullptr);
    // A capture without CAM data still gives a report object; only its contents are null. Callers
    // have to tell this apart from a null report, which is what a cancelled analysis returns.
    EXPECT_EQ(report->contents, nullptr);
    EXPECT_TRUE(report->warnings.empty());
    EXPECT_FALSE(std::filesystem::exists(generation.cam_directory() / "warnings.xml"));
    // Asking for 100 bytes and getting 24 shows that the file ends there, so no index entries
    // follow the header.
    EXPECT_EQ(head_of(generation.cam_directory() / "index.db", 100).size(), 24U) << "only the header";
    EXPECT_EQ(std::filesystem::file_size(generation.cam_directory() / "data.db"), 0U);
}

TEST(cam_generator, warnings_without_any_stream_data_are_returned)
{
    cam_generation_t generation;
    // Creates the CAM directory without any view or job records, so the only possible warnings are
    // those of the render-stage processor.
    generation.capture->add_cam_directory();
    const std::uint8_t record[] = {0};
    generation.capture->write_raw(::vantor::db::db_root_type_key_t::perfetto_trace, 0, 1, record);
    generation.render_stage_warnings = {"W1", "W2", "W3"};
    generation.finish_capture();
    const auto report = generation.generate();
    ASSERT_NE(report, nullptr);
    // Contents are null for lack of stream data, yet the warnings must still reach the caller;
    // code that checks only the contents would lose them.
    EXPECT_EQ(report->contents, nullptr);
    EXPECT_EQ(warning_texts(*report),
              (std::vector<std::string>{"Dulra Timeline: W1", "Dulra Timeline: W2", "Dulra Timeline: W3"}));
    EXPECT_EQ(std::filesystem::file_size(generation.cam_directory() / "data.db"), 0U);
}

TEST(cam_generator, a_cancel_while_loading_a_reused_report_leaves_the_views_out)
{
    cam_generation_t generation;
    generation.write_cam_data();
    generation.finish_capture();
    ASSERT_NE(generation.generate(), nullptr);
    // The predicate is deliberately not replaced, so the second open starts already cancelled. The
    // stored report is still accepted: contents exist without views, and the warnings are
    // complete.
    generation.cancellation->cancel();
    const auto report = generation.generate();
    ASSERT_NE(report, nullptr);
    ASSERT_NE(report->contents, nullptr);
    EXPECT_TRUE(report->contents->views.empty());
    EXPECT_EQ(warning_texts(*report), std::vector<std::string>{"CAM analysis: The analysis dropped 1 cam jobs"});
}

TEST(cam_generator, the_library_generator_is_the_cam_report_generator)
{
    cam_generation_t generation;
    generation.write_cam_data();
    generation.finish_capture();
    // Calls the generator registered in the library's set with the same inputs that generate()
    // bundles, but without the recording processor, so render_stage_calls says nothing here.
    const auto& generator = library_report_generators().cam;
    ASSERT_TRUE(generator);
    const auto report =
        generator(generation.factory, generation.executor, *generation.cancellation, generation.options,
                  *generation.result, generation.capture->read(), generation.image_map, *generation.jitted_code);
    ASSERT_NE(report, nullptr);
    ASSERT_NE(report->contents, nullptr);
    EXPECT_EQ(report->contents->views.size(), 1U);
    EXPECT_TRUE(std::filesystem::exists(generation.cam_directory() / "warnings.xml"));
}

TEST(cam_generator, an_independent_decoder_reads_the_report_as_written_and_loaded)
{
    // Runs an empty script to find out whether the interpreter works; its error output is
    // discarded so that a missing one leads only to the skip.
    if (std::system("/usr/bin/python3 -c '' 2>/dev/null") != 0) {
        GTEST_SKIP() << "/usr/bin/python3 is not installed";
    }
    cam_generation_t generation;
    constexpr std::uint32_t timeline = 20220613;
    constexpr std::uint32_t other = 9999;
    auto& capture = *generation.capture;
    capture.write(0, 0, timeline, capture_codec::cam_view_definition_record_t{timeline, -1, "Timeline"});
    capture.write(0, 0, timeline, capture_codec::cam_track_definition_record_t{none, 1, "GPU"});
    capture.write(0, 0, timeline, capture_codec::cam_track_definition_record_t{1, 2, "Queue"});
    capture.write(0, 10, timeline, capture_codec::cam_job_record_t{2, 1, 5, 7, none, {}, "draw", "first"});
    capture.write(0, 20, timeline, capture_codec::cam_job_start_record_t{2, 3, 8, "compute", ""});
    // Adds to job 3, which is already open, a link to job 1 and the dependencies 1 and 2. They
    // appear in its decoded line as "1 [1,2]".
    capture.write(0, 21, timeline, capture_codec::cam_job_dependencies_record_t{3, 1, {1, 2}});
    // Ends before job 3: written first, indexed after it.
    capture.write(0, 25, timeline, capture_codec::cam_job_start_record_t{1, 4, 9, "draw", "inner \"quoted\""});
    capture.write(0, 30, timeline, capture_codec::cam_job_stop_record_t{4});
    capture.write(0, 40, timeline, capture_codec::cam_job_stop_record_t{3});
    // Stays open to the end, so job 5 must be missing from the decoded lines below.
    capture.write(0, 50, timeline, capture_codec::cam_job_start_record_t{2, 5, 0, "open", ""});
    capture.write(0, 0, other, capture_codec::cam_view_definition_record_t{other, -1, "Other"});
    capture.write(0, 0, other, capture_codec::cam_track_definition_record_t{none, 1, "CPU"});
    // Reuses uid 1 for both track and job, which is no clash because uids are counted per view.
    // The link to job 3 and the dependency on job 4 name jobs this view does not have, and they
    // are expected back unchanged.
    capture.write(0, 100, other, capture_codec::cam_job_record_t{1, 1, 1, 0, 3, {4}, "compute", "x"});
    generation.finish_capture();
    const auto report = generation.generate();
    ASSERT_NE(report, nullptr);
    ASSERT_NE(report->contents, nullptr);

    const auto decoded = decode_cam_report(generation.cam_directory(), generation.root.path());
    ASSERT_TRUE(decoded.has_value());
    // A job line holds the index key, uid, track, begin, end, label, text, link, dependencies and
    // ordinal. Job 3 starts at 20 and stops at 40, so it reads "20 3 2 20 40"; job 4 runs from 25
    // to 30 inside it and follows it, since the order is by start time.
    EXPECT_EQ(*decoded, "view 0 20220613 0 \"Timeline\" -1\n"
                        "track 1 4294967295 \"GPU\"\n"
                        "track 2 1 \"Queue\"\n"
                        "job 10 1 2 10 15 \"draw\" \"first\" 4294967295 [] 7\n"
                        "job 20 3 2 20 40 \"compute\" \"\" 1 [1,2] 8\n"
                        "job 25 4 1 25 30 \"draw\" \"inner \\\"quoted\\\"\" 4294967295 [] 9\n"
                        "view 1 9999 0 \"Other\" -1\n"
                        "track 1 4294967295 \"CPU\"\n"
                        "job 100 1 1 100 101 \"compute\" \"x\" 3 [4] 0\n");
    // Compares the definitions read by the decoder with those the library loaded, so an error
    // shared by the expected text and the writer would still have to match the loader.
    EXPECT_EQ(definition_lines(*decoded), loaded_definitions(*report->contents));
}

// Encodes one record to its exact bytes. The buffer is first sized to an upper bound, and
// write_field() returns the unused rest, which is cut off: with a bound of 20 and a rest of 6, 14
// bytes remain. Without the cut, the truncation loop would count padding as record bytes.
std::vector<std::uint8_t> encoded(const capture_codec::cam_capture_record_t& record)
{
    std::vector<std::uint8_t> bytes(::vantor::db::codec::field_bound(record));
    const auto rest = ::vantor::db::codec::write_field(std::span<std::uint8_t>(bytes), record);
    bytes.resize(bytes.size() - rest.size());
    return bytes;
}

// Generates the CAM report of a capture whose pair holds a view, a track and
// then the damaged record; returns the error's text, or nothing when the
// generation went through.
std::optional<std::string> generate_with_damaged_record(capture_codec::cam_view_stream_kind_t kind,
                                                        const std::vector<std::uint8_t>& bytes)
{
    // 1 MiB, far above what these tiny captures need. A length read from a damaged record must be
    // checked before it sizes a buffer, or the largest allocation would exceed this.
    constexpr std::size_t low_ceiling = std::size_t{1} << 20;
    cam_generation_t generation;
    generation.capture->write(0, 0, 20220613, capture_codec::cam_view_definition_record_t{20220613, -1, "Timeline"});
    generation.capture->write(0, 0, 20220613, capture_codec::cam_track_definition_record_t{none, 1, "GPU"});
    // Opens job 2 so that the stop and dependency records under test, which name job 2, have a job
    // to act on when they decode.
    generation.capture->write(0, 5, 20220613, capture_codec::cam_job_start_record_t{1, 2, 0, "draw", ""});
    generation.capture->write_raw_record(0, 10, 20220613, kind, bytes);
    generation.finish_capture();
    std::optional<std::string> error;
    // A failed generation is opened a second time to show that it left nothing reusable behind; a
    // successful first open ends the loop early.
    for (int open = 0; open < 2; ++open) {
        // Created anew for each open, so that the allocation limit is checked for each one
        // separately.
        const ::vantor::testing::allocation_guard_t guard;
        try {
            const auto report = generation.generate();
            EXPECT_NE(report, nullptr);
            EXPECT_FALSE(error) << "the next open reused a report whose analysis failed";
            EXPECT_TRUE(std::filesystem::exists(generation.cam_directory() / "warnings.xml"));
        } catch (const std::exception& e) {
            // The second open must fail with the same text as the first, since the damaged record
            // is still in the capture.
            EXPECT_TRUE(open == 0 || error == e.what()) << "the next open did not run the analysis again";
            error = e.what();
            EXPECT_FALSE(std::filesystem::exists(generation.cam_directory() / "warnings.xml"));
        }
        EXPECT_LT(guard.largest_allocation(), low_ceiling);
        if (!error) {
            break;
        }
    }
    return error;
}

// Accepts any of the three texts, because the one that appears depends on where the cut falls. The
// text is searched for as a substring, so an error may add context around it.
bool is_a_decoding_error(const std::string& text)
{
    for (const auto* expected :
         {"failed to unpack value; chunk too short", "invalid encoding", "Invalid index for tag list"}) {
        if (text.find(expected) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(cam_generator, damaged_capture_records_fail_with_the_decoding_texts_and_regenerate)
{
    using kind_t = capture_codec::cam_view_stream_kind_t;
    struct case_t {
        const char* name;
        capture_codec::cam_capture_record_t record;
        // A cut inside the record's last text still decodes: the text takes
        // what remains.
        std::size_t trailing_text;
    };
    // The last number is the length of the record's final text, for example 5 for "Queue", and 0
    // where the record does not end in a text. Values such as 300 and 70000 do not fit in one
    // byte, so cuts can also fall inside a number.
    const std::vector<case_t> cases{
        {"view", capture_codec::cam_view_definition_record_t{20220613, 7, "Again"}, 5},
        {"track", capture_codec::cam_track_definition_record_t{1, 300, "Queue"}, 5},
        {"complete job", capture_codec::cam_job_record_t{1, 1, 5, 7, 3, {4, 70000}, "draw", "text"}, 4},
        {"job start", capture_codec::cam_job_start_record_t{1, 3, 8, "compute", "t"}, 1},
        {"job stop", capture_codec::cam_job_stop_record_t{2}, 0},
        {"job dependencies", capture_codec::cam_job_dependencies_record_t{2, 1, {1, 99999}}, 0},
    };
    for (const auto& c : cases) {
        const auto bytes = encoded(c.record);
        const auto kind = capture_codec::cam_stream_kind_of(c.record);
        // A stream holds no empty record: the shortest cut keeps one byte.
        for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
            SCOPED_TRACE(std::string(c.name) + " cut at " + std::to_string(cut));
            const auto error =
                generate_with_damaged_record(kind, std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + cut));
            // For a record of n bytes ending in "text", the cuts n-4 to n-1 keep 0 to 3 of its
            // letters and must decode, while all shorter ones must fail. With a trailing length of
            // 0 the condition is never true, so every cut must fail.
            if (cut >= bytes.size() - c.trailing_text) {
                EXPECT_FALSE(error) << *error;
            } else {
                ASSERT_TRUE(error);
                EXPECT_TRUE(is_a_decoding_error(*error)) << *error;
            }
        }
    }

    const std::vector<std::uint8_t> eleven_byte_uid{4, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0};
    // At 4 bytes each, 2^62 dependencies would take 2^64 bytes, which wraps to 0 in 64-bit
    // arithmetic. The count therefore has to be checked against the remaining bytes without such a
    // product, and the expected text is the one for a chunk that is too short.
    const std::vector<std::uint8_t> count_of_2_62{5, 2, 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xC0, 0};
    const std::vector<std::tuple<const char*, kind_t, std::vector<std::uint8_t>, const char*>> damaged{
        {"tag 6 among the definitions", kind_t::definitions, {6, 1, 1, 0}, "Invalid index for tag list"},
        {"tag 255 among the jobs", kind_t::jobs, {0xFF, 1}, "Invalid index for tag list"},
        {"an 11-byte packed job uid", kind_t::jobs, eleven_byte_uid, "invalid encoding"},
        {"2^62 dependencies", kind_t::jobs, count_of_2_62, "failed to unpack value; chunk too short"},
    };
    for (const auto& [name, kind, bytes, text] : damaged) {
        SCOPED_TRACE(name);
        const auto error = generate_with_damaged_record(kind, bytes);
        ASSERT_TRUE(error);
        // Each of these records is broken in one known way, so one specific text is required here,
        // not just any decoding error.
        EXPECT_NE(error->find(text), std::string::npos) << *error;
    }
}

TEST(cam_report_dump, prints_the_views_tracks_jobs_and_warnings_of_a_report)
{
    cam_generation_t generation;
    generation.write_cam_data();
    generation.finish_capture();
    ASSERT_NE(generation.generate(), nullptr);
    // Both the tool's path, supplied by the build as a macro, and the report directory are quoted,
    // so that spaces or special characters do not split the command.
    const auto command = vantor::testing::shell_quoted(std::string(VANTOR_CAM_REPORT_DUMP)) + " " +
                         vantor::testing::shell_quoted(generation.cam_directory());
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    // Reads until fread() returns 0, at the end of the output. The pipe has to be drained before
    // pclose(), or the tool could fail while still writing. The buffer has no terminating null, so
    // the size is passed to append().
    while (const auto size = std::fread(buffer, 1, sizeof(buffer), pipe)) {
        output.append(buffer, size);
    }
    EXPECT_EQ(::pclose(pipe), 0);
    // Job 1 shows its end as 10 + 5 = 15 and a dash for its missing link. Job 2 was never closed,
    // so it appears only through the warning on the last line.
    EXPECT_EQ(output, "stream 0 view 20220613 \"Timeline\" vm 0 process -1\n"
                      "  track 1 \"GPU\"\n"
                      "    track 2 \"Queue\"\n"
                      "  job 1 track 2 10..15 label \"draw\" text \"\" linked - deps [] ordinal 0\n"
                      "warning cam/low CAM analysis: The analysis dropped 1 cam jobs\n");
}

} // namespace
} // namespace vantor::analysis::report
