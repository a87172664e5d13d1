// "KOVNN_V1" channels end to end: a capture written by the test encoder runs
// through pass one and pass two with the default channel processors, and the
// database's CAM records are read back as the CAM analysis reads them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cam_capture_reader.hpp"
#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/detail/generate_db_pass_two.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "ozqformat/external/estate_kovnn_v1.hpp"
#include "ozqformat/pass_two/frame_index_reloader.hpp"
#include "ozqformat/pass_two/reload_sources.hpp"
#include "ozqformat/pass_two/vm_pass_two_state.hpp"
#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "pass_one_test_support.hpp"
#include "temporary_directory.hpp"
#include "testing/kovnn_capture.hpp"
#include "testing/kovnn_writer.hpp"

namespace vantor::ozqformat {
namespace {

namespace writer = vantor::testing::kovnn;
using ::testing::ElementsAre;

constexpr std::uint64_t base = writer::capture_monotonic_base;
const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

// Pass two over what pass one handed on, driven directly: the VM's state
// over a database in <capture>/db with the database's stream families, and
// the replay of every "KOVNN_V1" channel through its processor. Keeps the
// warnings the capture collected.
struct kovnn_pass_two_t {
    std::vector<warning_t>* warnings;

    template <typename data_files_t>
    analysis::analysis_result_t
    operator()(const std::filesystem::path& capture_path, std::string_view,
               capture::ozqformat_progress_monitor_t& progress, const cancellation_view_t& cancellation,
               const capture::detail::capture_xml_properties_t& properties, data_files_t& data_files,
               state::per_vm_state_trackers_t& vm, const capture::timestamp_mapper_t& mapper,
               capture::detail::single_vm_spe_target_description_mapper_t& spe_targets,
               const capture::spe_timestamp_mapper_t& spe_mapper, std::vector<pass_one::frame_reload_item_t>&&,
               state::aux_chunks_t&&, state::aux_ranges_t&&, pass_one::mapped_aux_markers_t&&,
               pass_one::external_frame_lists_t&& channels, capture::perfprotocol::core_cluster_map_t&&,
               const std::optional<pass_one::first_summary_t>&, const pass_one::summary_attributes_t&,
               const pass_one::metadata_records_t&, const std::set<vm_uid_t>&,
               const ::vantor::db::dbgen_feature_flags_t& flags) const
    {
        std::filesystem::create_directory(capture_path / "db");
        const test::capture_db_files_t files(capture_path / "db");
        auto root = files.open_root(flags);
        capture::detail::atrace_counter_key_mapper_t atrace_counter_keys;
        capture::detail::unique_thread_id_allocator_t allocator;
        pass_two::referenced_executable_paths_t referenced;
        pass_two::executable_path_pool_t pool;
        const capture::detail::static_counter_series_mapper_t static_counters(properties);
        const capture::detail::tracepoint_counter_series_mapper_t tracepoint_counters(properties);
        const capture::detail::cpufreq_counter_series_mapper_t cpufreq_counters;
        const ds::lnx::kallsyms_module_mappings_t kernel_mappings;
        auto pass_two_state = std::make_unique<pass_two::vm_pass_two_state_t>(pass_two::vm_pass_two_state_t::inputs_t{
            flags,
            vm_uid_t{0},
            *root,
            pool,
            properties,
            vm,
            static_counters,
            cpufreq_counters,
            tracepoint_counters,
            atrace_counter_keys,
            spe_targets,
            referenced,
            allocator,
            mapper,
            pass_two::spe_data_inputs_t{capture::detail::aux_data_loader_t(data_files, {}), {}, {}, spe_mapper},
            kernel_mappings,
            false,
            false,
            [](db::db_writer_event_consumer_t& consumer) { return db::make_db_stream_families(consumer); },
            nullptr});
        auto reloader = std::make_unique<pass_two::frame_index_reloader_t>(progress, cancellation, *pass_two_state);
        for (auto& [channel, entries] : channels) {
            if (channel.protocol_type != state::external_protocol_t::kovnn_v1 || entries.empty()) {
                continue;
            }
            auto processor = std::make_shared<
                external::estate_kovnn_v1_t<pass_two::vm_pass_two_state_t, pass_two::vm_event_enqueuer_t>>(
                *pass_two_state, pass_two_state->enqueuer());
            reloader->add_source(std::make_unique<pass_two::external_channel_reload_source_t>(
                std::move(entries), data_files, std::move(processor), std::nullopt));
        }
        const bool replayed = reloader->reload();
        *warnings = pass_two_state->writer().warnings();
        reloader.reset();
        pass_two_state.reset();
        root->close();
        return replayed ? analysis::analysis_result_t::success : analysis::analysis_result_t::cancelled;
    }
};

// Both passes over data file 0 of a capture; the failure's text, or ""
// when the generation returned success.
template <typename pass_two_t>
std::string generate(pass_two_t& pass_two, const std::filesystem::path& directory, const writer::bytes_t& file)
{
    {
        const capture::data_mapping_set_t files(directory);
        std::ofstream(files.file_path(0), std::ios::binary)
            .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    capture::data_mapping_set_t data_files(directory);
    cancellation_predicate_t cancellation;
    testing::recording_step_monitor_t progress;
    analysis::analysis_result_t result{};
    const std::string failure = testing::failure_of([&] {
        result = capture::perfprotocol::detail::generate_db_perf_protocol(
            pass_two, directory, "analyze_capture", progress, cancellation, testing::perf_properties(), data_files,
            all_on);
    });
    if (!failure.empty()) {
        return failure;
    }
    return result == analysis::analysis_result_t::success ? "" : "result " + std::to_string(static_cast<int>(result));
}

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A network of one layer whose one workload runs once in one inference;
// times in µs after the capture's start.
std::vector<writer::bytes_t> network_channel(std::uint64_t guid, const char* name, const char* process_id,
                                             std::uint64_t start_us, std::uint64_t inference_us)
{
    const auto at = [](std::uint64_t us) { return base + us * 1000; };
    writer::timeline_facts_t facts(8);
    facts.declare(guid, "network").name(guid, name).process_id(guid, process_id).start(guid, at(start_us));
    facts.next_packet().declare(guid + 1, "layer").name(guid + 1, "conv").link("child", guid, guid + 1);
    facts.next_packet().declare(guid + 2, "workload").backend_id(guid + 2, "GPU").link("child", guid + 1, guid + 2);
    facts.next_packet().declare(guid + 3, "inference").link("execution_of", guid, guid + 3);
    facts.start(guid + 3, at(inference_us));
    facts.next_packet().declare(guid + 4, "workload_execution").link("execution_of", guid + 2, guid + 4);
    facts.link("child", guid + 3, guid + 4)
        .start(guid + 4, at(inference_us + 100))
        .end(guid + 4, at(inference_us + 900));
    facts.next_packet().end(guid + 3, at(inference_us + 3000));
    return facts.channel();
}

// Two channels whose frames interleave in the file while their times do
// not follow the file: each network's layer track is drawn in a later frame
// than its network but stamped with the network's start, each layer's job
// at its execution's start in the frame that ends the inference, after the
// second network's inference began. Pass one indexes those frames at their
// earliest events, so the replay meets them before the queue moves past
// them (an event behind it would fail "Out of order event sequence
// received" and cost its frame). A third channel starts with a frame that is
// no stream metadata and carries no timeline. The database holds view 9999
// with both networks, uids drawn from the VM's one pair of counters, and
// the channel's warning once.
TEST(kovnn_capture, channels_become_view_9999_in_the_capture_database)
{
    vantor::testing::temporary_directory_t directory;
    const auto first = network_channel(1, "net", "100", 1000, 2000);
    const auto second = network_channel(11, "speech", "200", 1500, 2500);
    const std::vector<writer::bytes_t> third{writer::bytes_t(12, 0x55), writer::stream_metadata()};
    const writer::bytes_t file = writer::capture_data_file({first, second, third});
    std::vector<warning_t> warnings;
    kovnn_pass_two_t direct{&warnings};
    ASSERT_EQ(generate(direct, directory.path(), file), "");

    const auto reader = test::capture_reader_t(test::capture_db_files_t(directory.path() / "db").read(all_on));
    // Times are ns after the capture's first event, the first network's
    // start; each network's runtime thread gets a process of its own.
    EXPECT_THAT(
        test::cam_lines(reader),
        ElementsAre("pair 1: -1 view 9999 process 1 'Kov NN timeline'", "pair 1: -1 track 1 parent -1 'net'",
                    "pair 1: -1 track 2 parent 1 'conv'", "pair 1: -1 track 3 parent 2 'workload:GPU'",
                    "pair 1: 1000000 start 1 track 1 ordinal 0 'inference(4)' ''",
                    "pair 1: 1100000 start 2 track 3 ordinal 0 'execution(5)' ''",
                    "pair 1: 1100000 job 3 track 2 duration 800000 ordinal 0 linked -1 'Job of layer:conv' '' [1]",
                    "pair 1: 1900000 dependency 2 on 3 [0]", "pair 1: 1900000 stop 2", "pair 1: 4000000 stop 1",
                    "pair 2: -1 view 9999 process 2 'Kov NN timeline'", "pair 2: -1 track 4 parent -1 'speech'",
                    "pair 2: -1 track 5 parent 4 'conv'", "pair 2: -1 track 6 parent 5 'workload:GPU'",
                    "pair 2: 1500000 start 4 track 4 ordinal 0 'inference(14)' ''",
                    "pair 2: 1600000 start 5 track 6 ordinal 0 'execution(15)' ''",
                    "pair 2: 1600000 job 6 track 5 duration 800000 ordinal 0 linked -1 'Job of layer:conv' '' [4]",
                    "pair 2: 2400000 dependency 5 on 6 [0]", "pair 2: 2400000 stop 5", "pair 2: 4500000 stop 4"));
    EXPECT_THAT(warnings, ElementsAre(warning_t{"KovNN Timeline",
                                                "Invalid KovNN timeline data found. Timeline may not be rendered "
                                                "correctly.",
                                                warning_category_t::annotate, warning_severity_t::high}));

    // The pass-two driver with the default processors writes the same
    // records, and the warning into warnings.xml.
    vantor::testing::temporary_directory_t driven;
    capture::detail::generate_db_pass_two_t driver;
    ASSERT_EQ(generate(driver, driven.path(), file), "");
    EXPECT_EQ(test::cam_lines(test::capture_reader_t(test::capture_db_files_t(driven.path() / "db").read(all_on))),
              test::cam_lines(reader));
    const std::string document = read_text(driven.path() / "db" / "warnings.xml");
    EXPECT_THAT(document, ::testing::HasSubstr("Invalid KovNN timeline data found."));
}

} // namespace
} // namespace vantor::ozqformat
