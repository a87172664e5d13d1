// An ozq capture becomes its database through generate_db: what decides
// whether generation can run, the reuse of a complete database, the two
// paths beside image processing, how the two tasks stop each other, the
// removal of the db directory, and the JIT dump collection after.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/images/jitdump_collector.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "ozqformat/capture/db_generation_main.hpp"
#include "ozqformat/capture/detail/generation_services.hpp"
#include "ozqformat/capture/generate_db.hpp"
#include "generation_test_support.hpp"
#include "pass_one_test_support.hpp"
#include "recording_log_sink.hpp"
#include "recording_progress_monitor.hpp"
#include "recording_support.hpp"
#include "temporary_directory.hpp"
#include "testing/database_cuts.hpp"
#include "testing/perf2ozq.hpp"

namespace vantor::ozqformat::capture {
namespace {

namespace fs = std::filesystem;
using analysis::analysis_result_t;
using vantor::testing::read_text_file;
using vantor::testing::write_text_file;

// A capture made from a small real recording, in a directory of its own.
struct capture_fixture_t {
    // The body runs after the members are initialised, so root() can already use the directory
    // although it is declared last.
    explicit capture_fixture_t(const char* recording = "threads.data")
    {
        vantor::testing::transcode_perf_data(recording_support::recordings_directory() / recording, root());
    }

    // The three paths build on each other: root() from the directory, capture() from root(), db()
    // from capture(). They are computed on each call, so nothing is stored that could differ
    // between them.
    fs::path root() const { return directory.path() / "capture"; }
    analysis::capture_directory_t capture() const { return {root()}; }
    fs::path db() const { return capture().db_directory(); }

