// The pass-one driver over capture directories written by the test encoder,
// with a pass two that records what it is handed.

#include "ozqformat/capture/generate_db_perf_protocol.hpp"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/detail/generate_db_pass_two.hpp"
#include "pass_one_test_support.hpp"
#include "temporary_directory.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf_record_encoder.hpp"

namespace vantor::ozqformat::capture::perfprotocol::detail {
namespace {

using analysis::analysis_result_t;
using namespace ds::perf;
using ozqformat::testing::failure_of;
using pass_one::frame_reload_item_t;
using pass_one::frame_reload_kind_t;
using vantor::testing::bytes_t;

// The declared pass two takes what the driver hands over.
static_assert(
    std::is_invocable_r_v<
        analysis_result_t, const capture::detail::generate_db_pass_two_t&, const std::filesystem::path&,
        std::string_view, ozqformat_progress_monitor_t&, const cancellation_view_t&,
        const capture::detail::capture_xml_properties_t&, data_mapping_set_t&, state::per_vm_state_trackers_t&,
        const timestamp_mapper_t&, capture::detail::single_vm_spe_target_description_mapper_t&,
        const spe_timestamp_mapper_t&, std::vector<frame_reload_item_t>&&, state::aux_chunks_t&&, state::aux_ranges_t&&,
        pass_one::mapped_aux_markers_t&&, pass_one::external_frame_lists_t&&, core_cluster_map_t&&,
        const std::optional<pass_one::first_summary_t>&, const pass_one::summary_attributes_t&,
        const pass_one::metadata_records_t&, const std::set<vm_uid_t>&, const db::dbgen_feature_flags_t&>);

// Every argument pass two received, kept.
struct recorded_call_t {
    // The fields are filled by position in recording_pass_two_t, so their order must match the
    // braced list there.
    std::filesystem::path capture_path;
    // An owned copy, since the driver passes only a string_view.
    std::string text;
    capture::detail::capture_xml_properties_t properties;
    timesync_info_t timesync;
    // The trackers arrive by plain reference, so just the number of kallsyms entries is kept.
    std::size_t kernel_symbols = 0;
    // This field and those down to core_cluster_map come in as rvalues and are moved in, not
    // copied.
    std::vector<frame_reload_item_t> reload_list;
    state::aux_chunks_t aux_chunks;
    state::aux_ranges_t aux_ranges;
    pass_one::mapped_aux_markers_t aux_markers;
    pass_one::external_frame_lists_t external_frame_lists;
    core_cluster_map_t core_cluster_map;
    std::optional<pass_one::first_summary_t> first_summary;
    pass_one::summary_attributes_t summary_attributes;
    pass_one::metadata_records_t metadata;
    std::set<vm_uid_t> application_mode_vms;
    // Kept as raw bits so that a test can compare them with get_flags() of a freshly built flag
    // set.
    std::uint32_t feature_flags = 0;
};

// Takes the place of pass two: it stores its arguments and reports success, so a test can look at
// exactly what pass one produced.
struct recording_pass_two_t {
    // A template so that the driver can pass counting_files_t here. The static_assert above checks
    // the declared pass two against the same argument order with data_mapping_set_t.
    template <typename data_files_t>
    analysis_result_t
    operator()(const std::filesystem::path& capture_path, std::string_view text, ozqformat_progress_monitor_t& progress,
               const cancellation_view_t&, const capture::detail::capture_xml_properties_t& properties,
               data_files_t&, state::per_vm_state_trackers_t& vm, const timestamp_mapper_t& mapper,
               capture::detail::single_vm_spe_target_description_mapper_t& spe_targets, const spe_timestamp_mapper_t&,
               std::vector<frame_reload_item_t>&& reload_list, state::aux_chunks_t&& aux_chunks,
               state::aux_ranges_t&& aux_ranges, pass_one::mapped_aux_markers_t&& aux_markers,
               pass_one::external_frame_lists_t&& external_frame_lists, core_cluster_map_t&& core_cluster_map,
               const std::optional<pass_one::first_summary_t>& first_summary,
               const pass_one::summary_attributes_t& summary_attributes, const pass_one::metadata_records_t& metadata,
               const std::set<vm_uid_t>& application_mode_vms, const db::dbgen_feature_flags_t& feature_flags)
    {
        // Leaves "step 6 0/0" in the monitor's events, which shows where pass two began in
        // relation to the driver's own steps.
        progress.set_step(ozqformat_progress_step_t::database_prep, 0, 0);
        // Compares addresses, not values: the mapper has to refer to the very properties object
        // that is handed over beside it.
        EXPECT_EQ(&spe_targets.properties(), &properties);
        // Arguments passed by const reference are copied, because the tests read them after the
        // driver has returned and its locals are gone.
        call = recorded_call_t{capture_path,
                               std::string(text),
                               properties,
                               mapper.info(),
                               vm.kallsyms_tracker.entries().size(),
                               std::move(reload_list),
                               std::move(aux_chunks),
                               std::move(aux_ranges),
                               std::move(aux_markers),
                               std::move(external_frame_lists),
                               std::move(core_cluster_map),
                               first_summary,
                               summary_attributes,
                               metadata,
                               application_mode_vms,
                               feature_flags.get_flags()};
        return analysis_result_t::success;
    }

