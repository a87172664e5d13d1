/*
 * Runs generate_db() on small traces written into a temporary directory and checks what it leaves
 * in the db folder, what it logs and what it returns. A test writes its trace first, then calls
 * generate(), then reads the outputs back as text, through the database reader or through the CAM
 * analysis. Directory, executor and cancellation state are shared by the calls within one test,
 * which is how reuse, regeneration and recovery after a failure are exercised. Tasks run on the
 * calling thread, so the outputs can be read as soon as generate() returns.
 */
#include "qerb/analysis/generate_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "analysis/cam/cam_stream_processor.hpp"
#include "analysis/db/write/scheduler_event_streams.hpp"
#include "analysis/report/cam_metadata.hpp"
#include "cam/cam_report_db_fixture.hpp"
#include "core/codec/packed_int.hpp"
#include "core/mapped_file.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/executor_interface.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/warning_tracker.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "qerb/analysis/syscall_timeline.hpp"
#include "recording_log_sink.hpp"
#include "testing/database_cuts.hpp"
#include "support/qerb_db_reader.hpp"
#include "temporary_directory.hpp"
#include "testing/qerb_syscall_trace.hpp"
#include "testing/qerb_trace_writer.hpp"
#include "testing/quiet_step_monitor.hpp"

namespace vantor::qerb::analysis {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using vantor::analysis::analysis_options_t;
using vantor::analysis::analysis_result_t;
using vantor::analysis::capture_directory_t;
using namespace vantor::testing::qerb;

// Progress events of every monitor, one line each.
class progress_log_t final : public percent_progress_monitor_factory_t {
public:
    // The monitor is owned by the returned wrapper but writes into this log through a plain
    // pointer, so the log has to outlive it. Monitors share one event list, which keeps the order
    // between them visible.
    percent_progress_monitor_wrapper_t create(std::string_view label) override
    {
        events.push_back("create " + std::string(label));
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(*this));
    }

    std::vector<std::string> events;
    // Run as the monitor completes.
    std::function<void()> on_complete;

private:
    class monitor_t final : public percent_progress_monitor_t {
    public:
        explicit monitor_t(progress_log_t& log) : log_(&log) {}
        void set_label(std::string_view label) override { log_->events.push_back("label " + std::string(label)); }
        void set_percent(std::uint8_t percent) override
        {
            log_->events.push_back("percent " + std::to_string(percent));
        }
        void complete() override
        {
            log_->events.push_back("complete");
            // Calling an empty std::function throws, hence the check. The event is recorded before
            // the hook runs, so it is in the log even if the hook throws. Tests use the hook to
            // interfere after the trace is processed but before the last documents are written.
            if (log_->on_complete) {
                log_->on_complete();
            }
        }
        // Dropped rather than logged, so a warning does not disturb a test that compares the exact
        // event list.
        void warning(std::string_view) override {}

    private:
        progress_log_t* log_;
    };
};

// Runs every task at once on the calling thread.
class inline_executor_t final : public executor_interface_t {
public:
    // Shares the path of run_inline(), so submitted tasks are counted in inline_runs too.
    void submit(std::unique_ptr<executor_task_t> task) override { run_inline(std::move(task)); }
    void run_inline(std::unique_ptr<executor_task_t> task) override
    {
        ++inline_runs;
        // The task gets this executor as well, so work it hands on is run and counted here in
        // turn. The task object is destroyed when run_inline() returns.
        task->run(progress, *this);
    }

    progress_log_t progress;
    int inline_runs = 0;
};

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    // Copies the stream buffer unformatted, so whitespace and null bytes survive; the comparisons
    // of index.db and data.db rely on that. A file that cannot be opened gives an empty string
    // instead of an exception.
    text << in.rdbuf();
    return text.str();
}

struct run_t {
    std::unique_ptr<vantor::analysis::db_generation_result_t> result;
    analysis_result_t status;
};

class GenerateDbTest : public ::testing::Test {
protected:
    run_t generate(analysis_options_t options = {})
    {
        // The predicate is read through the pointer at each call, so a test can swap it between
        // two runs.
        auto [result, status] = generate_db(capture(), options, *predicate, executor);
        // A structured binding is not moved from implicitly, and the unique_ptr cannot be copied.
        return {std::move(result), status};
    }

    capture_directory_t capture() const { return {directory.path()}; }
    std::filesystem::path db() const { return capture().db_directory(); }