    vantor::testing::temporary_directory_t directory;
};

std::string captured_xml(const char* type, int protocol)
{
    // Builds the smallest document these tests need: captured_xml("perf", 970) gives type="perf"
    // and protocol="970" around a one-core target.
    return std::string("<captured version=\"1\" type=\"") + type + "\" protocol=\"" + std::to_string(protocol) +
           "\"><target cores=\"1\"/></captured>";
}

// db_generation_main on its own, with a recording monitor.
analysis_result_t generate_main(const fs::path& path, const cancellation_predicate_t& cancellation)
{
    // The monitor is local and its records are not looked at; callers get just the result.
    // Exceptions pass through, which the codec error test relies on.
    ozqformat::testing::recording_step_monitor_t progress;
    return db_generation_main(path, "analyze_capture", progress, cancellation, test::all_features());
}

TEST(db_generation_main, what_the_capture_documents_decide_comes_first)
{
    vantor::testing::temporary_directory_t directory;
    // Only the path is formed; the directory is never created.
    const fs::path missing = directory.path() / "missing";
    cancellation_predicate_t cancelled;
    cancelled.cancel();
    const cancellation_predicate_t clear;

    const fs::path empty = directory.path() / "empty";
    fs::create_directories(empty);
    const fs::path captured_directory = directory.path() / "captured_directory";
    // A directory takes the document's name, so an entry of that name exists but is not a file
    // that can be read.
    fs::create_directories(captured_directory / "captured.xml");
    const fs::path other = directory.path() / "other";
    fs::create_directories(other);
    // The protocol would be refused too: the type is looked at first.
    write_text_file(other / "captured.xml", captured_xml("other", 970));
    const fs::path too_new = directory.path() / "too_new";
    fs::create_directories(too_new);
    // The same protocol number as in the case before, now with the type "perf". The different
    // answer for the two directories shows which of the two attributes is examined first.
    write_text_file(too_new / "captured.xml", captured_xml("perf", 970));

    struct case_t {
        const char* name;
        fs::path path;
        // A reference, so the predicates declared above must outlive the array. One of them is
        // cancelled and the other never is.
        const cancellation_predicate_t& cancellation;
        analysis_result_t result;
    };
    // The first two rows share one path and differ only in the predicate. That shows the
    // cancellation is looked at before the path.
    const case_t cases[] = {
        {"cancelled, even for a missing path", missing, cancelled, analysis_result_t::cancelled},
        {"missing path", missing, clear, analysis_result_t::invalid_capture_path},
        {"no captured.xml", empty, clear, analysis_result_t::invalid_capture_path},
        {"captured.xml a directory", captured_directory, clear, analysis_result_t::invalid_capture_path},
        {"type other", other, clear, analysis_result_t::unsupported_protocol_type},
        {"protocol 970", too_new, clear, analysis_result_t::unsupported_protocol_version},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(generate_main(c.path, c.cancellation), c.result);
    }
    // A refused protocol must leave the capture directory as it was, without even an empty db
    // directory.
    EXPECT_FALSE(fs::exists(too_new / "db"));
}

TEST(db_generation_main, protocol_965_generates_without_events_or_counters_xml)
{
    capture_fixture_t fixture;
    // Checks the premise: if the transcoder wrote either document, a success would no longer show
    // that generation can do without them.
    ASSERT_FALSE(fs::exists(fixture.root() / "events.xml"));
    ASSERT_FALSE(fs::exists(fixture.root() / "counters.xml"));
    EXPECT_EQ(generate_main(fixture.root(), cancellation_predicate_t()), analysis_result_t::success);
    // state.xml marks a database as complete: the tests below remove it, or find it absent, and
    // expect a new generation.
    EXPECT_TRUE(fs::is_regular_file(fixture.db() / "state.xml"));
}

TEST(db_generation_main, unparsable_events_or_counters_xml_are_codec_errors)
{
    const std::pair<const char*, std::string> cases[] = {
        {"events.xml", "codec 10: events.xml could not be parsed. XMLError=13"},
        {"counters.xml", "codec 8: counters.xml could not be parsed. XMLError=13"},
    };
    for (const auto& [name, failure] : cases) {
        SCOPED_TRACE(name);
        // A new capture for each case keeps the first broken document from causing the second
        // failure.
        capture_fixture_t fixture;
        // The document is there but empty. That is an error, while the test above shows that an
        // absent one is accepted.
        write_text_file(fixture.root() / name, "");
        // failure_of runs the call and hands back the failure as text, so the message is compared
        // word for word.
        EXPECT_EQ(ozqformat::testing::failure_of([&] { generate_main(fixture.root(), cancellation_predicate_t()); }),
                  failure);
    }
}

TEST(db_generation_main, a_failed_run_sets_the_internal_flag_and_says_why)
{
    vantor::testing::temporary_directory_t directory;
    // captured.xml is the only document written, because the run is refused on its protocol.
    write_text_file(directory.path() / "captured.xml", captured_xml("perf", 970));
    const test::debug_logging_t debug;
    vantor::testing::recording_log_sink_t log;
    vantor::testing::recording_progress_monitor_factory_t factory;
    // Two flags go in. The caller's is const here and has to stay clear, while the internal one is
    // how a failed run tells its sibling task to stop. Keeping them apart lets a failure be told
    // from a cancellation.
    const cancellation_predicate_t caller;
    cancellation_predicate_t internal_stop;
    EXPECT_EQ(run_db_generation(factory, caller, internal_stop, {directory.path()}, test::all_features()),
              analysis_result_t::unsupported_protocol_version);
    EXPECT_TRUE(internal_stop.is_cancelled());
    EXPECT_FALSE(caller.is_cancelled());
    EXPECT_EQ(factory.labels(), std::vector<std::string>{"Capture processing"});
    bool logged = false;
    for (const auto& record : log.records()) {
        // Both conditions must hold for the same record: the result's name at its start and the
        // capture's path somewhere in it.
        logged = logged || (record.text.starts_with("DB Generation result = unsupported_protocol_version for ") &&
                            record.text.find(directory.path().string()) != std::string::npos);
    }
    EXPECT_TRUE(logged);
}

// generate_db over a capture with an executor, stand-ins for the image side
// and the library's pass two and removal unless a test changes them.
struct generation_fixture_t {
    // The members are initialised before this body runs, so services already holds the library's
    // functions and only process_images is replaced.
    generation_fixture_t() { services.process_images = images.processing(); }

    analysis::db_generation_pair_t generate(const analysis::images::image_collector_t* image_collector = nullptr,
                                            const analysis::images::jitdump_collector_t* jitdumps = nullptr)
    {
        // Everything is read from the members at the time of the call. A test changes options,
        // session or services first, and may call again on the same capture to open its database a
        // second time.
        return detail::generate_db(capture.capture(), options, session, cancellation, executor, image_collector,
                                   jitdumps, test::all_features(), services);
    }

