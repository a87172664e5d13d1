// The pass-two driver behind the pass-one driver, over capture directories
// written by the test encoder: the database directory, the sources of the
// replay, the documents, and state.xml as the mark of a complete database.

#include "ozqformat/capture/detail/generate_db_pass_two.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analysis/db/read/metadata/db_applications_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_state_metadata_reader.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "pass_one_test_support.hpp"
#include "recording_support.hpp"
#include "temporary_directory.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::ozqformat::capture::detail {
namespace {

using analysis::analysis_result_t;
using namespace ds::perf;
using ozqformat::testing::failure_of;
using state::external_protocol_t;
using ::testing::ElementsAre;
using vantor::testing::bytes_t;

// Writes a tiny capture, runs both passes over it and checks what is left on disk, which steps
// were reported and which failure came out. write_capture encodes the data file, and run hands
// edited_pass_two_t to generate_db_perf_protocol. That callable can alter pass one's results or
// cancel, then forwards everything to the real driver. An exception becomes a line of text in
// run_t, so tests compare failures as strings. Many tests end by looking for state.xml, whose
// absence marks a database that was not completed.
constexpr std::uint64_t base = 50'000'000'000; // the VM's monotonic base, ns

// Both the attribute sent in the proc frame and the layout of the encoded records come from this
// one object. sample_type decides which fields a sample carries, and sample_id_all adds the id
// trailer to the other records; a change here therefore changes the encoding and its description
// together. The freq bit is clear, so 100000 is a period and not a frequency.
const perf_event_attr_t clock_attribute = [] {
    perf_event_attr_t attr;
    attr.type = perf_type_software;
    attr.config = perf_count_sw_cpu_clock;
    attr.sample_period = 100000;
    attr.sample_type = perf_sample_ip | perf_sample_tid | perf_sample_time | perf_sample_cpu | perf_sample_callchain;
    attr.flag_bits = std::uint64_t{1} << perf_attr_flag::sample_id_all;
    return attr;
}();

// Data file 0 of a capture of one thread, app (pid 9), sampled twice on CPU
// 0 and then ending, and of a kernel thread sampled once on CPU 1;
// "perf.is_system_wide" 0 makes it an application-mode capture.
void write_capture(const std::filesystem::path& directory)
{
    vantor::testing::smessage_t message;
    message.wallclock_time = 1700;
    message.boot_time = 3;
    message.monotonic_time = static_cast<std::int64_t>(base);
    message.clock_monotonic_start = 7;
    message.attributes = {{"perf.is_system_wide", "0"}, {"uname", "Linux t 6.1.0"}};
    vantor::testing::summary_frame_builder_t summary;
    summary.smessage(message);
    for (std::uint32_t core = 0; core < 2; ++core) {
        summary.core(core, 0, "Other");
    }
    vantor::testing::perf_sample_id_fields_t trailer_fields;
    trailer_fields.pid = 9;
    trailer_fields.tid = 9;
    // Builds the trailer for the comm and exit records. It captures the fields by reference and
    // sets their time on each call: trailer(100) carries 50000000100.
    const auto trailer = [&](std::uint64_t time) {
        trailer_fields.time = base + time;
        return vantor::testing::perf_sample_id_trailer(clock_attribute.sample_type, trailer_fields);
    };
    std::vector<vantor::testing::perf_words_t> records;
    records.push_back(vantor::testing::perf_comm_record(9, 9, "app", trailer(100)));
    // The instruction pointers differ by sample, 0x4000c8 and 0x40012c, and each call chain opens
    // with the marker that says the addresses after it are user space.
    for (const std::uint64_t time : {200, 300}) {
        vantor::testing::perf_sample_fields_t fields;
        fields.ip = 0x400000 + time;
        fields.pid = 9;
        fields.tid = 9;
        fields.time = base + time;
        fields.callchain = {perf_context_user, fields.ip};
        records.push_back(vantor::testing::perf_sample_record(clock_attribute, fields, 2));
    }
    // A kernel thread: the capture names it with pid 0.
    vantor::testing::perf_sample_fields_t kernel_thread;
    // An address in the kernel's half, under the kernel marker in the call chain. The sample's
    // time, base + 250, lies between the two samples of app although its record follows both, so
    // the block is not in time order.
    kernel_thread.ip = 0xffffffff81000100;
    kernel_thread.tid = 77;
    kernel_thread.time = base + 250;
    kernel_thread.cpu = 1;
    kernel_thread.callchain = {perf_context_kernel, kernel_thread.ip};
    records.push_back(vantor::testing::perf_sample_record(clock_attribute, kernel_thread, 1));
    // The fields are pid, parent pid, tid and parent tid, then the time. The record body and its
    // trailer both say base + 400, after the last sample.
    records.push_back(
        vantor::testing::perf_task_record(perf_record_type_t::exit, 9, 1, 9, 1, base + 400, trailer(400)));
    bytes_t packed;
    for (const auto& record : records) {
        const bytes_t bytes = vantor::testing::pack_perf_words(record);
        packed.insert(packed.end(), bytes.begin(), bytes.end());
    }
    bytes_t file;
    // The order matters: the summary frame opens the file, and the attribute is announced before
    // the perf data whose records were encoded with it.
    for (const bytes_t& frame :
         {summary.frame(), vantor::testing::proc_frame_builder_t(0).pea(clock_attribute, 120, 1).frame(),
          vantor::testing::perf_data_frame_builder_t().block(0, packed).frame()}) {
        vantor::testing::append_frame(file, frame);
    }
    // The mapping set supplies the name of data file 0, so the naming rule is not repeated here.
    // The temporary stream closes at the end of the write statement, before a test maps the file.
    const data_mapping_set_t files(directory);
    std::ofstream(files.file_path(0), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
}

// The real pass two, after a test's changes to what pass one hands over: a
// channel index of its own, the VM's perf state, a cancellation.
struct edited_pass_two_t {
    // Tests may replace hooks of the driver before the run, as the channel tests do with
    // make_processor.
    generate_db_pass_two_t driver;
    // Called once between the passes, before the lists are moved into the driver. An empty
    // function leaves pass one's results as they are.
    std::function<void(pass_one::external_frame_lists_t&, state::per_vm_state_trackers_t&)> edit;
    // Set once pass one is done, so that the replay stops after its first entry.
    bool cancel_replay = false;
    // Points at a local of run, which sets it on each call, so it is valid during that call and no
    // longer. It is needed because the operator receives just a read-only view of the
    // cancellation.
    cancellation_predicate_t* predicate = nullptr;

    analysis_result_t
    operator()(const std::filesystem::path& capture_path, std::string_view text, ozqformat_progress_monitor_t& progress,
               const cancellation_view_t& cancellation, const capture_xml_properties_t& properties,
               data_mapping_set_t& data_files, state::per_vm_state_trackers_t& vm, const timestamp_mapper_t& mapper,
               single_vm_spe_target_description_mapper_t& spe_targets, const spe_timestamp_mapper_t& spe_mapper,
               std::vector<pass_one::frame_reload_item_t>&& reload_list, state::aux_chunks_t&& aux_chunks,
               state::aux_ranges_t&& aux_ranges, pass_one::mapped_aux_markers_t&& aux_markers,
               pass_one::external_frame_lists_t&& external_frame_lists,
               perfprotocol::core_cluster_map_t&& core_cluster_map,
               const std::optional<pass_one::first_summary_t>& first_summary,
               const pass_one::summary_attributes_t& summary_attributes, const pass_one::metadata_records_t& metadata,
               const std::set<vm_uid_t>& application_mode_vms, const db::dbgen_feature_flags_t& feature_flags)
    {
        if (edit) {
            edit(external_frame_lists, vm);
        }
        // Cancelling before run would stop pass one too, since both passes look at the same
        // predicate.
        if (cancel_replay) {
            predicate->cancel();
        }
        // Named rvalue references are lvalues, so each container has to be moved again to reach
        // the driver without a copy.
        return driver(capture_path, text, progress, cancellation, properties, data_files, vm, mapper, spe_targets,
                      spe_mapper, std::move(reload_list), std::move(aux_chunks), std::move(aux_ranges),
                      std::move(aux_markers), std::move(external_frame_lists), std::move(core_cluster_map),
                      first_summary, summary_attributes, metadata, application_mode_vms, feature_flags);
    }
};

// When failure is not empty, result still has its initial value and says nothing. Tests therefore
// check failure first.
struct run_t {
    analysis_result_t result{};
    std::string failure;
    std::vector<std::string> progress;
};

// Runs both passes over a directory with all five feature flags set. Exceptions of the kinds
// failure_of knows end up in failure; others leave this function.
run_t run(edited_pass_two_t& pass_two, const std::filesystem::path& directory,
          const capture_xml_properties_t& properties = ozqformat::testing::perf_properties())
{
    run_t r;
    data_mapping_set_t files(directory);
    cancellation_predicate_t cancellation;
    pass_two.predicate = &cancellation;
    ozqformat::testing::recording_step_monitor_t progress;
    const db::dbgen_feature_flags_t flags(true, true, true, true, true);
    r.failure = failure_of([&] {
        r.result = perfprotocol::detail::generate_db_perf_protocol(pass_two, directory, "analyze_capture", progress,
                                                                   cancellation, properties, files, flags);
    });
    // Copied after a failure as well, so a test can see how far the generation came.
    r.progress = progress.events;
    return r;
}

// Names of the direct entries, without contents. The set sorts them, since a directory is iterated
// in no specified order.
std::set<std::string> listing(const std::filesystem::path& directory)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A file that cannot be opened gives an empty string and no error, so a check that some text is
// absent needs proof elsewhere that the file exists.
std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Ten names: the two database files and eight documents. state.xml is the ninth document, and
// with_state adds it for a database that was completed.
const std::set<std::string> documents_but_state = {
    "applications.xml", "counters.xml",       "data.db",     "devices.xml",          "executable_paths.xml",
    "index.db",         "kernel-symbols.xml", "summary.txt", "virtual-machines.xml", "warnings.xml"};

// Takes the set by value, so the shared constant stays unchanged.
std::set<std::string> with_state(std::set<std::string> names)
{
    names.insert("state.xml");
    return names;
}

// Something else standing at <capture>/db: result 5, nothing created or
// changed.
TEST(pass_two_driver, a_file_at_the_database_path_gives_5)
{
    vantor::testing::temporary_directory_t directory;
    write_capture(directory.path());
    std::ofstream(directory.path() / "db") << "not a directory";
    // Taken after the plain file was put at db, so that file is part of what has to remain.
    const std::set<std::string> before = listing(directory.path());
    edited_pass_two_t pass_two;
    const run_t r = run(pass_two, directory.path());
    EXPECT_EQ(r.failure, "");
    EXPECT_EQ(r.result, analysis_result_t::failed_to_create_db_directory);
    EXPECT_EQ(listing(directory.path()), before);
    // The listing compares names alone; this shows that the file's contents were not overwritten.
    EXPECT_EQ(read_text(directory.path() / "db"), "not a directory");
}

// A capture becomes a database: the two files and the nine documents, each
// well-formed; applications.xml holds the thread, the kernel and the idle
// process; state.xml says application mode.
TEST(pass_two_driver, a_capture_becomes_a_database_with_its_nine_documents)
{
    vantor::testing::temporary_directory_t directory;
    write_capture(directory.path());
    std::filesystem::create_directory(directory.path() / "db"); // an existing directory is used
    edited_pass_two_t pass_two;
    const run_t r = run(pass_two, directory.path());
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.result, analysis_result_t::success);
    const auto db = directory.path() / "db";
    // Equality of the sets also rules out extra files, such as a temporary one left behind.
    EXPECT_EQ(listing(db), with_state(documents_but_state));
    EXPECT_THAT(r.progress, ::testing::Contains("step 6 0/0"));
    ASSERT_FALSE(r.progress.empty());
    // The last event has to be a step line for step 7, with nothing after it. replay_total relies
    // on this form.
    EXPECT_THAT(r.progress.back(), ::testing::StartsWith("step 7 "));

    // The check of the documents' syntax runs where xmllint is installed; elsewhere the rest of
    // the test still applies. The shell helper's output carries the exit status as text, which is
    // what both calls look at.
    if (recording_support::shell("command -v xmllint").find("exit=0") != std::string::npos) {
        for (const auto& entry : std::filesystem::directory_iterator(db)) {
            if (entry.path().extension() == ".xml") {
                EXPECT_THAT(recording_support::shell("xmllint --noout '" + entry.path().string() + "'"),
                            ::testing::EndsWith("exit=0\n"))
                    << entry.path();
            }
        }
    }
    // read_text would return an empty string for a missing file, and this check would accept it.
    // The listing compared above covers that case.
    EXPECT_THAT(read_text(db / "warnings.xml"), ::testing::Not(::testing::HasSubstr("<warning ")));

    const auto state = analysis::db::read::read_state_metadata(db);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->edition, "analyze_capture");
    EXPECT_TRUE(state->application_mode);
    EXPECT_FALSE(state->time_unit_is_cycles);