    // One core, one raw file: a timestamp, then records, then a timestamp.
    void write_one_core(const std::vector<record_bytes_t>& records, std::uint64_t content_flags = 0x40,
                        const std::string& extra_file = "")
    {
        write_trace_file(directory.path() / "c0.qerb", header_bytes(0, 12, 0, content_flags), records,
                         compression_t::raw);
        trace_description_t description;
        trace_core_t core{"0", "A55", "0x41d05", std::nullopt, {"c0.qerb"}};
        // The extra file is merely listed in the description as the core's second data file. The
        // test that names it has to write it before calling generate().
        if (!extra_file.empty()) {
            core.data_files.push_back(extra_file);
        }
        description.clusters.push_back({"0", "little", {core}});
        description.pid_tid_mapping_file = pid_tid_file;
        write_qerb_trace_xml(directory.path(), description);
    }

    vantor::testing::temporary_directory_t directory;
    cancellation_predicate_t cancellation;
    // Points at the fixture's own predicate unless a test puts another in its place, which lets it
    // generate again after a cancellation.
    cancellation_predicate_t* predicate = &cancellation;
    inline_executor_t executor;
    std::optional<std::string> pid_tid_file;
};

// The scheduler stream's records as (time, core, utid, state).
std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint64_t, std::uint32_t>>
scheduler_rows(const qerb_db_reader_t& reader)
{
    using vantor::analysis::db::write::scheduler_record_t;
    std::vector<std::tuple<std::int64_t, std::uint32_t, std::uint64_t, std::uint32_t>> rows;
    const auto stream = reader.stream({12}, 0);
    // A missing stream gives no rows, so callers check for an empty result before they trust loops
    // over it.
    if (!stream) {
        return rows;
    }
    for (const auto& row : reader.records<scheduler_record_t>(*stream)) {
        const auto& record = std::get<0>(row.record);
        rows.emplace_back(row.key, record.cpu, record.thread, record.state);
    }
    return rows;
}