    bool logged(const std::string& text) const
    {
        // Matches the start of a record, since many messages go on with a path. It covers all
        // calls made since the sink was created, not just the latest.
        for (const auto& record : log->records()) {
            if (record.text.starts_with(text)) {
                return true;
            }
        }
        return false;
    }

    test::debug_logging_t debug;
    capture_fixture_t capture;
    analysis::analysis_options_t options;
    analysis_session_parameters_t session;
    cancellation_predicate_t cancellation;
    // Stands before the executor, which is built from it; members are initialised in the order of
    // their declaration.
    vantor::testing::recording_progress_monitor_factory_t factory;
    simple_thread_executor_t executor{factory, 4};
    test::recorded_image_processing_t images;
    detail::generation_services_t services = detail::generation_services_t::library();
    // Held by pointer so that a test can drop the sink between two opens and start with an empty
    // one.
    std::unique_ptr<vantor::testing::recording_log_sink_t> log =
        std::make_unique<vantor::testing::recording_log_sink_t>();
};

TEST(generate_db, a_generated_database_is_reused_on_the_next_open)
{
    generation_fixture_t fixture;
    // One image and one dump come from the session, so that what is passed on can be told from
    // what the collector adds.
    fixture.session.images = {"libx.so"};
    fixture.session.jitdumps = {"/capture/jit-1.dump"};
    test::fake_jitdump_collector_t jitdumps;
    auto [result, code] = fixture.generate(nullptr, &jitdumps);
    ASSERT_EQ(code, analysis_result_t::success);
    ASSERT_NE(result, nullptr);
    EXPECT_TRUE(result->regenerate_reports);
    EXPECT_TRUE(fixture.logged("Generating DB and processing images for "));
    EXPECT_EQ(fixture.images.calls.size(), 1u);
    EXPECT_EQ(fixture.images.calls[0].names, fixture.session.images);
    // The collector was asked for the database's processes: the four
    // threads' process among them.
    EXPECT_EQ(jitdumps.calls, 1);
    EXPECT_TRUE(jitdumps.pids.contains(27902));
    // The session's dump and the collected one are joined in a single set.
    EXPECT_EQ(result->jitdump_files,
              (std::set<fs::path>{"/capture/jit-1.dump",
                                  fixture.capture.capture().jitdumps_directory() / "jit-collected.dump"}));
    const auto first_samples = test::samples_per_tid(fixture.capture.db());

    // The second open keeps the database, still processes the images, and
    // collects no JIT dump.
    fixture.log.reset();
    fixture.log = std::make_unique<vantor::testing::recording_log_sink_t>();
    // Taken before the second open. An unchanged time afterwards shows that index.db was not
    // written again.
    const auto index_time = fs::last_write_time(fixture.capture.capture().index_db_path());
    auto [reused, reused_code] = fixture.generate(nullptr, &jitdumps);
    ASSERT_EQ(reused_code, analysis_result_t::success);
    EXPECT_TRUE(fixture.logged("Database already generated - Skipping"));
    EXPECT_EQ(fs::last_write_time(fixture.capture.capture().index_db_path()), index_time);
    EXPECT_FALSE(reused->regenerate_reports);
    // Still the one call from the first generation.
    EXPECT_EQ(jitdumps.calls, 1);
    EXPECT_EQ(reused->jitdump_files, std::set<fs::path>{"/capture/jit-1.dump"});
    EXPECT_EQ(fixture.images.calls.size(), 2u);
    EXPECT_EQ(test::samples_per_tid(fixture.capture.db()), first_samples);

    // An image processed anew in the reuse makes the reports regenerate.
    fixture.images.answer = detail::processed_images_t{{"libx.so", "", "/x/libx.so", "", true}};
    EXPECT_TRUE(fixture.generate().first->regenerate_reports);
}

TEST(generate_db, an_incomplete_or_unwanted_database_is_generated_again)
{
    struct case_t {
        const char* name;
        // A plain function pointer is enough for the rows below, whose lambdas capture nothing.
        void (*spoil)(generation_fixture_t&);
        // Named as a database that is there but cannot be reused.
        bool damaged;
    };
    // The first row leaves the database intact and changes only the options; the others remove or
    // overwrite one file. Only the overwritten index.db is reported as damaged, not a file that is
    // simply gone.
    const case_t cases[] = {
        {"regeneration asked for", [](generation_fixture_t& f) { f.options.regenerate_database = true; }, false},
        {"no state.xml", [](generation_fixture_t& f) { fs::remove(f.capture.db() / "state.xml"); }, false},
        {"index.db header refused",
         [](generation_fixture_t& f) { write_text_file(f.capture.capture().index_db_path(), "not a database"); },
         true},
        {"no data.db", [](generation_fixture_t& f) { fs::remove(f.capture.capture().data_db_path()); }, false},
    };
    // Takes a std::function because the cuts further down need a lambda that captures.
    const auto expect_generated_again = [](const char* name, const std::function<void(generation_fixture_t&)>& spoil,
                                           bool damaged) {
        SCOPED_TRACE(name);
        generation_fixture_t fixture;
        ASSERT_EQ(fixture.generate().second, analysis_result_t::success);
        // The reference is taken before the database is spoiled, from the same capture.
        const auto clean = test::samples_per_tid(fixture.capture.db());
        spoil(fixture);
        // A marker generation never writes itself. It disappears only if the old db directory is
        // removed, not when files are written over it.
        write_text_file(fixture.capture.db() / "leftover", "x");
        auto [result, code] = fixture.generate();
        ASSERT_EQ(code, analysis_result_t::success);
        EXPECT_TRUE(result->regenerate_reports);
        EXPECT_FALSE(fixture.logged("Database already generated - Skipping"));
        // The sink also holds the records of the first generation, so a case that is not damaged
        // needs both runs to be free of this message.
        EXPECT_EQ(fixture.logged("The database in "), damaged);
        EXPECT_FALSE(fs::exists(fixture.capture.db() / "leftover"));
        EXPECT_EQ(test::samples_per_tid(fixture.capture.db()), clean);
    };
    for (const case_t& c : cases) {
        expect_generated_again(c.name, c.spoil, c.damaged);
    }
    // A database cut short is damaged, never reused: it is found out before
    // anything reads it.
    for (const auto& cut : vantor::testing::database_cuts()) {
        // The lambda refers to the loop's cut, which is valid because it runs before the call
        // returns.
        expect_generated_again(
            cut.name, [&](generation_fixture_t& f) { vantor::testing::apply_cut(cut, f.capture.db()); }, true);
    }
}

TEST(generate_db, an_unsupported_protocol_is_no_cancellation)
{
    generation_fixture_t fixture;
    // Overwrites the document of an otherwise usable capture, so the protocol is the one reason
    // left for a refusal.
    write_text_file(fixture.capture.root() / "captured.xml", captured_xml("perf", 970));
    fixture.session.images = {"libx.so"};
    // Image processing is still running when generation fails.
    fixture.images.during = [](const cancellation_predicate_t&, cancellation_predicate_t& internal_stop) {
        // Ends only when the failed generation sets the internal flag. Without that signal this
        // loop, and with it the test, would never finish.
        while (!internal_stop.is_cancelled()) {
            std::this_thread::yield();
        }
    };
    auto [result, code] = fixture.generate();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(code, analysis_result_t::unsupported_protocol_version);
    EXPECT_FALSE(fs::exists(fixture.capture.db()));
    // The call came back only after image processing had ended, so no task is still working on the
    // capture.
    EXPECT_TRUE(fixture.images.finished);
    EXPECT_FALSE(fixture.cancellation.is_cancelled());
}

// Holds generation at a point of pass two until released.
struct gate_t {
    // Generation fulfils reached and waits on release; image processing does the opposite. A
    // promise can be fulfilled once and gives out one future, so a gate serves a single run.
    std::promise<void> reached;
    std::promise<void> released;
    // Initialised from released, which therefore has to be declared before it.
    std::shared_future<void> release = released.get_future().share();
};

TEST(generate_db, failed_image_processing_stops_generation_without_cancelling_the_caller)
{
    generation_fixture_t fixture;
    fixture.session.images = {"libx.so"};
    // Shared between the two callbacks, so the gate exists as long as either of them does.
    auto gate = std::make_shared<gate_t>();
    fixture.services.pass_two.reached = [gate](detail::pass_two_point_t point) {
        // Pass two reports other points as well. Without this check the promise would be fulfilled
        // a second time, which throws.
        if (point == detail::pass_two_point_t::database_opened) {
            gate->reached.set_value();
            gate->release.wait();
        }
    };
    // Image processing fails while generation is inside pass two.
    fixture.images.answer.reset();
    fixture.images.during = [gate](const cancellation_predicate_t&, cancellation_predicate_t& internal_stop) {
        // The order matters: wait until generation is inside pass two, set the flag, then release.
        // Released earlier, generation could finish before it saw the flag.
        gate->reached.get_future().wait();
        internal_stop.cancel();
        gate->released.set_value();
    };
    auto [result, code] = fixture.generate();
    EXPECT_EQ(result, nullptr);
    // The caller did not cancel, so the answer is this failure code and not cancelled.
    EXPECT_EQ(code, analysis_result_t::failed_to_create_db_directory);
    EXPECT_FALSE(fixture.cancellation.is_cancelled());
    EXPECT_FALSE(fs::exists(fixture.capture.db()));
}

// Image processing that throws stops the generation through the internal
// flag; its failure, not the stopped generation's code, leaves generate_db.
TEST(generate_db, a_throwing_image_processing_is_the_answer_of_the_generation_it_stopped)
{
    generation_fixture_t fixture;
    fixture.session.images = {"libx.so"};
    auto gate = std::make_shared<gate_t>();
    fixture.services.pass_two.reached = [gate](detail::pass_two_point_t point) {
        if (point == detail::pass_two_point_t::database_opened) {
            gate->reached.set_value();
            gate->release.wait();
        }
    };
    fixture.images.during = [gate](const cancellation_predicate_t&, cancellation_predicate_t& internal_stop) {
        gate->reached.get_future().wait();
        // As the executor does for a task that throws, before the throw, so
        // that the generation is stopped whatever the threads' order.
        internal_stop.cancel();
        // Comes before the throw, because generation is blocked at the gate and would otherwise
        // wait forever.
        gate->released.set_value();
        throw std::system_error(std::make_error_code(std::errc::permission_denied), "Failed to create \"entry\"");
    };
    try {
        // The result is ignored: returning at all is the failure, recorded by the next line. An
        // exception of another type is not caught here and fails the test too.
        fixture.generate();
        ADD_FAILURE() << "generate_db returned";
    } catch (const std::system_error& failure) {
        EXPECT_EQ(failure.code(), std::errc::permission_denied);
    }
    EXPECT_FALSE(fixture.cancellation.is_cancelled());
    EXPECT_FALSE(fs::exists(fixture.capture.db())) << "the stopped generation's leftovers are removed";
}

TEST(generate_db, the_callers_cancellation_stops_both_tasks)
{
    generation_fixture_t fixture;
    fixture.session.images = {"libx.so"};
    // The caller's own predicate is cancelled from inside pass two, so generation is certain to be
    // under way when it happens.
    fixture.services.pass_two.reached = [&fixture](detail::pass_two_point_t point) {
        if (point == detail::pass_two_point_t::database_opened) {
            fixture.cancellation.cancel();
        }
    };
    fixture.images.answer.reset();
    fixture.images.during = [](const cancellation_predicate_t& caller, cancellation_predicate_t&) {
        // Watches the caller's flag and leaves the internal one unused, so this task ends through
        // the caller's cancellation alone.
        while (!caller.is_cancelled()) {
            std::this_thread::yield();
        }
    };
    auto [result, code] = fixture.generate();
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(code, analysis_result_t::cancelled);
    EXPECT_TRUE(fixture.images.finished);
    // Without state.xml, whatever is left in the directory is not taken for a complete database.
    EXPECT_FALSE(fs::exists(fixture.capture.db() / "state.xml"));
}

TEST(generate_db, a_throwing_generation_passes_out_after_image_processing_finished)
{
    generation_fixture_t fixture;
    fixture.session.images = {"libx.so"};
    // The first document has just been written at this point, so the failure leaves a partly
    // filled directory behind.
    fixture.services.pass_two.reached = [](detail::pass_two_point_t point) {
        if (point == detail::pass_two_point_t::first_document_written) {
            throw std::ios_base::failure("Failed to write \"data.db\"");
        }
    };
    fixture.images.during = [](const cancellation_predicate_t&, cancellation_predicate_t& internal_stop) {
        // Keeps image processing busy until the failed generation sets the internal flag. The
        // exception can then leave generate_db only after this task has ended.
        while (!internal_stop.is_cancelled()) {
            std::this_thread::yield();
        }
    };
    EXPECT_THROW(fixture.generate(), std::ios_base::failure);
    EXPECT_TRUE(fixture.images.finished);
    EXPECT_FALSE(fixture.cancellation.is_cancelled());
    // What was written stays, unmarked: the next open generates again.
    EXPECT_TRUE(fs::exists(fixture.capture.db() / "devices.xml"));
    EXPECT_FALSE(fs::exists(fixture.capture.db() / "state.xml"));
    // Both hooks have to go before the second run: the first would throw again, and the second
    // would wait for a stop that a successful generation does not send.
    fixture.services.pass_two.reached = nullptr;
    fixture.images.during = nullptr;
    EXPECT_EQ(fixture.generate().second, analysis_result_t::success);
    EXPECT_FALSE(fixture.logged("Database already generated - Skipping"));
}

TEST(generate_db, with_an_image_collector_everything_runs_in_turn_on_the_calling_thread)
{
    generation_fixture_t fixture;
    write_text_file(fixture.capture.root() / "session.xml", R"(<session version="2"><image path="listed"/></session>)");
    // Replaces the fixture's empty parameters, so "listed" comes from the file just written.
    fixture.session = load_session_parameters(fixture.capture.capture(), fixture.options);
    const test::fake_image_collector_t collector({"found.so"});
    const auto caller = std::this_thread::get_id();
    // Starts as an id that belongs to no thread, so the comparison below fails if image processing
    // is never called.
    std::thread::id processed_on;
    fixture.images.during = [&](const cancellation_predicate_t&, cancellation_predicate_t&) {
        processed_on = std::this_thread::get_id();
    };
    auto [result, code] = fixture.generate(&collector);
    ASSERT_EQ(code, analysis_result_t::success);
    EXPECT_EQ(processed_on, caller);
    EXPECT_EQ(collector.calls, 1);
    // The found image is processed and recorded for the next analysis.
    ASSERT_EQ(fixture.images.calls.size(), 1u);
    // The union of the two sources: "listed" from session.xml and "found.so" from the collector.
    EXPECT_EQ(fixture.images.calls[0].names, (analysis::images::image_name_set_t{"found.so", "listed"}));
    EXPECT_THAT(read_text_file(fixture.capture.root() / "session.xml"),
                ::testing::HasSubstr(R"(<image path="found.so" enabled="yes"/>)"));
    std::vector<std::string> steps;
    // Keeps the order of the log and drops all other records. No prefix is the start of another,
    // so a record adds at most one step.
    for (const auto& record : fixture.log->records()) {
        for (const char* step : {"Generating DB for ", "Collecting images for ", "Processing images for ",
                                 "Loading state for ", "Success for "}) {
            if (record.text.starts_with(step)) {
                steps.emplace_back(step);
            }
        }
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"Generating DB for ", "Collecting images for ", "Processing images for ",
                                               "Loading state for ", "Success for "}));
}