    // Keyed by name, so the map's order is the one ElementsAre lists: app, idle, kernel.
    std::map<std::string, std::uint32_t> pids;
    const auto model = analysis::db::read::read_applications_metadata(db);
    for (const auto& [upid, process] : model.processes()) {
        pids[std::string(process.name)] = process.pid;
    }
    // The kernel's pid 4294967295 is the largest 32-bit value, which keeps it apart from idle's 0.
    // The kernel thread with tid 77 adds no further name.
    EXPECT_THAT(pids, ElementsAre(::testing::Pair("app", 9u), ::testing::Pair("idle", 0u),
                                  ::testing::Pair("kernel", 4294967295u)))
        << read_text(db / "applications.xml");
}

// A processor that logs what it is handed.
class recording_processor_t final : public external::external_protocol_processor_t {
public:
    explicit recording_processor_t(std::vector<std::string>& log) : log_(&log) {}
    void consume(const std::uint8_t*, std::size_t size) override { log_->push_back("consume " + std::to_string(size)); }
    void finish() override { log_->push_back("finish"); }

private:
    // Shared with the test, which owns it. The factory writes its "make" lines to the same log, so
    // the order of creation, data and finish can be checked in one list.
    std::vector<std::string>* log_;
};

// Builds one element for the channel map, with the given number of identical entries. The 3 in the
// frame address comes back as the size in the log's "consume 3".
pass_one::external_frame_lists_t::value_type channel(external_protocol_t protocol, std::uint64_t instance,
                                                     std::size_t entries)
{
    state::external_channel_properties_t properties;
    properties.protocol_type = protocol;
    properties.instance = instance;
    return {properties, std::vector<pass_one::external_frame_item_t>(
                            entries, pass_one::external_frame_item_t{state::frame_address_t{0, 0, 3}, 10})};
}

