/*
 * Exercises the exported C functions for opening a capture's report and reading report groups,
 * samples, symbol tables, source paths and cell values, mostly against captures generated on disk.
 * A test builds a capture in a temporary directory, opens it through a fixture that holds the
 * cancellation, progress and report handles, then checks the returned status, the handle variable
 * and the files left in the capture. Databases come from the library's own generators, while
 * report generators can be replaced by fakes or by ones that throw. Several tests open one capture
 * twice, because a finished database in it is reused. The last two tests run a separate C program
 * under changed permissions or mounts and compare its whole output.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <array>
#include <cstdio>
#include <cstring>
#include <set>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "analysis/images/function_record_map.hpp"
#include "capi-core/export_guard.hpp"
#include "capi-core/handles.hpp"
#include "capi-core/report_exports.hpp"
#include "capi-impl/analysis_options_bits.hpp"
#include "captures/generate_db_for_capture.hpp"
#include "core/logging/logging.hpp"
#include "core/mapped_file.hpp"
#include "db/db_feature_flags.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "fake_reports.hpp"
#include "recording_log_sink.hpp"
#include "temporary_directory.hpp"
#include "support/fixtures.hpp"
#include "testing/hoskel_writer.hpp"
#include "testing/qerb_syscall_trace.hpp"
#include "testing/shell_text.hpp"

namespace vantor::capi {
namespace {

namespace fs = std::filesystem;
using analysis::profile::global_symbol_uid_t;
using analysis::profile::profiling_report_group_t;
using testing::fake_generator;
using testing::fake_report_contents_t;

// The handles one open needs, released in the right order.
struct open_fixture_t {
    // These start as null because an open refuses a variable that already holds a handle. The
    // report stays null until an open succeeds, which also makes the destructor valid for a test
    // that never opened one.
    zq_cancellation_predicate_t* cancellation = nullptr;
    zq_progress_monitor_factory_t* factory = nullptr;
    zq_report_t* report = nullptr;

    // Uses EXPECT rather than ASSERT because a fatal assertion returns from the enclosing
    // function, which GoogleTest does not support in a constructor. A failed creation is therefore
    // reported while the test goes on.
    open_fixture_t()
    {
        EXPECT_EQ(zq_cancellation_predicate_create(&cancellation), ZQ_STATUS_OK);
        EXPECT_EQ(zq_progress_monitor_factory_create_quiet(&factory), ZQ_STATUS_OK);
    }
    // Closes the report before the factory and predicate it was opened with. Each call receives
    // the address of its variable, and a report the test has closed itself is already null here,
    // so the second close has nothing to release.
    ~open_fixture_t()
    {
        zq_report_close(&report);
        zq_progress_monitor_factory_destroy(&factory);
        zq_cancellation_predicate_destroy(&cancellation);
    }

    // Succeeds at most once per fixture unless the report is closed in between, since the report
    // variable then holds a handle. After a failed open the variable is still null and the same
    // fixture can be used again.
    zq_status_t open(const fs::path& path, std::uint32_t options)
    {
        return zq_report_open(path.c_str(), options, cancellation, factory, &report);
    }

    // Swaps the report generators while keeping the library's capture generators, so the database
    // is real and the reports can be fakes. It calls the C++ function behind the export;
    // run_export turns what that throws into a status, so tests with throwing generators still get
    // a status back.
    zq_status_t open_with(const fs::path& path, std::uint32_t options, const analysis::report_generators_t& reports)
    {
        // As zq_report_open runs it.
        return run_export([&] {
            return open_report(path.c_str(), options, *from_handle(cancellation), *from_handle(factory), &report,
                               {captures::library_capture_generators(), reports});
        });
    }
};

// A qerb trace: the smallest capture whose database the library generates.
struct qerb_capture_t {
    // Must be declared before the fixture: members are initialized in declaration order, and the
    // trace is written into this directory. Destruction runs in reverse, so the directory goes
    // last.
    vantor::testing::temporary_directory_t directory;
    // Keeps what the writer reports about the trace, such as its first and last timestamps, so
    // that tests can check their expected numbers against it.
    vantor::testing::qerb::syscall_trace_fixture_t fixture =
        vantor::testing::qerb::write_syscall_trace(directory.path());
    const fs::path& path() const { return directory.path(); }
};

TEST(analysis_options_from_bits, maps_bits_0_to_6_and_fixes_cam_and_dwarf)
{
    // Each row pairs an input word with the nine option bytes in memory order. Bit 4 alone (0x10)
    // sets byte 4, while bit 6 alone (0x40) sets byte 7, because byte 6 stays false even when all
    // seven bits are set. Byte 8 is true in every row, even for 0. The row 0xFFFFFF80 shows that
    // bits 7 and up change nothing.
    const struct {
        std::uint32_t bits;
        std::array<bool, 9> bytes;
    } cases[] = {
        {0x0, {false, false, false, false, false, false, false, false, true}},
        {0x7F, {true, true, true, true, true, true, false, true, true}},
        {0xFFFFFF80, {false, false, false, false, false, false, false, false, true}},
        {0x10, {false, false, false, false, true, false, false, false, true}},
        {0x40, {false, false, false, false, false, false, false, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        const analysis::analysis_options_t options = impl::analysis_options_from_bits(c.bits);
        std::array<bool, 9> bytes{};
        // The structure is compared as raw bytes, so an option added to it must stop the build
        // here until the rows are extended. Otherwise the copy would miss the new byte.
        static_assert(sizeof(options) == sizeof(bytes));
        std::memcpy(bytes.data(), &options, sizeof(bytes));
        EXPECT_EQ(bytes, c.bytes);
    }
}

TEST(zq_report_open, refuses_missing_arguments_and_a_variable_that_holds_a_handle)
{
    open_fixture_t f;
    // A separate variable is used instead of the fixture's, because the made-up pointer stored in
    // it below must not reach the fixture's destructor, which would try to close it.
    zq_report_t* report = nullptr;
    EXPECT_EQ(zq_report_open(nullptr, 0, f.cancellation, f.factory, &report), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_report_open("/", 0, nullptr, f.factory, &report), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_report_open("/", 0, f.cancellation, nullptr, &report), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_report_open("/", 0, f.cancellation, f.factory, nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    // Any non-null value serves here: the call has to refuse on seeing that the variable is
    // occupied, and the comparison afterwards shows that it was left alone.
    zq_report_t* const held = reinterpret_cast<zq_report_t*>(0x1);
    report = held;
    EXPECT_EQ(zq_report_open("/", 0, f.cancellation, f.factory, &report), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(report, held) << "untouched";
}

TEST(zq_report_open, no_capture_directory_gives_no_data)
{
    vantor::testing::temporary_directory_t directory;
    vantor::testing::write_text_file(directory / "file", "x");
    // Three ways to have no capture: a regular file, a path that does not exist, and an existing
    // directory whose one entry is not a capture. All three answer with the same status and leave
    // the handle null.
    for (const fs::path& path : {directory / "file", directory / "missing", directory.path()}) {
        SCOPED_TRACE(path.string());
        open_fixture_t f;
        EXPECT_EQ(f.open(path, 0x10), ZQ_STATUS_NO_DATA);
        EXPECT_EQ(f.report, nullptr);
    }
}

TEST(zq_report_open, a_qerb_trace_opens_end_to_end_and_reopens_from_its_database)
{
    qerb_capture_t capture;
    {
        // The inner scope ends the first open completely before the second begins, so the second
        // can learn about the database from disk alone.
        open_fixture_t f;
        ASSERT_EQ(f.open(capture.path(), 0), ZQ_STATUS_OK);
        ASSERT_NE(f.report, nullptr);
        // The starting value 99 shows that the call really writes the count, since a call that
        // left it alone would not give 0. A capacity of 0 is accepted here because there are no
        // groups to store.
        std::uint64_t count = 99;
        std::uint64_t groups[1] = {0};
        EXPECT_EQ(zq_available_report_groups(f.report, 0, &count, groups), ZQ_STATUS_OK);
        EXPECT_EQ(count, 0u) << "no report was asked for";
        zq_symbol_table_t* table = nullptr;
        EXPECT_EQ(zq_symbol_table_open_by_report_group(f.report, 1, &table), ZQ_STATUS_NO_DATA);
        // Closing by hand shows that the variable is reset to null; the fixture's destructor then
        // runs on that null.
        zq_report_close(&f.report);
        EXPECT_EQ(f.report, nullptr);
    }
    // The modification time is taken between the two opens. If it is the same afterwards, the
    // second open did not rewrite the index, which the regeneration flag below confirms from the
    // library's side.
    const auto written = fs::last_write_time(capture.path() / "db" / "index.db");
    open_fixture_t again;
    ASSERT_EQ(again.open(capture.path(), 0), ZQ_STATUS_OK);
    EXPECT_EQ(fs::last_write_time(capture.path() / "db" / "index.db"), written);
    EXPECT_FALSE(from_handle(again.report)->generation_result().regenerate_reports);
}

// A qerb database seen through the report handle: its processes as
// (pid, process name, tid, thread name), its VM's start and end and whether
// it counts cycles.
struct qerb_database_view_t {
    // A set, so the tests do not depend on the order in which the database lists its processes and
    // threads.
    std::set<std::tuple<std::uint32_t, std::string, std::uint32_t, std::string>> threads;
    // Holds one entry for each pair of counter and VM, with repeats kept. With cores numbered 0
    // and 1, every entry is expected to be 1.
    std::vector<std::uint32_t> max_device_numbers;
    // Both ends stay 0 when the database has no VM with uid 0, so a test that expects 0 as the
    // start should check the end as well.
    std::uint64_t vm_start = 0;
    std::uint64_t vm_end = 0;
    std::size_t vm_count = 0;
    bool cycles = false;
    std::uint64_t stop_time = 0;
    std::set<std::string> warning_titles;

    // Copies what the tests compare out of the metadata model. The report must be open and not
    // null, because the handle is dereferenced without a check; callers assert that the open
    // succeeded first.
    explicit qerb_database_view_t(zq_report_t* report)
    {
        const auto& metadata = from_handle(report)->generation_result().db_metadata_model;
        for (const auto& [upid, process] : metadata.applications().processes()) {
            for (const auto& [utid, thread] : process.threads) {
                threads.emplace(process.pid, process.name, thread.tid, thread.name);
            }
        }
        for (const auto& [key, per_vm] : metadata.counters().static_counters) {
            for (const auto& [vm, entry] : per_vm) {
                max_device_numbers.push_back(entry.max_device_no);
            }
        }
        vm_count = metadata.virtual_machines().size();
        if (const auto vm = metadata.virtual_machines().find(vm_uid_t{0}); vm != metadata.virtual_machines().end()) {
            // The start is the VM's base plus its earliest delta, and the duration counts from
            // that start, not from the base. A VM that starts at 1000000 and lasts 34000 therefore
            // ends at 1034000.
            vm_start = vm->second.monotonic_base + vm->second.earliest_monotonic_delta;
            vm_end = vm_start + vm->second.duration;
        }
        cycles = metadata.state().time_unit_is_cycles;
        stop_time = metadata.state().stop_time;
        for (const auto& warning : metadata.warnings()) {
            warning_titles.insert(warning.title);
        }
    }
};

// Reads the whole file. One that cannot be opened gives an empty string, so a missing file shows
// up as a failed text match in the caller instead of an exception.
std::string read_text(const fs::path& path)
{
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The two-core trace of raw, zlib and xz files with its PID/TID file and
// system calls, through the library's own generators: the processes are the
// PID/TID file's, both cores are devices 0 and 1, the VM spans the first to
// the last timestamp record (microseconds, so x1000), and the samples report
// opens with nothing in it, since a qerb database holds no backtraces.
TEST(zq_report_open, a_two_core_qerb_trace_gives_its_processes_cores_and_range_and_no_samples)
{
    qerb_capture_t capture;
    // The trace's first and last timestamp records, in microseconds.
    ASSERT_EQ(capture.fixture.first_ns, 1000u * 1000);
    // These two checks guard the numbers used further down: if the trace writer changes its
    // timestamps, the test stops here and not at a confusing VM range.
    ASSERT_EQ(capture.fixture.last_ns, 1034u * 1000);

    open_fixture_t f;
    ASSERT_EQ(f.open(capture.path(), ZQ_OPTION_SAMPLES_REPORT), ZQ_STATUS_OK);
    // Built after the asserted open, since the view dereferences the report handle.
    const qerb_database_view_t db(f.report);
    using thread_t = std::tuple<std::uint32_t, std::string, std::uint32_t, std::string>;
    // Thread 300 has no line in the PID/TID file; process 200 has no line of
    // its own; the cores are idle between calls.
    EXPECT_EQ(db.threads, (std::set<thread_t>{{0, "idle", 0, "idle"},
                                              {100, "server", 100, "server"},
                                              {100, "server", 101, "server-worker"},
                                              {200, "Unknown", 201, "lonely"},
                                              {300, "Unknown", 300, "Unknown"}}));
    // Looks at the file on disk as well as the model in memory, so names that were loaded but not
    // written would be noticed.
    EXPECT_THAT(read_text(capture.path() / "db" / "applications.xml"),
                ::testing::AllOf(::testing::HasSubstr("name=\"server\""),
                                 ::testing::HasSubstr("name=\"server-worker\""),
                                 ::testing::HasSubstr("name=\"lonely\"")));
    // Must come before the next check, because a matcher applied to each element of an empty list
    // passes without testing anything.
    ASSERT_FALSE(db.max_device_numbers.empty());
    EXPECT_THAT(db.max_device_numbers, ::testing::Each(1u));
    EXPECT_EQ(db.vm_count, 1u);
    EXPECT_EQ(db.vm_start, 1000u * 1000);
    EXPECT_EQ(db.vm_end, 1034u * 1000);
    EXPECT_FALSE(db.cycles);
    EXPECT_FALSE(db.warning_titles.contains("Accuracy Warning"));

    const auto& samples = from_handle(f.report)->reports().samples_report;
    // A report that was made but is empty is an object without data, while one that was not asked
    // for is null. The pointer is asserted first because the next line dereferences it.
    ASSERT_NE(samples, nullptr) << "the samples report was asked for and made";
    EXPECT_TRUE(samples->has_no_data());
    std::uint64_t count = 99;
    std::uint64_t groups[1] = {0};
    EXPECT_EQ(zq_available_report_groups(f.report, 1, &count, groups), ZQ_STATUS_OK);
    EXPECT_EQ(count, 0u);
    zq_samples_t* loaded = nullptr;
    // The empty report still answers the group query with OK and a count of 0, but loading samples
    // or opening a symbol table from it gives NO_DATA and leaves the output null.
    EXPECT_EQ(zq_load_samples(f.report, f.cancellation, f.factory, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END,
                              zq_load_options_t{}, 0, 1, &loaded),
              ZQ_STATUS_NO_DATA);
    EXPECT_EQ(loaded, nullptr);
    zq_symbol_table_t* table = nullptr;
    EXPECT_EQ(zq_symbol_table_open_by_report_group(f.report, 1, &table), ZQ_STATUS_NO_DATA);
}

// Option bit 6 orders the records by instruction count: the database counts
// cycles from 0 to the most instructions of a core (core 0 runs three calls
// of two instructions) and carries the "Accuracy Warning".
TEST(zq_report_open, qerb_cycle_counting_gives_cycles_and_the_accuracy_warning)
{
    qerb_capture_t capture;
    open_fixture_t f;
    // The samples option is needed besides cycle counting: the last check dereferences the samples
    // report, which would be null if it had not been requested.
    ASSERT_EQ(f.open(capture.path(), ZQ_OPTION_QERB_CYCLE_COUNTING | ZQ_OPTION_SAMPLES_REPORT), ZQ_STATUS_OK);
    const qerb_database_view_t db(f.report);
    EXPECT_TRUE(db.cycles);
    // Three calls of two instructions make 6, the highest count of a core. The same 6 has to
    // appear as the end of the VM range, which starts at 0 and not at a timestamp.
    EXPECT_EQ(db.stop_time, 6u);
    EXPECT_EQ(db.vm_start, 0u);
    EXPECT_EQ(db.vm_end, 6u);
    EXPECT_TRUE(db.warning_titles.contains("Accuracy Warning"));
    EXPECT_THAT(read_text(capture.path() / "db" / "state.xml"), ::testing::HasSubstr("time_unit=\"cycles\""));
    EXPECT_TRUE(from_handle(f.report)->reports().samples_report->has_no_data());
}

namespace hoskel = vantor::testing::hoskel;

// Renders the described capture and writes it as the file hoskel.raw. Binary mode keeps the bytes
// from being translated on platforms that do so. The stream is a temporary, so it is flushed and
// closed at the end of the statement, before any caller opens the capture.
void write_hoskel_capture(const fs::path& directory, const hoskel::capture_description_t& capture)
{
    const hoskel::bytes_t bytes = hoskel::render_capture(capture);
    std::ofstream(directory / "hoskel.raw", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The hoskel generator of the library through the export: a complete
// capture opens and is reused; a walk that fails gives 1 with the walk's
// assertion in the log and leaves no database behind.
TEST(zq_report_open, a_hoskel_capture_opens_end_to_end)
{
    vantor::testing::temporary_directory_t directory;
    write_hoskel_capture(directory.path(), vantor::hoskel::testing::full_capture(byte_order_t::little_endian, true));
    {
        open_fixture_t f;
        ASSERT_EQ(f.open(directory.path(), 0), ZQ_STATUS_OK);
        // The flag tells a generated database from a reused one. It is true for the first open,
        // and the same capture must give false when it is opened again below.
        EXPECT_TRUE(from_handle(f.report)->generation_result().regenerate_reports);
        EXPECT_TRUE(fs::exists(directory / "db" / "state.xml"));
    }
    open_fixture_t again;
    ASSERT_EQ(again.open(directory.path(), 0), ZQ_STATUS_OK);
    EXPECT_FALSE(from_handle(again.report)->generation_result().regenerate_reports) << "reused";

    hoskel::capture_description_t broken =
        vantor::hoskel::testing::one_core_capture(byte_order_t::little_endian, true, false);
    // The store is laid out for this very description, and place_generic then puts its records
    // into it. The description has to be written to disk after that step, or the file would lack
    // the records that make the walk fail.
    hoskel::store_writer_t store(hoskel::layout_of(broken));
    store.record({.type = 7, .timestamp = 1}).record({.type = 10, .timestamp = 2});
    hoskel::place_generic(broken, store);
    vantor::testing::temporary_directory_t broken_directory;
    write_hoskel_capture(broken_directory.path(), broken);
    // Created after the two good opens and before the failing one, so the records searched below
    // are those of the failing open.
    vantor::testing::recording_log_sink_t log;
    open_fixture_t failing;
    EXPECT_EQ(failing.open(broken_directory.path(), 0), ZQ_STATUS_UNSPECIFIED_ERROR);
    bool logged = false;
    for (const auto& record : log.records()) {
        // Only the start of the text is compared; what follows the @ sign is left open, so the
        // check does not depend on it. Other records may be present, and one match is enough.
        logged = logged || record.text.starts_with("Assertion failure: Unexpected hoskel_record_type_t @ ");
    }
    EXPECT_TRUE(logged);
    // The good capture above did have this file after its open, so its absence here shows that the
    // failed walk left no finished database for a later open to reuse.
    EXPECT_FALSE(fs::exists(broken_directory / "db" / "state.xml"));
    // A failure inside the library must not show up as a cancellation on the handle that belongs
    // to the caller.
    EXPECT_FALSE(from_handle(failing.cancellation)->is_cancelled());
}

// The C interface asks for the samples and SPE reports only: a capture whose
// database holds CAM data (a qerb trace's system-call timeline) gets no CAM
// report written even beside the library's CAM generator, and one already
// there is left as it was. The qerb trace has no samples: fakes stand in
// for those two reports.
TEST(zq_report_open, samples_and_spe_leave_the_cam_report_untouched)
{
    constexpr std::uint32_t samples_and_spe = ZQ_OPTION_SAMPLES_REPORT | ZQ_OPTION_SPE_REPORT;
    // Ties the named options to bits 4 and 5, so that renumbering one of them stops the build
    // instead of silently changing what this test asks for.
    static_assert(samples_and_spe == 0x30);
    // The generators are given in the order samples, SPE, CAM. The CAM one is the library's real
    // generator, so a missing CAM report comes from the options and not from having nothing to
    // make it with.
    const analysis::report_generators_t reports{fake_generator({.groups = {profiling_report_group_t{1}}}),
                                                fake_generator({.groups = {profiling_report_group_t{1}}}),
                                                analysis::library_report_generators().cam};
    qerb_capture_t capture;
    const auto cam = capture.path() / "report-new" / "cam";
    {
        // This first open also generates the database that the block below inspects.
        open_fixture_t f;
        ASSERT_EQ(f.open_with(capture.path(), samples_and_spe, reports), ZQ_STATUS_OK);
        const auto& set = from_handle(f.report)->reports();
        EXPECT_NE(set.samples_report, nullptr);
        EXPECT_NE(set.spe_report, nullptr);
        EXPECT_EQ(set.cam_report, nullptr);
        EXPECT_FALSE(fs::exists(cam));
    }
    std::set<std::uint64_t> root_keys;
    {
        // Reads the database files directly, without the C interface. The index mapping has a name
        // because the parser is given a span over it, so it has to stay mapped during the call.
        // The keys go into a set outside the block, which lets the mappings end before the later
        // opens.
        const mapped_file_t index(capture.path() / "db" / "index.db");
        const auto root = vantor::db::read::open_db_root<vantor::db::db_root_type_key_t>(
            vantor::db::read::open_db_page_file(mapped_file_t(capture.path() / "db" / "data.db")),
            vantor::db::read::parse_db_metadata_file(vantor::db::all_features_policy(), index.span()));
        root_keys = root->root_keys();
    }
    // Without this check the test would pass for a capture that has no CAM data at all, and a
    // missing CAM report would prove nothing.
    EXPECT_TRUE(root_keys.contains(static_cast<std::uint64_t>(vantor::db::db_root_type_key_t::cam)))
        << "the capture holds CAM records";

    // Plants files in the place of an earlier CAM report. Their contents are recognizable text, so
    // rewriting or removing them would show in the comparisons below.
    fs::create_directories(cam);
    vantor::testing::write_text_file(cam / "index.db", "an earlier report");
    vantor::testing::write_text_file(cam / "warnings.xml", "<warnings/>");
    const auto written = fs::last_write_time(cam / "index.db");
    // Runs once as a plain open and once with regeneration forced. The second is the stricter
    // case, since reports are to be made again and the CAM files must still survive.
    for (const std::uint32_t options : {samples_and_spe, samples_and_spe | ZQ_OPTION_REGENERATE_REPORTS}) {
        SCOPED_TRACE(options);
        open_fixture_t f;
        ASSERT_EQ(f.open_with(capture.path(), options, reports), ZQ_STATUS_OK);
        EXPECT_EQ(from_handle(f.report)->reports().cam_report, nullptr);
        EXPECT_EQ(read_text(cam / "index.db"), "an earlier report");
        EXPECT_EQ(read_text(cam / "warnings.xml"), "<warnings/>");
        // The modification time also catches a rewrite with identical contents, which comparing
        // the text would miss.
        EXPECT_EQ(fs::last_write_time(cam / "index.db"), written);
    }
}

TEST(zq_report_open, a_report_the_library_cannot_make_gives_no_data)
{
    qerb_capture_t capture;
    open_fixture_t f;
    // Without generators of its own, the library answers as for a generator
    // that produced nothing.
    EXPECT_EQ(f.open_with(capture.path(), ZQ_OPTION_SPE_REPORT, {}), ZQ_STATUS_NO_DATA);
    EXPECT_EQ(f.report, nullptr);
}

// Bit 5 runs the library's SPE generator: a capture without SPE samples
// gets an SPE report without data, whose groups load nothing.
TEST(zq_report_open, bit_5_runs_the_spe_generator)
{
    qerb_capture_t capture;
    open_fixture_t f;
    ASSERT_EQ(f.open(capture.path(), ZQ_OPTION_SPE_REPORT), ZQ_STATUS_OK);
    // Asserted before it is dereferenced: with bit 5 set the report has to exist, even though it
    // is empty.
    ASSERT_NE(from_handle(f.report)->reports().spe_report, nullptr);
    EXPECT_TRUE(from_handle(f.report)->reports().spe_report->has_no_data());
    // An SPE report without data still leaves its warnings file on disk, so an empty report can be
    // told from one that was never generated.
    EXPECT_TRUE(fs::is_regular_file(capture.path() / "report-new" / "spe" / "warnings.xml"));
    std::uint64_t count = 99;
    // Room for four groups, so the count of 0 below cannot be mistaken for an answer about an
    // array that is too small.
    std::uint64_t groups[4] = {};
    EXPECT_EQ(zq_available_report_groups(f.report, 4, &count, groups), ZQ_STATUS_OK);
    EXPECT_EQ(count, 0u);
    // Both SPE groups are tried, because the empty report has to answer NO_DATA whichever of its
    // groups the caller names.
    for (const std::uint64_t group : {ZQ_REPORT_GROUP_SPE, ZQ_REPORT_GROUP_SPE_PER_CLUSTER}) {
        zq_samples_t* samples = nullptr;
        EXPECT_EQ(zq_load_samples(f.report, f.cancellation, f.factory, ZQ_WINDOW_OPEN_START, ZQ_WINDOW_OPEN_END,
                                  zq_load_options_t{}, 0, group, &samples),
                  ZQ_STATUS_NO_DATA)
            << group;
        EXPECT_EQ(samples, nullptr);
    }
}

// The caller's cancellation handle, set from another thread while the
// database is generated: 4 and no handle; the next open regenerates.
TEST(zq_report_open, a_cancel_from_another_thread_gives_4_and_the_next_open_regenerates)
{
    qerb_capture_t capture;
    // State shared with the C callback through its user data pointer. It is declared before the
    // factory and outlives the open, as the callback dereferences it. The flag is atomic because
    // the callback may run on a thread other than the test's.
    struct cancel_on_first_monitor_t {
        zq_cancellation_predicate_t* cancellation = nullptr;
        std::atomic<bool> cancelled{false};
    } state;
    zq_progress_monitor_factory_t* factory = nullptr;
    // The fixture's own factory is a quiet one, so the test creates another whose callback can act
    // during generation. A lambda without captures converts to the plain function pointer the C
    // interface takes, which is why the state travels through user data.
    ASSERT_EQ(zq_progress_monitor_factory_create(
                  [](void* user_data, const char*, zq_progress_callbacks_t*, void**) -> std::int32_t {
                      auto& cancel = *static_cast<cancel_on_first_monitor_t*>(user_data);
                      // The exchange returns the old value, so the first monitor alone starts the
                      // cancelling thread. Later monitors see true and skip it.
                      if (!cancel.cancelled.exchange(true)) {
                          // Another thread cancels; the monitor waits for it.
                          std::thread([&cancel] { zq_cancellation_predicate_cancel(cancel.cancellation); }).join();
                      }
                      return 1;
                  },
                  &state, &factory),
              ZQ_STATUS_OK);
    open_fixture_t f;
    // Must be set before the open, because the callback passes this handle on as soon as the first
    // monitor is created.
    state.cancellation = f.cancellation;
    zq_report_t* report = nullptr;

    EXPECT_EQ(zq_report_open(capture.path().c_str(), 0, f.cancellation, factory, &report), ZQ_STATUS_CANCELLED);
    EXPECT_EQ(report, nullptr);
    // Confirms that the callback ran, so the cancelled status was caused by it and not by
    // something earlier.
    EXPECT_TRUE(state.cancelled.load());
    // No state.xml may remain, or the next open could take the interrupted work for a finished
    // database.
    EXPECT_FALSE(fs::exists(capture.path() / "db" / "state.xml"));
    // This factory does not belong to a fixture, so the test destroys it itself, once the open
    // that used it has returned.
    zq_progress_monitor_factory_destroy(&factory);

    // A new fixture brings a new predicate. The old one has been cancelled and is not used for
    // this open.
    open_fixture_t next;
    ASSERT_EQ(next.open(capture.path(), 0), ZQ_STATUS_OK);
    EXPECT_TRUE(from_handle(next.report)->generation_result().regenerate_reports) << "generated anew";
}

TEST(zq_report_open, a_throwing_report_task_gives_1_and_leaves_the_callers_handle_clear)
{
    qerb_capture_t capture;
    open_fixture_t f;
    vantor::testing::recording_log_sink_t log;
    // The lambda takes any arguments, since it throws before using them. Its return type is
    // spelled out because a body that only throws would be deduced as returning void, which does
    // not fit a generator.
    const analysis::report_generators_t failing{
        [](auto&&...) -> std::unique_ptr<analysis::report::samples_report_base_t> {
            throw std::runtime_error("the samples report broke");
        },
        nullptr, nullptr};

    EXPECT_EQ(f.open_with(capture.path(), ZQ_OPTION_SAMPLES_REPORT, failing), ZQ_STATUS_UNSPECIFIED_ERROR);
    EXPECT_EQ(f.report, nullptr);
    EXPECT_FALSE(from_handle(f.cancellation)->is_cancelled());
    bool logged = false;
    for (const auto& record : log.records()) {
        // The exception's own message has to reach the log, since the caller receives nothing but
        // the general status 1.
        logged = logged || record.text == "Unexpected exception: the samples report broke";
    }
    EXPECT_TRUE(logged);
    // Works on the same fixture because the failed open left the report null and the predicate
    // uncancelled. Options 0 ask for no report, so the generator that threw is not involved.
    EXPECT_EQ(f.open(capture.path(), 0), ZQ_STATUS_OK) << "the same handle serves the next open";
}

// A file-system error that a task of the open meets (the images' metadata
// is written by one) answers as the driver's own: a denied permission 7,
// any other 1, and neither is logged.
TEST(zq_report_open, a_tasks_file_system_error_answers_as_the_drivers_own)
{
    // Two errors of the same exception type with different codes, which shows that the status
    // follows the error code and not merely the type of the exception.
    const struct {
        std::errc error;
        zq_status_t status;
    } cases[] = {
        {std::errc::permission_denied, ZQ_STATUS_REPORT_DIRECTORY_NOT_ACCESSIBLE},
        {std::errc::read_only_file_system, ZQ_STATUS_UNSPECIFIED_ERROR},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(static_cast<int>(test_case.error));
        // Each case gets its own capture and log, so neither a database nor a record from the
        // first case can affect the second.
        qerb_capture_t capture;
        open_fixture_t f;
        vantor::testing::recording_log_sink_t log;
        const std::errc error = test_case.error;
        // The samples generator stands in for a task that meets the error. The code is captured by
        // value, and the capture by reference because its path is needed when the lambda runs.
        const analysis::report_generators_t failing{
            [error, &capture](auto&&...) -> std::unique_ptr<analysis::report::samples_report_base_t> {
                throw fs::filesystem_error("Failed to create", capture.path() / "entry", std::make_error_code(error));
            },
            nullptr, nullptr};

        EXPECT_EQ(f.open_with(capture.path(), ZQ_OPTION_SAMPLES_REPORT, failing), test_case.status);
        EXPECT_EQ(f.report, nullptr);
        for (const auto& record : log.records()) {
            // Records below error level are allowed; the rule checked is that an error answered by
            // a status is not also logged as one.
            EXPECT_LT(static_cast<int>(record.level), ZQ_LOG_ERROR) << record.text;
        }
    }
}

TEST(zq_available_report_groups, counts_first_then_fills_when_the_array_is_large_enough)
{
    qerb_capture_t capture;
    open_fixture_t f;
    // Group 1 is offered by both reports and group 3 comes before 1 in the second list. The answer
    // must therefore merge {1} and {3, 1} into 1, 3: duplicates counted once, in ascending order.
    const analysis::report_generators_t reports{
        fake_generator({.groups = {profiling_report_group_t{1}}}),
        fake_generator({.groups = {profiling_report_group_t{3}, profiling_report_group_t{1}}}), nullptr};
    ASSERT_EQ(f.open_with(capture.path(), ZQ_OPTION_SAMPLES_REPORT | ZQ_OPTION_SPE_REPORT, reports), ZQ_STATUS_OK);

    std::uint64_t count = 0;
    std::uint64_t groups[2] = {0, 0};
    // The count is written even when the array is too small. That gives callers the usual two
    // steps: ask with capacity 0, read the 2, then call again with an array of that size.
    EXPECT_EQ(zq_available_report_groups(f.report, 0, &count, groups), ZQ_STATUS_ARRAY_TOO_SMALL);
    EXPECT_EQ(count, 2u);
    // Reset so that the 2 checked below must come from the next call, which writes the count even
    // though it refuses the null array.
    count = 0;
    EXPECT_EQ(zq_available_report_groups(f.report, 2, &count, nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(zq_available_report_groups(f.report, 2, &count, groups), ZQ_STATUS_OK);
    EXPECT_EQ(groups[0], 1u);
    EXPECT_EQ(groups[1], 3u);
    EXPECT_EQ(zq_available_report_groups(nullptr, 2, &count, groups), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_available_report_groups(f.report, 2, nullptr, groups), ZQ_STATUS_INVALID_ARGUMENT);
}

// Symbols of the samples report: a kernel symbol, one in an image known to
// the image model without source information, an inlined one, one whose
// record names a source file its image does not list, and one of code in no
// known image.
struct symbol_fixture_t {
    qerb_capture_t capture;
    open_fixture_t f;
    // An image with uid 7 whose record map is empty, so it lists no source files. Symbols take a
    // plain pointer to it, which means they must be read while this fixture is alive.
    std::unique_ptr<analysis::images::function_record_map_t> image =
        analysis::images::function_record_map_t::make_empty(analysis::images::image_instance_uid_t{7}, "app", nullptr);
    // The record of symbol 13, passed by address in the constructor. It has to stay in place for
    // as long as the report's symbols are read.
    analysis::images::function_record_t orphan;

    symbol_fixture_t()
    {
        orphan.source_line_mapping = analysis::images::source_line_t{analysis::images::source_file_uid_t{5}, 3};
        orphan.min_line_no = 3;
        orphan.max_line_no = 9;
        fake_report_contents_t contents{.groups = {profiling_report_group_t{1}}};
        contents.symbols[global_symbol_uid_t{10}] = {.outer_uid = global_symbol_uid_t{10},
                                                     .image_name = "[kernel.kallsyms]",
                                                     .symbol_name = "schedule",
                                                     .kernel = true};
        contents.symbols[global_symbol_uid_t{11}] = {.outer_uid = global_symbol_uid_t{11},
                                                     .image_name = "app",
                                                     .symbol_name = "main",
                                                     .function_record_map = image.get()};
        // The outer uid differs from the symbol's own, which is what marks it as inlined: symbol
        // 12 sits inside symbol 11. For the others the two uids are equal.
        contents.symbols[global_symbol_uid_t{12}] = {.outer_uid = global_symbol_uid_t{11},
                                                     .image_name = "app",
                                                     .symbol_name = "twice",
                                                     .function_record_map = image.get()};
        contents.symbols[global_symbol_uid_t{13}] = {.outer_uid = global_symbol_uid_t{13},
                                                     .image_name = "app",
                                                     .symbol_name = "orphan",
                                                     .function_record_map = image.get(),
                                                     .symbol = &orphan};
        // Only the outer uid is set. Without an image map the flat record shows image 0, and both
        // names come out empty.
        contents.symbols[global_symbol_uid_t{14}] = {.outer_uid = global_symbol_uid_t{14}};
        // Only the samples report is asked for, so group 1 has symbols to list and group 3 has
        // none. A failed open is reported but does not stop the test, as this is a constructor.
        EXPECT_EQ(f.open_with(capture.path(), ZQ_OPTION_SAMPLES_REPORT,
                              {fake_generator(std::move(contents)), fake_generator({.no_data = true}), nullptr}),
                  ZQ_STATUS_OK);
    }
};

// Puts the fields of a record into one line, so a whole symbol can be compared at once. Symbol 12
// becomes "12 in 11 image 7 app twice source 0:0-0". Empty names leave their separating spaces
// behind, which is why the expected text of symbol 14 has three spaces before "source". The result
// is a copy that does not depend on the record.
std::string describe(const zq_symbol_t& symbol)
{
    return std::to_string(symbol.uid) + " in " + std::to_string(symbol.inlined_into_uid) + " image " +
           std::to_string(symbol.image_uid) + " " + symbol.image_name + " " + symbol.name + " source " +
           std::to_string(symbol.source_file_uid) + ":" + std::to_string(symbol.first_line) + "-" +
           std::to_string(symbol.last_line);
}

TEST(zq_symbol_table, lists_every_symbol_of_the_groups_report_as_flat_records)
{
    symbol_fixture_t s;
    zq_symbol_table_t* table = nullptr;
    ASSERT_EQ(zq_symbol_table_open_by_report_group(s.f.report, 1, &table), ZQ_STATUS_OK);
    zq_symbol_table_iterator_t* iterator = nullptr;
    ASSERT_EQ(zq_symbol_table_iterator_create(table, &iterator), ZQ_STATUS_OK);
    // Starts out holding the live iterator, so the second creation meets an occupied variable. It
    // must be refused without being overwritten, or the first iterator would be lost.
    zq_symbol_table_iterator_t* second = iterator;
    EXPECT_EQ(zq_symbol_table_iterator_create(table, &second), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(second, iterator) << "untouched";
    zq_symbol_table_t* held = table;
    EXPECT_EQ(zq_symbol_table_open_by_report_group(s.f.report, 1, &held), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(held, table) << "untouched";

    // A set of strings makes the check independent of the order in which the table yields its
    // symbols.
    std::set<std::string> symbols;
    for (; !zq_symbol_iterator_at_end(iterator); zq_symbol_iterator_next(iterator)) {
        const zq_symbol_t* item = zq_symbol_iterator_get_item(iterator);
        ASSERT_NE(item, nullptr);
        // Asking twice without moving on must give the same address. The text is taken before the
        // loop advances, because the record belongs to the iterator and not to the caller.
        EXPECT_EQ(zq_symbol_iterator_get_item(iterator), item) << "the record lives in the iterator";
        symbols.insert(describe(*item));
    }
    EXPECT_EQ(symbols, (std::set<std::string>{
                           "10 in 10 image 0 [kernel.kallsyms] schedule source 0:0-0",
                           "11 in 11 image 7 app main source 0:0-0", "12 in 11 image 7 app twice source 0:0-0",
                           "13 in 13 image 7 app orphan source 0:0-0", "14 in 14 image 0   source 0:0-0"}));
    // Past the last symbol, reading gives null and advancing gives false, so a caller that goes
    // one step too far gets an answer it can test.
    EXPECT_EQ(zq_symbol_iterator_get_item(iterator), nullptr);
    EXPECT_FALSE(zq_symbol_iterator_next(iterator));

    // The iterator is released before the table it walks, and each call resets its variable to
    // null.
    zq_symbol_table_iterator_destroy(&iterator);
    EXPECT_EQ(iterator, nullptr);
    zq_symbol_table_close(&table);
    EXPECT_EQ(table, nullptr);
    // A null iterator counts as being at its end, so the usual loop over one runs zero times
    // instead of dereferencing it.
    EXPECT_TRUE(zq_symbol_iterator_at_end(nullptr));
    EXPECT_FALSE(zq_symbol_iterator_next(nullptr));
    EXPECT_EQ(zq_symbol_iterator_get_item(nullptr), nullptr);
    zq_symbol_table_close(nullptr);
    zq_symbol_table_iterator_destroy(nullptr);
}

TEST(zq_symbol_table, a_report_without_data_or_absent_gives_no_data)
{
    symbol_fixture_t s;
    zq_symbol_table_t* table = nullptr;
    // The table variable starts as null and must still be null after all three refusals, as the
    // last check shows.
    EXPECT_EQ(zq_symbol_table_open_by_report_group(s.f.report, 3, &table), ZQ_STATUS_NO_DATA) << "SPE, no data";
    EXPECT_EQ(zq_symbol_table_open_by_report_group(nullptr, 1, &table), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_symbol_table_open_by_report_group(s.f.report, 1, nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(table, nullptr);
}

TEST(zq_get_source_file_path, answers_in_the_order_of_its_tests)
{
    symbol_fixture_t s;
    const char* path = nullptr;
    EXPECT_EQ(zq_get_source_file_path(nullptr, 1, 7, 1, &path), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_get_source_file_path(s.f.report, 1, 7, 1, nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    // Both the image 999 and the file uid 0 are wrong here, so the status reveals which is tested
    // first: the file uid wins.
    EXPECT_EQ(zq_get_source_file_path(s.f.report, 1, 999, 0, &path), ZQ_STATUS_UNKNOWN_SOURCE_FILE)
        << "uid 0 before the image";
    // Image 7 is one the fixture knows, but group 3 has no report with data, and that is what the
    // status has to say.
    EXPECT_EQ(zq_get_source_file_path(s.f.report, 3, 7, 1, &path), ZQ_STATUS_NO_DATA);
    // With a usable group and a file uid other than 0, the unknown image is the first thing left
    // to fail. The path has not been written by any of these calls.
    EXPECT_EQ(zq_get_source_file_path(s.f.report, 1, 999, 1, &path), ZQ_STATUS_UNKNOWN_IMAGE);
    EXPECT_EQ(path, nullptr);
}

TEST(zq_cell_values, typed_getters_check_index_and_type)
{
    using analysis::report::cell_value_t;
    cell_values_t cells;
    // One cell of each type, starting with an empty one. The two histograms differ in content, one
    // with three buckets and one with none, yet both must report the histogram type.
    cells.emplace_back();
    cells.emplace_back(std::int64_t{42});
    cells.emplace_back(2.5);
    cells.emplace_back(analysis::report::value_with_total_t{3, 12});
    cells.emplace_back(analysis::report::histogram_t{{1, 5, 2}, 5});
    cells.emplace_back(analysis::report::histogram_t{});
    // The handle refers to the local cells without owning them, so there is nothing to release and
    // the cells must outlive its use.
    const zq_cell_values_t* handle = to_handle(&cells);

    // Lists the types in the order in which the cells were added above; the loop compares the two
    // by index, so they have to be changed together.
    const std::int32_t expected_types[] = {
        ZQ_CELL_EMPTY, ZQ_CELL_INT, ZQ_CELL_DOUBLE, ZQ_CELL_VALUE_WITH_TOTAL, ZQ_CELL_HISTOGRAM, ZQ_CELL_HISTOGRAM};
    for (std::uint64_t index = 0; index < cells.size(); ++index) {
        std::int32_t type = -1;
        EXPECT_EQ(zq_get_cell_value_type(handle, index, &type), ZQ_STATUS_OK);
        EXPECT_EQ(type, expected_types[index]) << index;
    }
    std::int32_t type = -1;
    EXPECT_EQ(zq_get_cell_value_type(handle, cells.size(), &type), ZQ_STATUS_INDEX_OUT_OF_RANGE);
    EXPECT_EQ(zq_get_cell_value_type(nullptr, 0, &type), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_get_cell_value_type(handle, 0, nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    // Both the index and the output are invalid in this call, which fixes the order in which the
    // two are tested.
    EXPECT_EQ(zq_get_cell_value_type(handle, cells.size(), nullptr), ZQ_STATUS_INVALID_ARGUMENT)
        << "a NULL output comes before the index";

    std::int64_t integer = 99;
    // The 99 set before the call shows that a refused read leaves the caller's variable alone.
    EXPECT_EQ(zq_cell_value_get_int(handle, 0, &integer), ZQ_STATUS_INVALID_CELL_TYPE) << "empty cell";
    EXPECT_EQ(integer, 99) << "not written";
    EXPECT_EQ(zq_cell_value_get_int(handle, 1, &integer), ZQ_STATUS_OK);
    EXPECT_EQ(integer, 42);
    // There are six cells, so 9 lies well past the end. The size itself, 6, is the first invalid
    // index and is tried further down.
    EXPECT_EQ(zq_cell_value_get_int(handle, 9, &integer), ZQ_STATUS_INDEX_OUT_OF_RANGE);
    double floating = 0;
    // An integer cell is not read as a floating-point number, although 42 could be represented as
    // one. Callers have to ask for the type first.
    EXPECT_EQ(zq_cell_value_get_double(handle, 1, &floating), ZQ_STATUS_INVALID_CELL_TYPE) << "no conversion";
    EXPECT_EQ(zq_cell_value_get_double(handle, 2, &floating), ZQ_STATUS_OK);
    EXPECT_EQ(floating, 2.5);
    zq_value_with_total_t share{};
    // Returns the two stored numbers, 3 and 12, and leaves working out the share to the caller.
    EXPECT_EQ(zq_cell_value_get_percent_and_value(handle, 3, &share), ZQ_STATUS_OK);
    EXPECT_EQ(share.value, 3);
    EXPECT_EQ(share.total, 12);
    zq_histogram_t histogram{};
    EXPECT_EQ(zq_cell_value_get_histogram(handle, 4, &histogram), ZQ_STATUS_OK);
    ASSERT_EQ(histogram.num_buckets, 3u);
    EXPECT_EQ(histogram.max_value, 5);
    EXPECT_EQ(histogram.bucket_values[1], 5);
    // Reuses the structure that just held three buckets, so the 0 that follows shows that the
    // bucket count is overwritten for an empty histogram.
    EXPECT_EQ(zq_cell_value_get_histogram(handle, 5, &histogram), ZQ_STATUS_OK);
    EXPECT_EQ(histogram.num_buckets, 0u);
    EXPECT_EQ(zq_cell_value_get_histogram(handle, 3, nullptr), ZQ_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(zq_cell_value_get_int(handle, cells.size(), &integer), ZQ_STATUS_INDEX_OUT_OF_RANGE)
        << "the index comes before the type";
}

// What the C program that opens a capture prints when `prefix` runs it on
// `capture`: the log records at warning level and above, then the status.
// `cancelled` sets the cancellation flag before the open.
std::string open_report_output(const std::string& prefix, const fs::path& capture, bool cancelled = false)
{
    // The program and the capture path are quoted, so spaces in them do no harm. The prefix is
    // inserted as it is, because it is shell text with words of its own. Standard error is joined
    // to the output, so log records cannot escape the comparison.
    const std::string command = prefix + " " + vantor::testing::shell_quoted(std::string(VANTOR_CAPI_OPEN_REPORT)) +
                                " " + vantor::testing::shell_quoted(capture.string()) +
                                (cancelled ? " cancelled" : "") + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    // A fatal assertion cannot be used in a function that returns a string. The failure is
    // recorded instead, and the empty result makes the caller's comparison fail too.
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return {};
    }
    std::string output;
    char buffer[256];
    // A line longer than the buffer arrives in several pieces, which appending puts back together.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    ::pclose(pipe);
    return output;
}

// Root passes every permission check: the open runs as nobody, from the C
// program that opens a capture, on a capture inside a directory that nobody
// may search, and on one whose directory nobody may write (the database
// goes there). The status is all the caller gets: nothing is logged.
TEST(zq_report_open, permission_denied_gives_7_and_logs_nothing)
{
    // The shell lookup happens before any files are made, and a machine without the tool skips the
    // test instead of failing it.
    if (std::system("command -v setpriv >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "setpriv is not installed";
    }
    // This is mode 0705: the owner may do everything, while others may list and enter but not
    // write.
    const fs::perms others_may_enter = fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec;
    struct case_t {
        const char* name;
        fs::perms outer;
        fs::perms capture;
    };
    // In the first case the capture itself is open to everyone, but its parent has mode 0700, so
    // nobody cannot reach it. In the second both directories can be entered and read, and only
    // writing into the capture is denied.
    const case_t cases[] = {
        {"not searchable", fs::perms::owner_all, fs::perms::all},
        {"not writable", others_may_enter, others_may_enter},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        vantor::testing::temporary_directory_t directory;
        // The temporary directory must be open to others as well, or both cases would be stopped
        // here and the permissions under test would not be reached.
        fs::permissions(directory.path(), others_may_enter);
        fs::create_directories(directory / "locked" / "capture");
        vantor::testing::qerb::write_syscall_trace(directory / "locked" / "capture");
        // Makes what the trace writer created readable to others, so an unreadable trace file
        // cannot be the reason for the denial. The iterator does not visit the capture directory
        // itself, whose mode is set below.
        for (const auto& entry : fs::recursive_directory_iterator(directory / "locked" / "capture")) {
            fs::permissions(entry.path(), fs::perms::others_read, fs::perm_options::add);
        }
        // The modes are narrowed after the files are in place, because they describe what the open
        // will find and not what the setup needs.
        fs::permissions(directory / "locked", test_case.outer);
        fs::permissions(directory / "locked" / "capture", test_case.capture);

        // The comparison covers the whole output, so a single log record at warning level or above
        // would make it fail. Supplementary groups are cleared so that membership in one cannot
        // grant access.
        EXPECT_EQ(open_report_output("setpriv --reuid=65534 --regid=65534 --clear-groups",
                                     directory / "locked" / "capture"),
                  "status 7: report directory is not read/writeable\n");
        EXPECT_FALSE(fs::exists(directory / "locked" / "capture" / "db"));
        fs::permissions(directory / "locked", fs::perms::owner_all);
        fs::permissions(directory / "locked" / "capture", fs::perms::owner_all);
    }
}

// Only a denied permission is 7. A capture on a read-only file system,
// whose database cannot be written for another reason, is one of the other
// file-system errors: 1, and nothing is logged either. With the flag set
// before the open, a failure the work meets before it looks at the flag
// still answers 1 (a qerb trace is read before the flag is polled), while
// an ozq capture's work stops at the flag and answers 4. The read-only view
// is a bind mount in a mount namespace of the open's own, which only a
// process allowed to mount may make.
TEST(zq_report_open, a_read_only_file_system_gives_1_and_logs_nothing)
{
    if (std::system("command -v unshare >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "unshare is not installed";
    }
    vantor::testing::temporary_directory_t directory;
    fs::create_directories(directory / "writable" / "qerb");
    // Stays an empty directory for this process. It serves as the mount point and shows the
    // captures only inside the namespace of the command that mounts over it.
    fs::create_directories(directory / "read-only");
    vantor::testing::qerb::write_syscall_trace(directory / "writable" / "qerb");
    // The second kind of capture comes from the source tree. It is copied, so the opens cannot
    // leave files in the original.
    fs::copy(fs::path(VANTOR_SOURCE_DIR) / "examples" / "bundled" / "capture", directory / "writable" / "ozq",
             fs::copy_options::recursive);

    // Mounts the writable folder read-only over the other in a private
    // namespace, then runs the program given after the script's arguments;
    // 77 when the namespace or the mount cannot be made.
    const std::string in_read_only_view =
        "unshare -m sh -c 'mount --bind \"$1\" \"$2\" && mount -o remount,bind,ro \"$2\" || exit 77; "
        "shift 2; exec \"$@\"' sh " +
        vantor::testing::shell_quoted(directory / "writable") + " " +
        vantor::testing::shell_quoted(directory / "read-only");
    // A trial run with a command that does nothing finds out whether the mount is permitted here.
    // Without it, a refused mount would look like a wrong answer from the open.
    if (std::system((in_read_only_view + " true >/dev/null 2>&1").c_str()) != 0) {
        GTEST_SKIP() << "this process may not make a read-only bind mount in a mount namespace of its own";
    }
    struct case_t {
        const char* capture;
        bool cancelled;
        const char* output;
    };
    // The two kinds of capture give the same answer without cancellation and differ with it, so
    // all four combinations are needed to fix the order of reading, writing and polling.
    const case_t cases[] = {
        {"qerb", false, "status 1: unspecified error\n"},
        {"ozq", false, "status 1: unspecified error\n"},
        {"qerb", true, "status 1: unspecified error\n"},
        {"ozq", true, "status 4: operation cancelled\n"},
    };
    for (const case_t& test_case : cases) {
        SCOPED_TRACE(std::string(test_case.capture) + (test_case.cancelled ? ", cancelled" : ""));
        // The path under the mount point exists only within the command's own namespace, which is
        // why the capture is named there and checked elsewhere.
        EXPECT_EQ(open_report_output(in_read_only_view, directory / "read-only" / test_case.capture,
                                     test_case.cancelled),
                  test_case.output);
        // Looks through the writable path, since the read-only view ended with the command. Both
        // names lead to the same files, so a database written by the open would be visible here.
        EXPECT_FALSE(fs::exists(directory / "writable" / test_case.capture / "db"));
    }
}

} // namespace
} // namespace vantor::capi