TEST(generate_db, without_session_xml_every_image_file_is_processed_after_collection)
{
    generation_fixture_t fixture;
    fs::create_directories(fixture.capture.capture().images_directory());
    // This file is the only source of a name: the session is empty and the collector finds
    // nothing.
    write_text_file(fixture.capture.capture().images_directory() / "present.so", "x");
    const test::fake_image_collector_t collector({});
    ASSERT_EQ(fixture.generate(&collector).second, analysis_result_t::success);
    ASSERT_EQ(fixture.images.calls.size(), 1u);
    EXPECT_EQ(fixture.images.calls[0].names, (analysis::images::image_name_set_t{"present.so"}));
    // A collection that finds nothing must not create the document.
    EXPECT_FALSE(fs::exists(fixture.capture.root() / "session.xml"));
}

TEST(generate_db, the_real_jitdump_collector_fetches_the_dumps_of_the_databases_processes)
{
    generation_fixture_t fixture;
    vantor::testing::temporary_directory_t search;
    fs::create_directories(search.path() / "tmp");
    // Two dumps lie side by side, with the process number in their names. The first belongs to the
    // recorded process and the second to one the database does not contain, so exactly one may be
    // fetched.
    write_text_file(search.path() / "tmp" / "jit-27902.dump", "dump");
    write_text_file(search.path() / "tmp" / "jit-4242.dump", "another process");
    const auto collector = analysis::images::make_jitdump_collector({search.path() / "tmp"});
    ASSERT_NE(collector, nullptr);
    auto [result, code] = fixture.generate(nullptr, collector.get());
    ASSERT_EQ(code, analysis_result_t::success);
    ASSERT_EQ(result->jitdump_files.size(), 1u);
    EXPECT_EQ(result->jitdump_files.begin()->filename(), "jit-27902.dump");
    // The content is compared as well, since the two dumps were written with different text.
    EXPECT_EQ(read_text_file(*result->jitdump_files.begin()), "dump");
}