// Reads the number after the slash of the last event: "step 7 12/12" gives 12. The list must not
// be empty and its last event must contain a slash, so callers first assert that the run did not
// fail.
std::uint64_t replay_total(const std::vector<std::string>& progress)
{
    const std::string& last = progress.back();
    return std::stoull(last.substr(last.find('/') + 1));
}

// Channels of protocol 0 and channels without entries take no part; a
// protocol past the known ones gets a source without processor, and its
// entries count in the total.
TEST(pass_two_driver, channel_sources_and_the_replay_total)
{
    // A run without channels gives the total to compare with. It has its own directory, so the
    // second run does not start with a database in place.
    vantor::testing::temporary_directory_t plain;
    write_capture(plain.path());
    edited_pass_two_t without_channels;
    const run_t alone = run(without_channels, plain.path());
    ASSERT_EQ(alone.failure, "");

    vantor::testing::temporary_directory_t directory;
    write_capture(directory.path());
    std::vector<std::string> log;
    edited_pass_two_t pass_two;
    // Replaces the driver's factory, to log which protocols get a processor and whether a page
    // layout came with the request.
    pass_two.driver.make_processor = [&](const state::external_channel_properties_t& c,
                                         const external::ftrace_v2_page_layout_t* layout,
                                         pass_two::vm_pass_two_state_t&) {
        log.push_back("make " + std::to_string(static_cast<int>(c.protocol_type)) +
                      (layout != nullptr ? " with layout" : ""));
        return std::make_shared<recording_processor_t>(log);
    };
    pass_two.edit = [](pass_one::external_frame_lists_t& channels, state::per_vm_state_trackers_t&) {
        channels.insert(channel(external_protocol_t::none, 0, 3));
        channels.insert(channel(external_protocol_t::annotate_1, 0, 0));
        channels.insert(channel(static_cast<external_protocol_t>(12), 0, 5));
        channels.insert(channel(external_protocol_t::annotate_2, 1, 2));
    };
    const run_t r = run(pass_two, directory.path());
    ASSERT_EQ(r.failure, "");
    EXPECT_EQ(r.result, analysis_result_t::success);
    // One processor is made, for annotate_2, whose number is 3. It receives its two entries and is
    // finished once; protocol 12 does not reach the factory, and no layout is passed.
    EXPECT_THAT(log, ElementsAre("make 3", "consume 3", "consume 3", "finish"));
    // Of the ten entries added, seven count: five of protocol 12 and two of annotate_2. The three
    // of protocol none are left out, and annotate_1 has none to add.
    const std::string total = std::to_string(replay_total(alone.progress) + 7);
    EXPECT_EQ(r.progress.back(), "step 7 " + total + "/" + total);
}