// A two-core trace (raw, zlib and xz files, pidmap, syscalls on) becomes a
// complete database.
TEST_F(GenerateDbTest, TwoCoreTraceWithSystemCalls)
{
    const auto fixture = write_syscall_trace(directory.path());
    vantor::testing::recording_log_sink_t log;
    const auto run = generate();
    ASSERT_EQ(run.status, analysis_result_t::success);
    ASSERT_NE(run.result, nullptr);
    EXPECT_TRUE(run.result->regenerate_reports);
    // The whole generation goes through the executor as a single task.
    EXPECT_EQ(executor.inline_runs, 1);

    const auto applications = read_text(db() / "applications.xml");
    EXPECT_THAT(applications, AllOf(HasSubstr("name=\"server\""), HasSubstr("name=\"server-worker\""),
                                    HasSubstr("name=\"lonely\""), HasSubstr("name=\"idle\"")));
    const auto counters = read_text(db() / "counters.xml");
    // The attribute holds the highest core number, not the number of cores: cores 0 and 1 give 1.
    // The check after this one makes sure that no counter was written with 0, as if it had seen a
    // single core.
    EXPECT_THAT(counters,
                AllOf(HasSubstr("Context Switches"), HasSubstr("Instructions"), HasSubstr("max_device_no=\"1\"")));
    EXPECT_THAT(counters, Not(HasSubstr("max_device_no=\"0\"")));
    const auto vms = read_text(db() / "virtual-machines.xml");
    EXPECT_THAT(vms, AllOf(HasSubstr("start=\"" + std::to_string(fixture.first_ns) + "\""),
                           HasSubstr("end=\"" + std::to_string(fixture.last_ns) + "\"")));
    const auto state = read_text(db() / "state.xml");
    EXPECT_THAT(state, AllOf(HasSubstr("nanoseconds"), HasSubstr("syscalls")));
    EXPECT_THAT(read_text(db() / "warnings.xml"), Not(HasSubstr("Accuracy Warning")));
    for (const auto* document : {"devices.xml", "executable_paths.xml", "kernel-symbols.xml"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(db() / document)) << document;
    }

    // Every scheduler record lies inside the VM's range.
    const qerb_db_reader_t reader(db());
    const auto rows = scheduler_rows(reader);
    ASSERT_FALSE(rows.empty());
    // A std::set is ordered, so the cores can be compared with ElementsAre whatever order the rows
    // come in. It also proves that both cores contributed rows.
    std::set<std::uint32_t> cores;
    for (const auto& [time, core, thread, state_value] : rows) {
        EXPECT_GE(time, static_cast<std::int64_t>(fixture.first_ns));
        EXPECT_LE(time, static_cast<std::int64_t>(fixture.last_ns));
        cores.insert(core);
    }
    EXPECT_THAT(cores, ElementsAre(0, 1));
    // Thread 101 (utid 102) runs on core 0 from its switch; the core is idle
    // from the end of that call's interval, the gap before the next file.
    using row_t = std::tuple<std::int64_t, std::uint32_t, std::uint64_t, std::uint32_t>;
    // The utid is the thread's number plus one, which leaves 0 for idle. The pair shows the
    // interval's two ends: state 0 as thread 101 starts at 1,000,000 ns, then state 6 with utid 0
    // when the core falls idle 4,000 ns later.
    EXPECT_THAT(rows, Contains(row_t{1000000, 0, 102, 0}));
    EXPECT_THAT(rows, Contains(row_t{1004000, 0, 0, 6}));
    // The instruction counter's values under root key 8 sum, per core, to
    // the instructions there: two per call (the last core's too).
    // Context switches have their stream; the per-thread counter streams
    // drop a thread's first value on a core, and every switch here is one.
    const auto sums = [&](std::uint64_t key) {
        // Adds up the values per device, which is the core number here, over the whole stream at
        // the given key.
        std::map<std::uint32_t, std::int64_t> per_core;
        const auto stream = reader.stream({8, key}, 0);
        EXPECT_TRUE(stream.has_value()) << key;
        // For a missing stream the loop runs over an empty range of the reader's own result type.
        // The expectation above has then already failed, and the empty optional is not
        // dereferenced.
        for (const auto& [time, bytes] : stream ? reader.raw_records(*stream) : decltype(reader.raw_records(0)){}) {
            // The fields are packed one after another without an index, so they have to be decoded
            // in this order. Thread and duration are read just to get to the value.
            std::uint32_t device = 0;
            std::uint64_t thread = 0;
            std::int64_t duration = 0;
            std::int64_t value = 0;
            ::vantor::db::codec::read_packed_fields(bytes, device, thread, duration, value);
            per_core[device] += value;
        }
        return per_core;
    };
    // Of the other counter only the stream's presence is checked, since first values are dropped
    // and its sums would not match the number of switches.
    EXPECT_TRUE(reader.stream({8, 1}, 0).has_value());
    // Core 0 makes three calls and core 1 two, at two instructions each: 3 * 2 = 6 and 2 * 2 = 4.
    EXPECT_EQ(sums(2), (std::map<std::uint32_t, std::int64_t>{{0, 6}, {1, 4}}));

    // The per-thread view's jobs, one per call, numbered in the fixture's
    // order, at the SVC's time.
    const auto jobs = reader.stream({6, 0, 2}, 1);
    // Has to stop the test, as the loop below dereferences the optional.
    ASSERT_TRUE(jobs.has_value());
    std::set<std::tuple<std::int64_t, std::uint32_t, std::uint32_t, std::string>> written;
    for (const auto& [key, record] : reader.cam_records(*jobs)) {
        const auto& job = std::get<::vantor::db::codec::cam_job_record_t>(record);
        written.emplace(key, job.track_uid, job.job_uid, std::string(job.label));
    }
    std::set<std::tuple<std::int64_t, std::uint32_t, std::uint32_t, std::string>> expected;
    // The job number is the call's index in the fixture and the track is its thread. The sets on
    // both sides make the comparison independent of the order in which the stream stores its jobs.
    for (std::uint32_t n = 0; n < fixture.calls.size(); ++n) {
        const auto& call = fixture.calls[n];
        expected.emplace(static_cast<std::int64_t>(call.start_ns), static_cast<std::uint32_t>(call.thread_identifier),
                         n, call.name);
    }
    EXPECT_EQ(written, expected);
}

// A job of a CAM report stream as (view name, track, job, start, end,
// label text).
using report_job_t = std::tuple<std::string, std::uint32_t, std::uint32_t, std::int64_t, std::int64_t, std::string>;