// A generation ended at a named point of pass two, by a crash (the process
// is killed there) or by a failure to write or close (an exception there),
// leaves a database the next open does not take for complete: it generates
// again, and its samples are a clean run's.
TEST(generate_db, an_interrupted_generation_is_generated_again)
{
    // The counts of a run without interruption serve as the reference for all four cases. Its
    // fixture ends with the block.
    std::map<std::uint32_t, std::size_t> clean;
    {
        generation_fixture_t fixture;
        ASSERT_EQ(fixture.generate().second, analysis_result_t::success);
        clean = test::samples_per_tid(fixture.capture.db());
        ASSERT_EQ(clean.size(), 5u);
    }
    struct case_t {
        const char* name;
        detail::pass_two_point_t point;
        bool crash;
    };
    // Two points, each with a kill and with an exception. The four cases show that neither the
    // moment nor the manner of the ending makes the database look complete.
    const case_t cases[] = {
        {"killed after index.db opened", detail::pass_two_point_t::database_opened, true},
        {"killed after the first document", detail::pass_two_point_t::first_document_written, true},
        {"a write failure after index.db opened", detail::pass_two_point_t::database_opened, false},
        {"a close failure after the first document", detail::pass_two_point_t::first_document_written, false},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        generation_fixture_t fixture;
        // Copied out of the case so that the hooks can hold it by value.
        const detail::pass_two_point_t point = c.point;
        // The kill has to happen in a child process, since it would end the test program as well.
        // If the point is never reached the child exits with 0, which does not count as killed by
        // the signal.
        if (c.crash) {
            // The child owns no thread of the parent's: its executor is its
            // own.
            EXPECT_EXIT(
                {
                    vantor::testing::recording_progress_monitor_factory_t factory;
                    simple_thread_executor_t executor(factory, 2);
                    detail::generation_services_t services = detail::generation_services_t::library();
                    services.process_images = fixture.images.processing();
                    services.pass_two.reached = [point](detail::pass_two_point_t reached) {
                        if (reached == point) {
                            // SIGKILL cannot be caught: no destructor runs and no buffer is
                            // flushed, so the files stay as they were at that moment.
                            std::raise(SIGKILL);
                        }
                    };
                    detail::generate_db(fixture.capture.capture(), fixture.options, fixture.session,
                                        fixture.cancellation, executor, nullptr, nullptr, test::all_features(),
                                        services);
                    std::_Exit(0);
                },
                ::testing::KilledBySignal(SIGKILL), "");
        } else {
            // Here the stack is unwound, so destructors run and may still write or close files,
            // unlike in the killed child.
            fixture.services.pass_two.reached = [point](detail::pass_two_point_t reached) {
                if (reached == point) {
                    throw std::ios_base::failure(point == detail::pass_two_point_t::database_opened
                                                     ? "Failed to write \"data.db\""
                                                     : "Failed to close \"index.db\"");
                }
            };
            EXPECT_THROW(fixture.generate(), std::ios_base::failure);
            // Only this branch sets the hook on the fixture; the child used services of its own.
            fixture.services.pass_two.reached = nullptr;
        }
        // Checks the starting point of the next open: index.db is there, but the mark of
        // completion is not.
        ASSERT_TRUE(fs::exists(fixture.capture.capture().index_db_path()));
        ASSERT_FALSE(fs::exists(fixture.capture.db() / "state.xml"));

        auto [result, code] = fixture.generate();
        ASSERT_EQ(code, analysis_result_t::success);
        EXPECT_FALSE(fixture.logged("Database already generated - Skipping"));
        EXPECT_EQ(test::samples_per_tid(fixture.capture.db()), clean);
    }
}