// An FTRACE 2 channel without the VM's ftrace headers ends the generation
// before the replay, and leaves no complete database.
TEST(pass_two_driver, ftrace_2_without_headers_fails_before_the_replay)
{
    vantor::testing::temporary_directory_t directory;
    write_capture(directory.path());
    std::vector<std::string> log;
    edited_pass_two_t pass_two;
    pass_two.driver.make_processor = [&](const state::external_channel_properties_t&,
                                         const external::ftrace_v2_page_layout_t*, pass_two::vm_pass_two_state_t&) {
        log.push_back("make");
        return std::make_shared<recording_processor_t>(log);
    };
    pass_two.edit = [](pass_one::external_frame_lists_t& channels, state::per_vm_state_trackers_t&) {
        // One entry is needed here: a channel without entries takes no part and would not lead to
        // the error. The capture from write_capture contains no ftrace headers.
        channels.insert(channel(external_protocol_t::ftrace_2, 1, 1));
    };
    const run_t r = run(pass_two, directory.path());
    EXPECT_EQ(r.failure, "codec 28: No tracepoint header_event / header_page received");
    // The error comes before a processor is made, and the next check shows that step 7 was never
    // reported.
    EXPECT_THAT(log, ::testing::IsEmpty());
    EXPECT_THAT(r.progress, ::testing::Not(::testing::Contains(::testing::StartsWith("step 7 "))));
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "db" / "state.xml"));
}