    // Stays empty if the driver ends before pass two, which is how the tests detect an early exit.
    std::optional<recorded_call_t> call;
};

// data_mapping_set_t, counting the files it maps.
struct counting_files_t {
    explicit counting_files_t(const std::filesystem::path& directory) : files(directory) {}
    // Not logged, so looking for a file does not count as mapping it.
    bool exists(std::uint32_t i) const { return files.exists(i); }
    byte_span_t get_mapping(std::uint32_t i)
    {
        // Logged before the call is forwarded, so a request that throws is still recorded, and a
        // second request for the same file would show up as a second entry.
        mapped.push_back(i);
        return files.get_mapping(i);
    }
    byte_span_t slice(std::uint32_t i, std::uint64_t offset, std::uint64_t length)
    {
        return files.slice(i, offset, length);
    }

    data_mapping_set_t files;
    std::vector<std::uint32_t> mapped;
};

// Sets the flag once a number of frames has been reported.
class cancelling_monitor_t final : public ozqformat_progress_monitor_t {
public:
    // The flag is held by reference and has to be the one the driver polls; run_driver creates
    // both and keeps them alive for the whole run.
    cancelling_monitor_t(cancellation_predicate_t& cancellation, int frames)
        : cancellation_(cancellation), left_(frames)
    {}
    void set_step(ozqformat_progress_step_t step, std::uint64_t done, std::uint64_t total) override
    {
        // Only step changes are logged, for example "step 1 0/2" for no file done out of two.
        // Progress inside a step is counted below but leaves no event.
        events.push_back("step " + std::to_string(static_cast<int>(step)) + " " + std::to_string(done) + "/" +
                         std::to_string(total));
    }
    void set_step_progress(std::uint64_t, std::uint64_t) override
    {
        // Counts down and fires on exactly zero. A start value of 1 cancels on the first report,
        // while -1 moves away from zero and so never cancels.
        if (--left_ == 0) {
            cancellation_.cancel();
        }
    }
    void complete() override {}
    void warning(std::string_view) override {}