// Removal answers: one word per attempt.
std::vector<filesystem::removal_attempt_t>& removal_answers()
{
    // One list for the whole program, so each case must assign its own answers before it starts.
    static std::vector<filesystem::removal_attempt_t> answers;
    return answers;
}
std::vector<std::chrono::milliseconds>& pauses()
{
    static std::vector<std::chrono::milliseconds> recorded;
    return recorded;
}

TEST(generate_db, a_sharing_violation_is_retried_after_100_ms)
{
    struct case_t {
        const char* name;
        std::vector<filesystem::removal_attempt_t> answers;
        // Expected numbers: how often removal is tried, and how often the code pauses between or
        // after attempts.
        std::size_t attempts;
        std::size_t pauses;
        analysis_result_t result;
    };
    using attempt_t = filesystem::removal_attempt_t;
    // Two violations and then a removal make three attempts with a pause after each violation. Ten
    // violations make ten attempts and ten pauses, so the last one is followed by a pause too.
    const case_t cases[] = {
        {"twice violated, then removed",
         {attempt_t::sharing_violation, attempt_t::sharing_violation, attempt_t::removed},
         3,
         2,
         analysis_result_t::success},
        // On Linux no error is a sharing violation: one attempt.
        {"failed", {attempt_t::failed}, 1, 0, analysis_result_t::failed_to_create_db_directory},
        {"always violated", std::vector<attempt_t>(10, attempt_t::sharing_violation), 10, 10,
         analysis_result_t::failed_to_create_db_directory},
    };
    for (const case_t& c : cases) {
        SCOPED_TRACE(c.name);
        generation_fixture_t fixture;
        // Forces the existing db directory to be removed, which is the step under test.
        fixture.options.regenerate_database = true;
        fs::create_directories(fixture.capture.db());
        write_text_file(fixture.capture.db() / "leftover", "x");
        removal_answers() = c.answers;
        pauses().clear();
        std::size_t attempts = 0;
        fixture.services.remove_once = [&](const boost::filesystem::path& path) {
            // Answers are used in order. One attempt more than planned makes at() throw, so an
            // endless retry shows up as a failure and not as a hang.
            const attempt_t answer = removal_answers().at(attempts++);
            // Only this answer really deletes anything. With the others the leftover stays, as it
            // would after a removal that did not succeed.
            if (answer == attempt_t::removed) {
                fs::remove_all(path.string());
            }
            return answer;
        };
        // The pause is recorded and not slept, so ten violations do not cost the test a second.
        fixture.services.pause = [](std::chrono::milliseconds pause) { pauses().push_back(pause); };
        auto [result, code] = fixture.generate();
        EXPECT_EQ(code, c.result);
        EXPECT_EQ(attempts, c.attempts);
        // Compares number and length together: 2 gives {100 ms, 100 ms} and 0 gives an empty list.
        EXPECT_EQ(pauses(), std::vector<std::chrono::milliseconds>(c.pauses, std::chrono::milliseconds(100)));
        if (c.result != analysis_result_t::success) {
            // Never generated over the leftovers.
            EXPECT_EQ(result, nullptr);
            EXPECT_TRUE(fs::exists(fixture.capture.db() / "leftover"));
            EXPECT_FALSE(fs::exists(fixture.capture.db() / "index.db"));
            // Image processing was not called either, so a failed removal ends the call before
            // that work begins.
            EXPECT_TRUE(fixture.images.calls.empty());
        }
    }
}

} // namespace
} // namespace vantor::ozqformat::capture