// Cancelled: result 1, every document from what was replayed, but no
// state.xml, so the database is never taken for a complete one.
TEST(pass_two_driver, a_cancelled_replay_writes_no_state_xml)
{
    vantor::testing::temporary_directory_t directory;
    write_capture(directory.path());
    edited_pass_two_t pass_two;
    pass_two.cancel_replay = true;
    const run_t r = run(pass_two, directory.path());
    ASSERT_EQ(r.failure, "");
    // Cancellation is a result and not an exception, hence the empty failure above.
    EXPECT_EQ(r.result, analysis_result_t::cancelled);
    EXPECT_EQ(listing(directory.path() / "db"), documents_but_state);
}

// data.db on a full device: the generation throws and writes no state.xml,
// so a failed write is neither taken for success nor reused as complete.
TEST(pass_two_driver, a_failed_write_leaves_no_state_xml)
{
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    vantor::testing::temporary_directory_t directory;
    write_capture(directory.path());
    std::filesystem::create_directory(directory.path() / "db");
    // Writes to /dev/full fail with "no space left on device". The link stands in the directory
    // before the run, so the driver's output to data.db goes to the device while the other files
    // are written normally.
    std::filesystem::create_symlink("/dev/full", directory.path() / "db" / "data.db");
    edited_pass_two_t pass_two;
    const run_t r = run(pass_two, directory.path());
    // Compares the kind of failure and leaves out the error number.
    EXPECT_THAT(r.failure, ::testing::StartsWith("system_error"));
    EXPECT_FALSE(std::filesystem::exists(directory.path() / "db" / "state.xml"));
}