// The report stream's view and jobs, decoded from the report database's own
// bytes: the definitions through the report's metadata reader, the job
// records field by field.
std::vector<report_job_t> report_jobs(vantor::analysis::cam::test::cam_report_db_t& report,
                                      vantor::analysis::cam::cam_stream_counter_t key, warning_tracker_t& warnings)
{
    using ::vantor::codec::consume_packed_int;
    const auto stream = report.stream(key);
    // Filled by the definitions, which have to be read before the blocks: a job record carries a
    // label number, and the view holds the texts.
    std::optional<vantor::analysis::report::cam_view_metadata_t> view;
    for (const auto& definition : stream.definitions) {
        vantor::analysis::report::read_cam_metadata({view, warnings}, definition.token, definition.payload);
    }
    // Does not end the function. Without a view the jobs get an empty view name and empty labels,
    // so the caller can still compare and print them.
    EXPECT_TRUE(view.has_value()) << key;
    std::vector<report_job_t> jobs;
    for (const auto& block : stream.blocks) {
        for (const auto& entry : block) {
            const auto bytes = report.record(entry);
            // Each consume step shortens this span from the front, so the order of the calls below
            // is the record's layout: job, track, start, end, label marker, label number. The
            // bytes have to stay alive as long as the span is read.
            std::span<const std::uint8_t> rest(bytes);
            const auto job = consume_packed_int<std::uint32_t>(rest);
            const auto track = consume_packed_int<std::uint32_t>(rest);
            const auto start = consume_packed_int<std::int64_t>(rest);
            const auto end = consume_packed_int<std::int64_t>(rest);
            // A zero marker means that the label is a number in the view's table. Any other value
            // would be a different layout, and the number read next would be meaningless.
            EXPECT_EQ(rest.front(), 0) << "a job with its own label";
            rest = rest.subspan(1);
            const auto label = consume_packed_int<std::uint32_t>(rest);
            // The start time is stored twice, as the entry's key and inside the record, and the
            // two have to agree.
            EXPECT_EQ(entry.key, start);
            // A label number unknown to the view becomes an empty text, where at() alone would
            // throw and hide the other jobs from the comparison.
            jobs.emplace_back(view ? view->name : "", track, job, start, end,
                              view && view->labels.contains(label) ? view->labels.at(label) : "");
        }
    }
    return jobs;
}

using null_step_progress_t = vantor::testing::quiet_step_monitor_t<simple_progress_step_t>;

// The system-call timeline read back by the CAM report's analysis: one
// report stream per view, each with one job per call under the same job
// number, and no warning (a duplicated view or track would give one).
TEST_F(GenerateDbTest, SystemCallsRoundTripThroughTheCamAnalysis)
{
    namespace cam = vantor::analysis::cam;
    const auto fixture = write_syscall_trace(directory.path());
    ASSERT_EQ(generate().status, analysis_result_t::success);
    // Declared before the capture and so destroyed after it: whatever the parsed metadata still
    // refers to in this mapping stays readable.
    const mapped_file_t index(db() / "index.db");
    const auto capture = ::vantor::db::read::open_db_root<::vantor::db::db_root_type_key_t>(
        ::vantor::db::read::open_db_page_file(mapped_file_t(db() / "data.db")),
        ::vantor::db::read::parse_db_metadata_file(::vantor::db::all_features_policy(), index.span()));
    const cam::capture_cam_directory_t cam_directory(*capture,
                                                     capture->child_directory_id(::vantor::db::db_root_type_key_t::cam),
                                                     ::vantor::db::db_node_kind_t::directory);

    cam::test::cam_report_db_t report;
    warning_tracker_t warnings;
    null_step_progress_t progress;
    int render_stage_calls = 0;
    // The callback takes any arguments and returns true, so it would let the analysis go on. The
    // counter then tells whether it was called at all.
    ASSERT_TRUE(cam::run_cam_analysis(*capture, report.cam_directory(), progress, cancellation, cam_directory, warnings,
                                      [&](auto&&...) {
                                          ++render_stage_calls;
                                          return true;
                                      }));
    EXPECT_EQ(render_stage_calls, 0) << "a qerb trace has no render stages";

    // One stream per view, numbered from 0. The test stops here if they differ, because the loop
    // below reads both by number.
    ASSERT_EQ(report.stream_keys(), (std::vector<cam::cam_stream_counter_t>{0, 1}));
    // A multiset keeps duplicates, so a job written twice makes the comparison fail; a plain set
    // would swallow it.
    std::multiset<report_job_t> jobs;
    for (const cam::cam_stream_counter_t key : {0u, 1u}) {
        for (auto& job : report_jobs(report, key, warnings)) {
            jobs.insert(std::move(job));
        }
    }
    std::multiset<report_job_t> expected;
    // Each call is expected twice under the same job number: on its core's track in one view and
    // on its thread's track in the other, lasting 1 ns. The fixture's five calls thus make ten
    // jobs.
    for (std::uint32_t n = 0; n < fixture.calls.size(); ++n) {
        const auto& call = fixture.calls[n];
        const auto start = static_cast<std::int64_t>(call.start_ns);
        expected.emplace("Linux Syscalls (per core)", call.core, n, start, start + 1, call.name);
        expected.emplace("Linux Syscalls (per thread)", static_cast<std::uint32_t>(call.thread_identifier), n, start,
                         start + 1, call.name);
    }
    EXPECT_EQ(jobs, expected);
    // Checked last, because the report reading above puts its warnings into the same tracker as
    // the analysis.
    EXPECT_THAT(warnings.take_all(), IsEmpty());
}

