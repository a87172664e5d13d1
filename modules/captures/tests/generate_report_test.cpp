/*
 * Tests the step from a capture directory to a database generator, and the report object opened on
 * the resulting database. The dispatch tests pass in fakes from recording_generators, which log
 * each call to a vector and answer with a null database, so a test sees which generator ran, with
 * which arguments, and how its code travels back. The later tests run the library's own capture
 * generators on a syscall trace in a temporary directory, because reuse, a missing report
 * generator and rejected features need a real database on disk. A driver_fixture_t supplies the
 * executor, cancellation flag and feature flags for these calls.
 */
#include "captures/generate_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "captures/generate_db_for_capture.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/codec_error.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "core/logging/logging.hpp"
#include "db/db_feature_flags.hpp"
#include "recording_log_sink.hpp"
#include "temporary_directory.hpp"
#include "testing/qerb_syscall_trace.hpp"
#include "xml_fixture.hpp"

namespace vantor::captures {
namespace {

namespace fs = std::filesystem;
using analysis::analysis_options_t;
using analysis::analysis_result_t;
using testing::temporary_directory_t;
using testing::write_text_file;

// Which generator was called with what.
struct dispatch_record_t {
    std::string kind;
    fs::path root;
    // The address of the caller's object rather than a copy, so a match shows that this very
    // object was passed through. It may be compared only while that object lives.
    const analysis_options_t* options = nullptr;
    const analysis::images::image_collector_t* image_collector = nullptr;
    const analysis::images::jitdump_collector_t* jitdump_collector = nullptr;
    const db::db_feature_flags_t* flags = nullptr;
};

// Builds one fake per capture kind. The lambdas hold `calls` by reference, so the vector must
// outlive the returned generators, while `answer` is copied into each of them. The database is
// null even when the answer is success.
capture_generators_t recording_generators(std::vector<dispatch_record_t>& calls, analysis_result_t answer)
{
    return {
        .ozq =
            [&calls,
             answer](const capture_directory_t& capture, const analysis_options_t& options, cancellation_predicate_t&,
                     executor_interface_t&, const analysis::images::image_collector_t* images,
                     const analysis::images::jitdump_collector_t* jitdumps, const db::db_feature_flags_t& flags) {
                calls.push_back({"ozq", capture.root, &options, images, jitdumps, &flags});
                return db_generation_pair_t{nullptr, answer};
            },
        .hoskel =
            [&calls, answer](const capture_directory_t& capture, const analysis_options_t& options,
                             cancellation_predicate_t&, executor_interface_t&,
                             const analysis::images::image_collector_t* images) {
                // This signature has no jitdump or flags parameter, so those fields are recorded
                // as null by the fake itself.
                calls.push_back({"hoskel", capture.root, &options, images, nullptr, nullptr});
                return db_generation_pair_t{nullptr, answer};
            },
        .qerb =
            [&calls, answer](const capture_directory_t& capture, const analysis_options_t& options,
                             cancellation_predicate_t&, executor_interface_t&) {
                calls.push_back({"qerb", capture.root, &options, nullptr, nullptr, nullptr});
                return db_generation_pair_t{nullptr, answer};
            },
    };
}

std::string hoskel_header(std::uint8_t version)
{
    // The explicit lengths matter: built from a bare literal, the three zero bytes would give an
    // empty string. The version lands at offset 11, after 8 bytes of magic and 3 zeros, and the
    // whole text is 19 bytes long.
    return std::string("HOSKEL64", 8) + std::string("\0\0\0", 3) + static_cast<char>(version) + "records";
}

// The arguments shared by the driver calls. `progress` must stay declared before `executor`, which
// is initialised from it.
struct driver_fixture_t {
    quiet_progress_monitor_factory_t progress;
    simple_thread_executor_t executor{progress, 2};
    cancellation_predicate_t cancellation;
    const db::dbgen_feature_flags_t flags{false, true, false, true, true};
    // Distinct addresses, never dereferenced by the fakes.
    const analysis::images::image_collector_t* image_collector =
        reinterpret_cast<const analysis::images::image_collector_t*>(0x10);
    // Differs from the image collector's address, so a mix-up of the two would show. Tests that
    // run the library's generators pass null instead, since real code might follow these pointers.
    const analysis::images::jitdump_collector_t* jitdump_collector =
        reinterpret_cast<const analysis::images::jitdump_collector_t*>(0x20);
};

TEST(generate_db_for_capture, hands_each_kind_to_its_generator_with_its_arguments)
{
    const struct {
        const char* name;
        const char* file;
        // A std::string, because the hoskel header contains zero bytes and a C string would end at
        // the first of them, after 8 characters.
        std::string content;
        const char* expected_kind; // null: no generator runs
    } cases[] = {
        {"ozq capture", "captured.xml", "<captured version=\"1\" type=\"perf\" protocol=\"965\"/>", "ozq"},
        {"hoskel capture", "hoskel.raw", hoskel_header(2), "hoskel"},
        {"qerb trace", "qerb-trace.xml", "<x/>", "qerb"},
        {"unknown directory", "notes.txt", "x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so that a file left by an earlier case cannot decide
        // the kind of the next.
        temporary_directory_t directory;
        write_text_file(directory / c.file, c.content);
        driver_fixture_t f;
        std::vector<dispatch_record_t> calls;
        // Named rather than passed as a temporary, because its address is compared with the
        // recorded one below.
        const analysis_options_t options{.samples_report = true};

        // The fakes answer `cancelled`, a code that differs from both success and the driver's own
        // invalid_capture_path, so the code checked below can be traced to the generator.
        const auto [result, code] = generate_db_for_capture(
            capture_directory_t{directory.path()}, options, f.cancellation, f.executor, f.image_collector,
            f.jitdump_collector, f.flags, recording_generators(calls, analysis_result_t::cancelled));

        EXPECT_EQ(result, nullptr);
        if (c.expected_kind == nullptr) {
            EXPECT_EQ(code, analysis_result_t::invalid_capture_path);
            EXPECT_TRUE(calls.empty());
            continue;
        }
        EXPECT_EQ(code, analysis_result_t::cancelled) << "the generator's answer passes on";
        // Must be an ASSERT: front() on an empty vector would be undefined behaviour.
        ASSERT_EQ(calls.size(), 1u);
        const dispatch_record_t& call = calls.front();
        EXPECT_EQ(call.kind, c.expected_kind);
        EXPECT_EQ(call.root, directory.path());
        EXPECT_EQ(call.options, &options);
        const bool ozq = call.kind == "ozq";
        // The image collector goes to ozq and hoskel; the jitdump collector and the flags go to
        // ozq alone.
        EXPECT_EQ(call.image_collector, call.kind == "qerb" ? nullptr : f.image_collector);
        EXPECT_EQ(call.jitdump_collector, ozq ? f.jitdump_collector : nullptr);
        EXPECT_EQ(call.flags, ozq ? &f.flags : nullptr);
    }
}

TEST(generate_db_for_capture, a_kind_without_a_generator_is_an_unknown_capture)
{
    temporary_directory_t directory;
    write_text_file(directory / "captured.xml", "<captured version=\"1\" type=\"perf\" protocol=\"965\"/>");
    driver_fixture_t f;
    testing::recording_log_sink_t log;
    std::vector<dispatch_record_t> calls;
    capture_generators_t generators = recording_generators(calls, analysis_result_t::success);
    // Only this entry is emptied. The directory is still recognised as an ozq capture, so the
    // refusal comes from the missing generator and not from an unknown kind.
    generators.ozq = nullptr;

    const auto [result, code] = generate_db_for_capture(capture_directory_t{directory.path()}, {}, f.cancellation,
                                                        f.executor, nullptr, nullptr, f.flags, generators);

    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(code, analysis_result_t::invalid_capture_path);
    EXPECT_TRUE(calls.empty());
    // The refusal has to come before anything is created on disk.
    EXPECT_FALSE(fs::exists(directory / "db"));
    ASSERT_EQ(log.records().size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test; the text after
    // the prefix is left unchecked.
    EXPECT_EQ(log.records().front().text.rfind("No database generator for a capture of type ozq_capture: ", 0), 0u);
}

TEST(generate_report, a_path_that_is_no_directory_gives_nothing_and_writes_nothing)
{
    temporary_directory_t directory;
    write_text_file(directory / "qerb-trace.xml", "<x/>");
    driver_fixture_t f;
    std::vector<dispatch_record_t> calls;
    const capture_generators_t captures = recording_generators(calls, analysis_result_t::success);
    // The first path is an existing file whose name would mark its parent as a qerb capture, so it
    // also shows that the driver does not fall back to the parent directory. The second does not
    // exist at all.
    for (const fs::path& path : {directory / "qerb-trace.xml", directory / "missing"}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(generate_report(path, {}, f.cancellation, f.executor, nullptr, nullptr, f.flags,
                                     {captures, analysis::library_report_generators()})
                         .has_value());
    }
    EXPECT_TRUE(calls.empty());
    // The one entry is the trace written above; a `db` directory beside it would make the count 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.path()), fs::directory_iterator()), 1);
}

TEST(generate_report, a_relative_path_reaches_the_generator_absolute_and_canonical)
{
    temporary_directory_t directory;
    fs::create_directories(directory / "run" / "sub");
    write_text_file(directory / "run" / "qerb-trace.xml", "<x/>");
    driver_fixture_t f;
    std::vector<dispatch_record_t> calls;
    const capture_generators_t captures = recording_generators(calls, analysis_result_t::failed_to_create_db_directory);
    // The working directory belongs to the whole process, so it is saved here and put back before
    // the checks, where a failing ASSERT would leave the test early.
    const fs::path previous = fs::current_path();
    fs::current_path(directory / "run" / "sub");

    // Seen from run/sub, "../." names run, the directory that holds the trace.
    const auto report = generate_report("../.", {}, f.cancellation, f.executor, nullptr, nullptr, f.flags,
                                        {captures, analysis::library_report_generators()});
    fs::current_path(previous);

    EXPECT_FALSE(report.has_value()) << "no database, no report";
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls.front().root, fs::canonical(directory / "run"));
}

// The qerb generator of the library, through the driver: a report object
// without reports when none is asked for, and the database reused next time.
TEST(generate_report, a_qerb_trace_opens_and_its_database_is_reused)
{
    temporary_directory_t directory;
    vantor::testing::qerb::write_syscall_trace(directory.path());
    driver_fixture_t f;
    testing::recording_log_sink_t log;
    // Lets info messages through, as the reuse message searched for below has to reach the sink.
    // exchange returns the old level, which is restored at the end.
    const auto level = logging::global_min_level.exchange(logging::log_level_t::info);

    std::optional<report_object_t> first =
        generate_report(directory.path(), {}, f.cancellation, f.executor, nullptr, nullptr, f.flags);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->generation_result().capture_directory.root, directory.path());
    EXPECT_TRUE(first->generation_result().regenerate_reports);
    EXPECT_EQ(first->reports().samples_report, nullptr);
    EXPECT_EQ(first->reports().spe_report, nullptr);
    // The image map is there even though no report was requested.
    EXPECT_NE(first->reports().image_map, nullptr);
    const auto written = fs::last_write_time(directory / "db" / "index.db");
    // Destroys the first report object before the second open, so that the database is opened anew
    // from disk.
    first.reset();

    const std::optional<report_object_t> second =
        generate_report(directory.path(), {}, f.cancellation, f.executor, nullptr, nullptr, f.flags);
    ASSERT_TRUE(second.has_value());
    EXPECT_FALSE(second->generation_result().regenerate_reports);
    // An unchanged write time shows that the index was not written again, independently of the
    // logged message.
    EXPECT_EQ(fs::last_write_time(directory / "db" / "index.db"), written);
    bool reused = false;
    for (const auto& record : log.records()) {
        reused = reused || record.text == "Database already generated - Skipping";
    }
    logging::global_min_level = level;
    EXPECT_TRUE(reused);
}

TEST(generate_report, a_requested_report_the_library_cannot_make_gives_nothing)
{
    temporary_directory_t directory;
    vantor::testing::qerb::write_syscall_trace(directory.path());
    driver_fixture_t f;
    const analysis::report_generators_t no_reports{};

    // The database step uses the real generators and succeeds; only the spe report has no
    // generator. The whole call then yields nothing, yet the finished database is kept.
    EXPECT_FALSE(generate_report(directory.path(), {.spe_report = true}, f.cancellation, f.executor, nullptr, nullptr,
                                 f.flags, {library_capture_generators(), no_reports})
                     .has_value());
    EXPECT_TRUE(fs::exists(directory / "db" / "state.xml")) << "the database stays for the next open";
}

TEST(generate_report, an_index_db_without_the_required_features_is_a_codec_error)
{
    temporary_directory_t directory;
    vantor::testing::qerb::write_syscall_trace(directory.path());
    driver_fixture_t f;
    // Builds the database with ordinary flags first. The returned report is a temporary that is
    // gone by the end of this statement, before the second open.
    ASSERT_TRUE(generate_report(directory.path(), {}, f.cancellation, f.executor, nullptr, nullptr, f.flags));
    // The qerb generator's own reuse test does not look at the features: the
    // database is reused and rejected when it is mapped.
    class nothing_acceptable_t final : public db::db_feature_flags_t {
    public:
        // Sets all 32 bits, while accepts_flags refuses every value, so no index can satisfy this
        // object.
        std::uint32_t get_flags() const override { return ~std::uint32_t{0}; }
        bool accepts_flags(std::uint32_t) const override { return false; }
    } const nothing;

    // Unlike a bad path or a missing report generator, which give an empty optional, this failure
    // reaches the caller as an exception.
    EXPECT_THROW(generate_report(directory.path(), {}, f.cancellation, f.executor, nullptr, nullptr, nothing),
                 codec_exception_t);
}

} // namespace
} // namespace vantor::captures