    std::vector<std::string> events;

private:
    cancellation_predicate_t& cancellation_;
    int left_;
};

constexpr std::uint64_t base = 50'000'000'000; // the VM's monotonic base, ns

// The set is used only for its file naming, so the files land where the driver's own set will look
// for them. Frames are appended in the order given, which becomes the file order.
void write_file(const data_mapping_set_t& files, std::uint32_t index, const std::vector<bytes_t>& frames)
{
    bytes_t bytes;
    for (const bytes_t& frame : frames) {
        vantor::testing::append_frame(bytes, frame);
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before a driver run can open it.
    std::ofstream(files.file_path(index), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Supplies the time base and the core list. The four message values come back in the same order as
// the first_summary_t{1700, 3, base, 7} expected further down.
bytes_t summary_frame()
{
    vantor::testing::smessage_t message;
    message.wallclock_time = 1700;
    message.boot_time = 3;
    message.monotonic_time = static_cast<std::int64_t>(base);
    message.clock_monotonic_start = 7;
    message.attributes = {{"perf.is_system_wide", "0"}, {"uname", "Linux t 6.1.0"}};
    vantor::testing::summary_frame_builder_t summary;
    summary.smessage(message);
    // All four cores share the name "Other", which lets the reload test expect four mapped cores
    // but a single cluster name.
    for (std::uint32_t core = 0; core < 4; ++core) {
        summary.core(core, 0, "Other");
    }
    return summary.frame();
}

// Used both for the attribute frame and for encoding the records, so the layout announced in a
// capture matches the bytes that follow. A change here affects both sides at once.
const perf_event_attr_t sampling = [] {
    perf_event_attr_t attr;
    // The reload list needs a time and a CPU for each record: the time gives the order, the CPU
    // the device.
    attr.sample_type = perf_sample_tid | perf_sample_time | perf_sample_cpu;
    // With sample_id_all, records other than samples also end in the sample id fields. The AUX
    // records of the SPE test get their time and CPU this way.
    attr.flag_bits = std::uint64_t{1} << perf_attr_flag::sample_id_all;
    return attr;
}();

bytes_t attribute_frame()
{
    return vantor::testing::proc_frame_builder_t(0).pea(sampling, 120, 1).frame();
}

// Samples on a CPU at the given times after the base (0: perf's "no time").
bytes_t perf_frame(std::uint32_t cpu, const std::vector<std::uint64_t>& times)
{
    // All records of the call are packed back to back into one block, so one call gives one frame
    // for one CPU.
    bytes_t packed;
    for (const std::uint64_t time : times) {
        vantor::testing::perf_sample_fields_t fields;
        fields.pid = 9;
        fields.tid = 9;
        // Zero is passed through without the base, as it marks a missing time; any other value is
        // an offset, so 100 becomes 50'000'000'100.
        fields.time = time == 0 ? 0 : base + time;
        fields.cpu = cpu;
        const bytes_t record = vantor::testing::pack_perf_words(vantor::testing::perf_sample_record(sampling, fields));
        packed.insert(packed.end(), record.begin(), record.end());
    }
    return vantor::testing::perf_data_frame_builder_t().block(static_cast<std::int32_t>(cpu), packed).frame();
}

struct driver_run_t {
    // Value-initialised and left so if the driver throws, so a test should look at failure before
    // trusting the result.
    analysis_result_t result{};
    std::string failure;
    std::optional<recorded_call_t> call;
    std::vector<std::string> progress;
    std::vector<std::uint32_t> mapped;
};

// Runs the driver once over a directory with a fresh file set, flag and monitor, so that runs over
// the same directory do not influence each other. With the default of -1 the run is never
// cancelled.
driver_run_t
run_driver(const std::filesystem::path& directory, const capture::detail::capture_xml_properties_t& properties,
           int cancel_after_frames = -1,
           const pass_one::pass_one_processor_factory_t& processors = pass_one::default_pass_one_processor_factory())
{
    driver_run_t run;
    recording_pass_two_t pass_two;
    counting_files_t files(directory);
    cancellation_predicate_t cancellation;
    cancelling_monitor_t progress(cancellation, cancel_after_frames);
    // A mix of true and false, so that flags swapped or dropped on the way to pass two can change
    // the bits the first test compares.
    const db::dbgen_feature_flags_t flags(true, false, true, true, false);
    // A failure is turned into text here instead of leaving the function, so the mapped files and
    // progress up to that point can still be collected below.
    run.failure = failure_of([&] {
        run.result = generate_db_perf_protocol(pass_two, directory, "analyze_capture", progress, cancellation,
                                               properties, files, flags, processors);
    });
    run.call = std::move(pass_two.call);
    run.progress = progress.events;
    run.mapped = files.mapped;
    return run;
}

// The driver counts files from 0 up to the first gap. With only file 1 present the count is 0, and
// the run ends as an invalid path after "step 1 0/0". With files 0, 1 and 3 the count is 2.
TEST(pass_one_driver, data_files_end_at_the_first_missing_number)
{
    const auto properties = ozqformat::testing::perf_properties();
    {
        vantor::testing::temporary_directory_t directory;
        data_mapping_set_t files(directory.path());
        write_file(files, 1, {summary_frame()});
        const driver_run_t run = run_driver(directory.path(), properties);
        EXPECT_EQ(run.result, analysis_result_t::invalid_capture_path);
        EXPECT_THAT(run.progress, ::testing::ElementsAre("step 1 0/0"));
        EXPECT_FALSE(run.call);
    }
    vantor::testing::temporary_directory_t directory;
    data_mapping_set_t files(directory.path());
    write_file(files, 0, {summary_frame(), attribute_frame()});
    write_file(files, 1, {perf_frame(0, {100})});
    write_file(files, 3, {bytes_t{13}}); // never read: file 2 is missing
    const driver_run_t run = run_driver(directory.path(), properties);
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.result, analysis_result_t::success);
    EXPECT_THAT(run.mapped, ::testing::ElementsAre(0u, 1u));
    // Step 1 counts finished files, from 0/2 to 2/2. Steps 2 to 5 come from the driver itself, and
    // the last entry from recording_pass_two_t.
    EXPECT_THAT(run.progress, ::testing::ElementsAre("step 1 0/2", "step 1 1/2", "step 1 2/2", "step 2 0/0",
                                                     "step 3 0/0", "step 4 0/0", "step 5 0/0", "step 6 0/0"));
    ASSERT_TRUE(run.call);
    EXPECT_EQ(run.call->capture_path, directory.path());
    EXPECT_EQ(run.call->text, "analyze_capture");
    EXPECT_EQ(run.call->feature_flags, db::dbgen_feature_flags_t(true, false, true, true, false).get_flags());
}

// The capture holds four frames, three in file 0 and one in file 1. Cancelling at frame 1 must
// keep file 1 from being mapped; cancelling at frame 4 must still stop the run although no frame
// is left.
TEST(pass_one_driver, cancellation_ends_the_run_without_pass_two)
{
    vantor::testing::temporary_directory_t directory;
    data_mapping_set_t files(directory.path());
    write_file(files, 0, {summary_frame(), attribute_frame(), perf_frame(0, {100})});
    write_file(files, 1, {perf_frame(0, {200})});
    const driver_run_t first_frame = run_driver(directory.path(), ozqformat::testing::perf_properties(), 1);
    EXPECT_EQ(first_frame.result, analysis_result_t::cancelled);
    EXPECT_THAT(first_frame.mapped, ::testing::ElementsAre(0u));
    EXPECT_FALSE(first_frame.call);
    // Set with the last frame of the last file: seen before step 2.
    const driver_run_t last_frame = run_driver(directory.path(), ozqformat::testing::perf_properties(), 4);
    EXPECT_EQ(last_frame.result, analysis_result_t::cancelled);
    // The closing "step 1 2/2" is absent as well, so the flag is checked after the last frame and
    // before that report.
    EXPECT_THAT(last_frame.progress, ::testing::ElementsAre("step 1 0/2", "step 1 1/2"));
    EXPECT_FALSE(last_frame.call);
}

// Without a summary frame there is no monotonic base to relate the sample's time to, and the run
// ends in a failure, not in an ordinary result.
TEST(pass_one_driver, a_capture_without_summary_has_no_time_base)
{
    vantor::testing::temporary_directory_t directory;
    data_mapping_set_t files(directory.path());
    write_file(files, 0, {attribute_frame(), perf_frame(0, {100})});
    EXPECT_EQ(run_driver(directory.path(), ozqformat::testing::perf_properties()).failure, "codec 27: ");
}

// Sorting by time must not swap two runs of the same device, so a run may not carry a later time
// than a run of that device further on in the files. Where it would, it takes the later run's
// smaller time.
TEST(pass_one_driver, the_reload_list_is_in_time_order_and_keeps_each_devices_file_order)
{
    vantor::testing::temporary_directory_t directory;
    data_mapping_set_t files(directory.path());
    // The entry with key 0 carries the frame's time as an offset from the base: 300 less the
    // earliest 250 gives the 50 in the expected list.
    const std::pair<std::int32_t, std::int64_t> counters[] = {{0, 300}, {5, 1}};
    const vantor::testing::counter_entry_t online[] = {{1, 2, 3}, {-1}};
    write_file(files, 0,
               {summary_frame(), attribute_frame(),
                // CPU 1 first meets a record perf stamped with time 0.
                perf_frame(1, {0, 2000}), perf_frame(0, {5000}), perf_frame(0, {3000, 3100}),
                vantor::testing::block_counter_frame(2, counters),
                vantor::testing::proc_frame_builder_t(0).counter(250, online).frame(), perf_frame(0, {6000})});
    write_file(files, 1, {perf_frame(1, {2500})});
    const driver_run_t run = run_driver(directory.path(), ozqformat::testing::perf_properties());
    ASSERT_EQ(run.failure, "");
    ASSERT_TRUE(run.call);
    const auto& items = run.call->reload_list;
    std::vector<std::string> lines;
    for (const frame_reload_item_t& item : items) {
        // One line reads time, kind, device and file index. In this capture kind 1 marks the perf
        // runs, with the CPU as device, and kind 0 the proc and block counter frames.
        lines.push_back(std::to_string(item.time) + " k" + std::to_string(static_cast<int>(item.kind)) + " d" +
                        std::to_string(item.device) + " f" + std::to_string(item.frame_address.file_index));
    }
    // Times are ns after the earliest time of the VM (250 ns: the counter
    // record's delta). The runs of CPU 0 in file order are 5000, 3000, 6000:
    // the first is lowered to 3000. CPU 1's untimed record maps to -1.
    EXPECT_THAT(lines, ::testing::ElementsAre("-1 k1 d1 f0", "0 k0 d0 f0", "50 k0 d2 f0", "2250 k1 d1 f1",
                                              "2750 k1 d0 f0", "2750 k1 d0 f0", "5750 k1 d0 f0"));
    // Equal times are allowed: the two CPU 0 runs at 2750 tie once the first has been lowered.
    for (std::size_t i = 1; i < items.size(); ++i) {
        EXPECT_LE(items[i - 1].time, items[i].time);
    }
    // A run's address covers exactly its records; a proc frame is whole.
    const frame_reload_item_t& proc = items[1];
    // Item 1 is the counter frame, the earliest at time 0. Its range starts at the frame's first
    // byte and runs for the full frame length.
    EXPECT_EQ(proc.from_offset, 0u);
    EXPECT_EQ(proc.length, proc.frame_address.frame_length);
    EXPECT_EQ(items[0].from_offset, 0u);
    EXPECT_EQ(items[0].length, 0u);

    const recorded_call_t& call = *run.call;
    EXPECT_EQ(call.timesync.monotonic_base, base);
    EXPECT_TRUE(call.timesync.perf_clock_is_monotonic);
    // The smallest real time in the capture. The perf record stamped 0 is left out, otherwise it
    // could not map to -1, before the start.
    EXPECT_EQ(call.timesync.earliest_monotonic_delta, 250);
    EXPECT_EQ(call.first_summary, (pass_one::first_summary_t{1700, 3, static_cast<std::int64_t>(base), 7}));
    // summary_frame sets perf.is_system_wide to "0", and VM 0 is expected among the
    // application-mode VMs.
    EXPECT_THAT(call.application_mode_vms, ::testing::ElementsAre(vm_uid_t{0}));
    EXPECT_EQ(call.summary_attributes.at(vm_uid_t{0}).at("uname"), "Linux t 6.1.0");
    // Four cores the summary called "Other": one cluster, every core in it.
    EXPECT_EQ(call.core_cluster_map.size(), 4u);
    EXPECT_EQ(call.properties.core_count, 4u);
    EXPECT_EQ(call.properties.cluster_names.size(), 1u);
}

// Two AUX records and one SPE data frame, all for CPU 2, must arrive keyed by VM and CPU, with the
// marker times already converted.
TEST(pass_one_driver, spe_aux_data_and_markers_are_handed_over_mapped)
{
    vantor::testing::temporary_directory_t directory;
    data_mapping_set_t files(directory.path());
    perf_event_attr_t aux_attr = sampling;
    bytes_t packed;
    for (const std::uint64_t time : {1000, 2000}) {
        vantor::testing::perf_sample_id_fields_t trailer;
        trailer.time = base + time;
        trailer.cpu = 2;
        const auto words = vantor::testing::perf_record_words(perf_record_type_t::aux, 0, [&] {
            // An AUX record's body is offset, size and flags, so time 1000 gives offset 10000 and
            // size 4096. It has no time of its own, which is why the sample id trailer is added.
            vantor::testing::perf_words_t body{time * 10, 4096, 0};
            // The trailer is built from the same sample_type as the attribute frame; a different
            // set of bits would shift the fields the decoder reads.
            const auto tail = vantor::testing::perf_sample_id_trailer(aux_attr.sample_type, trailer);
            body.insert(body.end(), tail.begin(), tail.end());
            return body;
        }());
        const bytes_t bytes = vantor::testing::pack_perf_words(words);
        // Both records go into one block, in rising time and offset order.
        packed.insert(packed.end(), bytes.begin(), bytes.end());
    }
    write_file(files, 0,
               {summary_frame(), attribute_frame(),
                vantor::testing::perf_data_frame_builder_t().block(2, packed).frame(),
                vantor::testing::spe_aux_frame(2, 0, bytes_t(64, 7))});
    const driver_run_t run = run_driver(directory.path(), ozqformat::testing::perf_properties());
    ASSERT_EQ(run.failure, "");
    ASSERT_TRUE(run.call);
    // The single SPE frame gives one chunk, while the two AUX records give two ranges.
    EXPECT_EQ(run.call->aux_chunks.at(vm_uid_t{0}).at(2).size(), 1u);
    EXPECT_EQ(run.call->aux_ranges.at(vm_uid_t{0}).at(2).size(), 2u);
    // A marker holds the time after the earliest one, the end offset and the flags. The first is
    // 1000 - 1000 = 0 and 10000 + 4096 = 14096; the second is 2000 - 1000 = 1000 and 20000 + 4096
    // = 24096.
    EXPECT_EQ(run.call->aux_markers.at(vm_uid_t{0}).at(2),
              (std::vector<pass_one::mapped_aux_marker_t>{{0, 14096, 0}, {1000, 24096, 0}}));
}

// The first argument is the number of cores, and each core below it needs its entries. Zero cores
// give an empty map, even though both inputs have entries.
TEST(pass_one_driver, core_cluster_map_covers_cores_0_to_n)
{
    const std::map<std::uint32_t, cluster_no_t> clusters{{0, cluster_no_t{0}}, {1, cluster_no_t{1}}};
    std::map<std::uint32_t, analysis::db::cpu_record_t> cores{{0, {std::nullopt, "a", 1, 0}},
                                                              {1, {std::nullopt, "b", 2, 0}}};
    // The records are taken as an rvalue, so a copy is passed here and in the next call; cores
    // itself is given up only in the last one.
    EXPECT_TRUE(make_core_cluster_map(0, clusters, std::map<std::uint32_t, analysis::db::cpu_record_t>(cores)).empty());
    const core_cluster_map_t map =
        make_core_cluster_map(2, clusters, std::map<std::uint32_t, analysis::db::cpu_record_t>(cores));
    EXPECT_EQ(map.at(1).first, cluster_no_t{1});
    EXPECT_EQ(map.at(1).second.name, "b");
    // Three cores means 0, 1 and 2, but both inputs stop at core 1, so the gap is reported as
    // out_of_range and not filled with a default.
    EXPECT_EQ(failure_of([&] { make_core_cluster_map(3, clusters, std::move(cores)); }), "out_of_range");
}

} // namespace
} // namespace vantor::ozqformat::capture::perfprotocol::detail