TEST_F(GenerateDbTest, ReusesACompleteDatabase)
{
    write_syscall_trace(directory.path());
    ASSERT_EQ(generate().status, analysis_result_t::success);
    // The reuse is proved by this time staying the same: a rewritten data.db would carry a later
    // one.
    const auto written = std::filesystem::last_write_time(db() / "data.db");

    vantor::testing::recording_log_sink_t log;
    // The message looked for is logged at info level, so the global threshold is lowered for this
    // one call. It is restored before the assertions, since a failing ASSERT leaves the test and
    // the changed level would leak into the tests after it.
    const auto level = logging::global_min_level.exchange(logging::log_level_t::info);
    const auto run = generate();
    logging::global_min_level = level;
    ASSERT_EQ(run.status, analysis_result_t::success);
    ASSERT_NE(run.result, nullptr);
    EXPECT_FALSE(run.result->regenerate_reports);
    EXPECT_EQ(std::filesystem::last_write_time(db() / "data.db"), written);
    bool logged = false;
    for (const auto& record : log.records()) {
        logged |= record.level == logging::log_level_t::info && record.text == "Database already generated - Skipping";
    }
    EXPECT_TRUE(logged);

    analysis_options_t options;
    // The option overrides the reuse: the database is still complete at this point, yet it is
    // generated again.
    options.regenerate_database = true;
    EXPECT_TRUE(generate(options).result->regenerate_reports);
}

// A db folder without state.xml is an interrupted generation: removed and
// written anew.
TEST_F(GenerateDbTest, IncompleteDatabaseIsRegenerated)
{
    write_syscall_trace(directory.path());
    ASSERT_EQ(generate().status, analysis_result_t::success);
    // Turns a complete database into one that looks interrupted, with its other files untouched.
    std::filesystem::remove(db() / "state.xml");
    // A file that generation does not write itself. Its absence afterwards shows that the folder
    // was removed, not just written over.
    std::ofstream(db() / "leftover.txt") << "x";
    ASSERT_EQ(generate().status, analysis_result_t::success);
    EXPECT_FALSE(std::filesystem::exists(db() / "leftover.txt"));
    EXPECT_TRUE(std::filesystem::exists(db() / "state.xml"));
}

// A database cut short from outside is damaged: written anew, never reused.
TEST_F(GenerateDbTest, DatabaseCutShortIsRegenerated)
{
    write_syscall_trace(directory.path());
    ASSERT_EQ(generate().status, analysis_result_t::success);
    // The first run's bytes serve as the reference for the runs below. Comparing them exactly
    // requires that generation gives identical output for identical input.
    const std::string index = read_text(db() / "index.db");
    const std::string data = read_text(db() / "data.db");
    for (const auto& cut : vantor::testing::database_cuts()) {
        SCOPED_TRACE(cut.name);
        // Each cut starts from a complete database, because the previous round has regenerated it.
        vantor::testing::apply_cut(cut, db());
        const auto run = generate();
        ASSERT_EQ(run.status, analysis_result_t::success);
        ASSERT_NE(run.result, nullptr);
        // Distinguishes a new generation from a reuse, which also reports success but gives false
        // here.
        EXPECT_TRUE(run.result->regenerate_reports);
        EXPECT_EQ(read_text(db() / "index.db"), index);
        EXPECT_EQ(read_text(db() / "data.db"), data);
    }
}

TEST_F(GenerateDbTest, CycleCountingOptionGivesCyclesAndTheAccuracyWarning)
{
    write_syscall_trace(directory.path());
    analysis_options_t options;
    // The fixture does carry timestamps, and without this option the same trace gives nanoseconds
    // and no accuracy warning. The option therefore takes precedence over the trace's own timing.
    options.qerb_cycle_counting = true;
    ASSERT_EQ(generate(options).status, analysis_result_t::success);
    // Every core's range starts at 0: the stop time is the most instructions
    // of a core (core 0: three calls of two).
    EXPECT_THAT(read_text(db() / "state.xml"), AllOf(HasSubstr("time_unit=\"cycles\""), HasSubstr("stop_time=\"6\"")));
    EXPECT_THAT(read_text(db() / "warnings.xml"),
                AllOf(HasSubstr("Accuracy Warning"),
                      HasSubstr("This trace does not contain any usable timing data. Cycle counting will be used "
                                "instead. Timeline accuracy may be affected."),
                      HasSubstr("category_id=\"qerb\""), HasSubstr("severity=\"medium\"")));
}