// counters.xml: a metric's sampling event is its cycles event sampled by
// period; one sampled by frequency leaves the metric without a weight, a
// codec error of its own, and no complete database.
TEST(pass_two_driver, a_metric_without_period_sampled_cycles_event)
{
    struct case_t {
        const char* name;
        bool freq;
        // The expected text from failure_of. An empty string means that the generation succeeds,
        // and the checks after the run branch on that.
        const char* failure;
    };
    for (const case_t& c : {case_t{"period", false, ""},
                            case_t{"frequency", true, "codec 16: metric has no period-sampled cycles event: key 77"}}) {
        SCOPED_TRACE(c.name);
        vantor::testing::temporary_directory_t directory;
        write_capture(directory.path());
        capture_xml_properties_t properties = ozqformat::testing::perf_properties();
        analysis::db::write::counter_consumer_description_t metric;
        metric.counter.common.counter_name = "ipc";
        metric.counter.common.metric = true;
        // The key 77 has to agree in three places: here, in the properties' map and in the metric
        // event below. The expected error names it too.
        metric.counter.key = counter_key_t{77};
        properties.counters.emplace(counter_key_t{77}, metric);
        edited_pass_two_t pass_two;
        pass_two.edit = [&](pass_one::external_frame_lists_t&, state::per_vm_state_trackers_t& vm) {
            // Attribute 1 is the one that the proc frame announced. at() throws if pass one did
            // not store it, and the test would then report "out_of_range" instead of quietly
            // creating an empty attribute.
            perf_event_attr_t& cycles = vm.perf_state.attributes.at(1);
            // Differs from the 100000 in the capture, so finding 1000 in counters.xml shows that
            // the value came from this attribute.
            cycles.sample_period = 1000;
            if (c.freq) {
                // With this bit set, perf reads the same field as a frequency, so 1000 is no
                // longer a number of events per sample.
                cycles.flag_bits |= std::uint64_t{1} << perf_attr_flag::freq;
            }
            // Ties the metric with key 77 to attribute 1. Without this entry, the metric would
            // have no event from which to take a period.
            vm.perf_state.metric_event_keys[1] = state::metric_event_t{{77}, 0x11, 1};
        };
        const run_t r = run(pass_two, directory.path(), properties);
        EXPECT_EQ(r.failure, c.failure);
        const auto db = directory.path() / "db";
        // state.xml has to exist in the period case and be absent in the frequency case.
        EXPECT_EQ(std::filesystem::exists(db / "state.xml"), *c.failure == '\0');
        if (*c.failure == '\0') {
            EXPECT_THAT(read_text(db / "counters.xml"), ::testing::HasSubstr("sample_period=\"1000\""));
        }
    }
}

} // namespace
} // namespace vantor::ozqformat::capture::detail