// Results decided before anything is written.
TEST_F(GenerateDbTest, RefusedTracesLeaveNoDatabase)
{
    // A cluster without any core is refused. The status is the one that failures during generation
    // give as well, so the missing db folder is checked separately.
    trace_description_t description;
    description.clusters.push_back({"0", "empty", {}});
    write_qerb_trace_xml(directory.path(), description);
    EXPECT_EQ(generate().status, analysis_result_t::failed_to_create_db_directory);
    // The description is reused below, and the empty cluster must not get into the second case.
    description.clusters.clear();
    EXPECT_FALSE(std::filesystem::exists(db()));

    // Two cores, the second's file without timing data.
    write_trace_file(directory.path() / "a.qerb", header_bytes(0, 12, 0, 0x40), {timestamp_bytes(1)},
                     compression_t::raw);
    // Differs from the first file just in its content flags, 0 instead of 0x40. The timestamp
    // record is still there, so the refusal follows from the header, not from the records.
    write_trace_file(directory.path() / "b.qerb", header_bytes(0, 12, 0, 0), {timestamp_bytes(1)}, compression_t::raw);
    description.clusters.push_back(
        {"0", "c", {{"0", "x", "0", std::nullopt, {"a.qerb"}}, {"1", "y", "0", std::nullopt, {"b.qerb"}}}});
    write_qerb_trace_xml(directory.path(), description);
    const auto run = generate();
    EXPECT_EQ(run.status, analysis_result_t::time_stamps_missing_for_multi_core_files);
    EXPECT_EQ(run.result, nullptr);
    EXPECT_FALSE(std::filesystem::exists(db()));
}

// Failures inside the generation: result 5, both log lines, db removed.
struct failure_case_t {
    // Also used as the test's name, so it has to be unique and made of letters, digits and
    // underscores.
    const char* name;
    // Writes a whole trace into the given directory and then spoils one part of it.
    std::function<void(const std::filesystem::path&)> prepare;
    // The beginning of the expected error text; what follows it is not compared.
    const char* message;
};

// Inherits the fixture's helpers, so the parameterised cases run through the same generate() as
// the plain tests.
class GenerateDbFailureTest : public GenerateDbTest, public ::testing::WithParamInterface<failure_case_t> {};

TEST_P(GenerateDbFailureTest, RemovesTheDatabaseAndGivesFive)
{
    // Runs before the log sink exists, so whatever the preparation logs is not collected.
    GetParam().prepare(directory.path());
    vantor::testing::recording_log_sink_t log;
    const auto run = generate();
    EXPECT_EQ(run.status, analysis_result_t::failed_to_create_db_directory);
    EXPECT_EQ(run.result, nullptr);
    EXPECT_FALSE(std::filesystem::exists(db()));
    // Only error records are gathered, so the two expected lines must have been logged as errors
    // and not at a lower level.
    std::vector<std::string> errors;
    for (const auto& record : log.records()) {
        if (record.level == logging::log_level_t::error) {
            errors.push_back(record.text);
        }
    }
    EXPECT_THAT(errors, Contains("Error while generating database - cleaning up now."));
    // The library's stored message; its decoder's code may vary with the damage.
    EXPECT_THAT(errors, Contains(StartsWith(std::string("Database generation error was: ") + GetParam().message)));
}

// Reads the file whole, lets the callback change the bytes in memory and writes them back under
// the same name. The callback may change the length too.
void damage_file(const std::filesystem::path& path, const std::function<void(std::vector<std::uint8_t>&)>& damage)
{
    auto bytes = read_file_bytes(path);
    damage(bytes);
    write_file_bytes(path, bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GenerateDbFailureTest,
    ::testing::Values(
        failure_case_t{"duplicate_tid",
                       [](const std::filesystem::path& directory) {
                           // The fixture goes first so that the pidmap written after it stays in
                           // place. Its two rows differ in the command and share TID 100, so the
                           // clash is about the TID alone.
                           write_syscall_trace(directory);
                           write_pid_tid_file(directory / "pidmap.txt",
                                              {"  PID   TID COMMAND", "  100   100 server", "  100   100 again"});
                       },
                       "Duplicate TID in pidmap."},
        failure_case_t{"core_without_data_file",
                       [](const std::filesystem::path& directory) {
                           write_syscall_trace(directory);
                           auto xml = read_text(directory / "qerb-trace.xml");
                           // If the fixture's XML no longer held this exact text, find() would
                           // return npos and erase() would throw, so the case cannot pass by
                           // accident. The file itself stays on disk; the core just loses its
                           // reference to it.
                           const auto at = xml.find("<data-file>core1.qerb</data-file>");
                           xml.erase(at, std::string("<data-file>core1.qerb</data-file>").size());
                           std::ofstream(directory / "qerb-trace.xml") << xml;
                       },
                       "No data file for core 1"},
        // A compressed core file cut inside its stream ends in an
        // error, not in a silently shorter core.
        failure_case_t{"cut_xz_file",
                       [](const std::filesystem::path& directory) {
                           write_syscall_trace(directory);
                           // Takes 20 bytes off the end, so the .xz decoder runs out of input
                           // before its stream is complete.
                           damage_file(directory / "core1.qerb", [](auto& bytes) { bytes.resize(bytes.size() - 20); });
                       },
                       "read_lzma(): LZMA decompression decoding error, code: "},
        failure_case_t{"cut_zlib_file",
                       [](const std::filesystem::path& directory) {
                           write_syscall_trace(directory);
                           // The same kind of cut for the zlib reader. The damaged file is core
                           // 0's, while the .xz case above damages core 1's, so the two cases go
                           // through different decoders.
                           damage_file(directory / "core0-b.qerb", [](auto& bytes) { bytes.resize(bytes.size() - 6); });
                       },
                       "read_zlib(): Zlib decompression decoding error, code: "},
        failure_case_t{"flipped_zlib_byte",
                       [](const std::filesystem::path& directory) {
                           write_syscall_trace(directory);
                           // The length stays the same, so the error comes from the content and
                           // not from an early end. XOR with a nonzero constant changes the byte
                           // whatever it was: 0x00 becomes 0x5A.
                           damage_file(directory / "core0-b.qerb",
                                       [](auto& bytes) { bytes[bytes.size() - 2] ^= 0x5A; });
                       },
                       "read_zlib(): Zlib decompression decoding error, code: "}),
    [](const auto& info) { return std::string(info.param.name); });

// One timestamp, then more records than the buffer holds without a second:
// nothing can be timed (not parameterised: it writes 32 MiB).
TEST_F(GenerateDbTest, FullBufferFailsOnce)
{
    // One more than 2^20 records: the first becomes the timestamp, which leaves 1,048,576
    // instructions after it with no second timestamp. At 32 bytes a record this makes the 32 MiB.
    std::vector<record_bytes_t> records(1048577, instruction_bytes(0xD503201F));
    records.front() = timestamp_bytes(10);
    write_one_core(records);
    vantor::testing::recording_log_sink_t log;
    EXPECT_EQ(generate().status, analysis_result_t::failed_to_create_db_directory);
    EXPECT_FALSE(std::filesystem::exists(db()));
    bool logged = false;
    for (const auto& record : log.records()) {
        // Compares the whole text, prefix included, so the stored message has to end exactly here.
        logged |= record.text == "Database generation error was: QERB data buffer could not be processed";
    }
    EXPECT_TRUE(logged);
}

// A core whose file holds only its header gets no time of its own: the
// trace starts at the other core's first timestamp.
TEST_F(GenerateDbTest, HeaderOnlyCoreKeepsTheTraceStart)
{
    // Timestamps are scaled by 1,000 on their way to nanoseconds: 5000 and 5002 become the
    // 5,000,000 and 5,002,000 expected below.
    write_trace_file(directory.path() / "a.qerb", header_bytes(0, 12, 0, 0x40),
                     {timestamp_bytes(5000), instruction_bytes(0xD503201F), timestamp_bytes(5002)}, compression_t::raw);
    // With no records there is no timestamp to read. If this core counted as starting at 0, the
    // range below would begin at 0 instead of 5,000,000.
    write_trace_file(directory.path() / "b.qerb", header_bytes(0, 12, 0, 0x40), {}, compression_t::raw);
    trace_description_t description;
    description.clusters.push_back(
        {"0", "c", {{"0", "x", "0", std::nullopt, {"a.qerb"}}, {"1", "y", "0", std::nullopt, {"b.qerb"}}}});
    write_qerb_trace_xml(directory.path(), description);
    ASSERT_EQ(generate().status, analysis_result_t::success);
    EXPECT_THAT(read_text(db() / "virtual-machines.xml"),
                AllOf(HasSubstr("start=\"5000000\""), HasSubstr("end=\"5002000\"")));
}

// Each file's position counts from 0: two files of 1,024 bytes (header and
// 31 records) give 50, then 100.
TEST_F(GenerateDbTest, ProgressOverTwoFiles)
{
    // The timestamps replace the first and last record instead of being added, so the count stays
    // 31 and the size is 32 + 31 * 32 = 1,024 bytes.
    std::vector<record_bytes_t> records(31, instruction_bytes(0xD503201F));
    records.front() = timestamp_bytes(10);
    records.back() = timestamp_bytes(20);
    write_one_core(records, 0x40, "c1.qerb");
    // The second file continues the same core, so its timestamps 30 and 40 lie after the first
    // file's 10 and 20.
    records.front() = timestamp_bytes(30);
    records.back() = timestamp_bytes(40);
    write_trace_file(directory.path() / "c1.qerb", header_bytes(0, 12, 0, 0x40), records, compression_t::raw);
    // Guards the arithmetic: the percentages hold only if both files have the same size. After the
    // first, 1,024 of 2,048 bytes are done, which is 50; the second file's position starts at 0
    // again and has to be added to that.
    ASSERT_EQ(std::filesystem::file_size(directory.path() / "c0.qerb"), 1024u);
    ASSERT_EQ(generate().status, analysis_result_t::success);
    // The list is exact, so a repeated percentage, a second monitor or an event after the
    // completion would fail the test.
    EXPECT_THAT(executor.progress.events, ElementsAre("create QERB Trace Processing", "label Processing files",
                                                      "percent 50", "percent 100", "complete"));
}

// Cancelled before a read: no result, no state.xml.
TEST_F(GenerateDbTest, CancelledBeforeTheFirstRead)
{
    write_syscall_trace(directory.path());
    // Set before the call, so the first check of the predicate already finds the cancellation.
    cancellation.cancel();
    const auto run = generate();
    EXPECT_EQ(run.status, analysis_result_t::cancelled);
    EXPECT_EQ(run.result, nullptr);
    EXPECT_FALSE(std::filesystem::exists(db() / "state.xml"));
}

// state.xml is written last. A document that cannot be written
// (warnings.xml, the last, blocked by a folder planted as the progress
// completes) lets the failure out and leaves no state.xml, so the next call
// generates again; a cancellation at that point leaves none either.
TEST_F(GenerateDbTest, NoCompletionMarkBeforeEverythingIsWritten)
{
    write_syscall_trace(directory.path());
    // A folder with the name of the document makes it impossible to open that name as a file for
    // writing. The hook runs while the db folder is in use, so planting it earlier would not do:
    // an incomplete db folder is removed at the start of a generation.
    executor.progress.on_complete = [&] { std::filesystem::create_directories(db() / "warnings.xml"); };
    // Unlike the failures in the parameterised cases, this one reaches the caller as an exception
    // and not as a status.
    EXPECT_ANY_THROW(generate());
    // Shows that the failure came late, with other documents already written, and that these alone
    // do not make the database complete.
    EXPECT_TRUE(std::filesystem::exists(db() / "applications.xml"));
    EXPECT_FALSE(std::filesystem::exists(db() / "state.xml"));

    // Replaces the first hook. The folder left by the failed run has no state.xml, so this run
    // starts by removing it together with the planted warnings.xml.
    executor.progress.on_complete = [&] { cancellation.cancel(); };
    EXPECT_EQ(generate().status, analysis_result_t::cancelled);
    // A regular file now, so the documents were written to the last one and the cancellation held
    // back just the completion mark.
    EXPECT_TRUE(std::filesystem::is_regular_file(db() / "warnings.xml"));
    EXPECT_FALSE(std::filesystem::exists(db() / "state.xml"));

    // Without this the third run would cancel again as its progress completes.
    executor.progress.on_complete = nullptr;
    // The fixture's predicate has been cancelled, so the last run needs its own. It is a local
    // object, which is enough because no generate() call follows this test's body.
    cancellation_predicate_t fresh;
    predicate = &fresh;
    ASSERT_EQ(generate().status, analysis_result_t::success);
    const auto state_time = std::filesystem::last_write_time(db() / "state.xml");
    for (const auto& entry : std::filesystem::directory_iterator(db())) {
        // Less or equal, because files written in quick succession can share a timestamp, and
        // because the loop also visits state.xml itself.
        EXPECT_LE(std::filesystem::last_write_time(entry.path()), state_time) << entry.path();
    }
}

} // namespace
} // namespace vantor::qerb::analysis
