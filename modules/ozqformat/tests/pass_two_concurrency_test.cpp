// Generations of one capture, each with its own pass-two state and
// reloader on its own thread, write the same bytes as a generation run
// alone: pass two shares nothing between generations. And the consumer
// thread of a replay changes nothing it writes.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "analysis/db/read/metadata/db_state_metadata_reader.hpp"
#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/detail/generate_db_pass_two.hpp"
#include "ozqformat/capture/generate_db_perf_protocol.hpp"
#include "ozqformat/pass_two/frame_index_reloader.hpp"
#include "ozqformat/pass_two/reload_sources.hpp"
#include "pass_one_test_support.hpp"
#include "pass_two_test_support.hpp"
#include "temporary_directory.hpp"
#include "ozqformat/xml/captured_xml.hpp"
#include "testing/frame_encoder.hpp"
#include "testing/perf2ozq.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using vantor::testing::bytes_t;

// Runs whole generations through generate_db_perf_protocol, alone and side by side, and compares
// the files they leave byte for byte. For a synthetic capture, test_pass_two_t is the pass-two
// callable: it builds a replay state over the directory it is given, and
// record_writing_counter_family_t turns what the replay releases into records. For a real
// recording, generate_recording passes generate_db_pass_two_t instead, and the database lands in
// the capture's own db directory. Generations of a recording therefore each need a copy of the
// capture, while those of the synthetic one share a capture and differ in the database directory.
const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

// Writes every counter and idle value as a record of its own, so that the
// database holds what the replay released, in order.
class record_writing_counter_family_t final : public db::counter_stream_family_t {
public:
    explicit record_writing_counter_family_t(db::db_writer_event_consumer_t& writer) : writer_(&writer) {}

    void preregister_static_counter(counter_key_t) override {}
    // This family has no activity streams: each lookup finds none, and the activity events below
    // are dropped.
    std::optional<std::uint64_t> find_activity_stream(events::counter_key_kind_t, std::int32_t) override
    {
        return std::nullopt;
    }
    void write_activity_switch(std::int64_t, const events::activity_switch_event_t&, device_no_t,
                               std::optional<unique_thread_id_t>) override
    {}
    void write_activity_stop(std::int64_t, const events::activity_stop_event_t&,
                             std::optional<unique_thread_id_t>) override
    {}
    // Counters go into the idle stream set, the same one write_idle uses. Both draw from its one
    // sequence counter, so the numbering keeps the order in which counters and idle values were
    // released relative to each other, and a swap of two events would change the bytes compared.
    void write_counter(std::int64_t t, const events::counter_event_t& e,
                       std::optional<unique_thread_id_t> thread) override
    {
        auto& set = writer_->stream_sets().idle;
        // A value without a thread is stored as system_wide and one without a device as
        // 0xFFFFFFFF, so that a missing device differs from device 0 in the record.
        set.stream->write_record(t, set.sequence++,
                                 std::tuple<std::int32_t, std::int64_t, std::uint64_t, std::uint32_t>{
                                     e.key, e.value,
                                     static_cast<std::uint64_t>(thread.value_or(unique_thread_id_t::system_wide)),
                                     e.device_no.value_or(0xFFFFFFFF)});
    }
    void write_idle(std::int64_t t, const events::idle_event_t& e) override
    {
        auto& set = writer_->stream_sets().idle;
        set.stream->write_record(t, set.sequence++, std::tuple<std::uint32_t, bool>{e.core, e.online});
    }
    void finish(std::int64_t) override {}

private:
    // Not owned: the writer has to outlive the family built for it.
    db::db_writer_event_consumer_t* writer_;
};

// Fills the parser parameter that the frame consumer and the reload source both take. It returns
// the block's full size without reading a record; capture_file writes no perf data frames, so no
// sample is lost by this.
class ignored_perf_parser_t final : public perf_record_parser_t {
public:
    std::uint64_t parse(const codec::perf_data_block_t& block, std::uint64_t) override { return block.bytes.size(); }
};

// Pass two as the tests drive it: the state over the capture's database in
// db_directory, the frame index as the only source.
struct test_pass_two_t {
    std::filesystem::path db_directory;

    // Called by generate_db_perf_protocol once pass one has gathered its results. The trailing
    // pack takes the arguments this replay has no use for, such as those the real driver needs for
    // its documents.
    template <class data_files_t, class... rest_t>
    analysis::analysis_result_t
    operator()(const std::filesystem::path&, std::string_view, capture::ozqformat_progress_monitor_t& progress,
               const cancellation_view_t& cancellation,
               const capture::detail::capture_xml_properties_t& properties, data_files_t& data_files,
               state::per_vm_state_trackers_t& vm, const capture::timestamp_mapper_t& mapper,
               capture::detail::single_vm_spe_target_description_mapper_t& spe_targets,
               const capture::spe_timestamp_mapper_t& spe_mapper,
               std::vector<pass_one::frame_reload_item_t>&& reload_list, rest_t&&...) const
    {
        // The objects from here down to kernel are handed to the state by its inputs, so they are
        // declared before it and destroyed after it.
        test::capture_db_files_t files(db_directory);
        auto root = files.open_root(all_on);
        capture::detail::atrace_counter_key_mapper_t atrace_counter_keys;
        capture::detail::unique_thread_id_allocator_t allocator;
        referenced_executable_paths_t referenced;
        executable_path_pool_t pool;
        const capture::detail::static_counter_series_mapper_t static_counters(properties);
        const capture::detail::tracepoint_counter_series_mapper_t tracepoint_counters(properties);
        const capture::detail::cpufreq_counter_series_mapper_t cpufreq_counters;
        const ds::lnx::kallsyms_module_mappings_t kernel;
        auto state = std::make_unique<vm_pass_two_state_t>(vm_pass_two_state_t::inputs_t{
            all_on,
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
            spe_data_inputs_t{capture::detail::aux_data_loader_t(data_files, {}), {}, {}, spe_mapper},
            kernel,
            false,
            false,
            [](db::db_writer_event_consumer_t& writer) {
                // Sets the counter family alone; the other members keep their default values.
                db::pass_two_stream_families_t families;
                families.counters = std::make_unique<record_writing_counter_family_t>(writer);
                return families;
            },
            nullptr});
        ignored_perf_parser_t perf_parser;
        pass_two_frame_consumer_t consumer(state->enqueuer(), vm.perf_state, perf_parser,
                                           capture::perfprotocol::make_frame_format_gates(properties.protocol));
        // Stays false if reload throws or is cancelled; the value chooses the result at the end.
        bool finished = false;
        {
            // The reloader refers to the state and its source to the consumer, the parser and the
            // enqueuer. The inner block ends their lives before the state is reset.
            frame_index_reloader_t reloader(progress, cancellation, *state);
            reloader.add_source(std::make_unique<frame_index_reload_source_t>(
                std::move(reload_list), data_files, consumer, perf_parser, state->enqueuer()));
            finished = reloader.reload();
        }
        // The state works on *root, so it has to be gone before the root is closed. Closing first
        // would leave it with a closed root during its destruction.
        state.reset();
        root->close();
        return finished ? analysis::analysis_result_t::success : analysis::analysis_result_t::cancelled;
    }
};

// Builds the one data file of the synthetic capture: a summary frame with two cores, a proc frame
// with one process, then 200 counter frames. Nothing in it depends on time or chance, so each call
// gives the same bytes.
bytes_t capture_file()
{
    bytes_t file;
    vantor::testing::smessage_t message;
    message.monotonic_time = 1'000'000'000;
    message.clock_monotonic_start = 1'000'000'000;
    message.attributes = {{"perf.is_system_wide", "1"}};
    vantor::testing::append_frame(file, vantor::testing::summary_frame_builder_t()
                                            .smessage(message)
                                            .core(0, 0xd03, "Cortex-A53")
                                            .core(1, 0xd03, "Cortex-A53")
                                            .frame());
    vantor::testing::append_frame(file, vantor::testing::proc_frame_builder_t(0)
                                            .comm(100, 100, std::nullopt, "/usr/bin/server", "server")
                                            .memmap(100, 100, "1000-2000 r-xp 00000000 08:01 7 /usr/bin/server\n")
                                            .online(10, 1)
                                            .frame());
    // Each block holds 61 records: an opening one of key 0 and three for each of 20 rounds. The
    // values of key 0 never fall: block 3 opens with 150000, repeats it in round 0 and ends with
    // 169000, below the 200000 that opens block 4.
    for (std::int64_t block = 0; block < 200; ++block) {
        std::vector<std::pair<std::int32_t, std::int64_t>> records = {{0, block * 50'000}};
        for (std::int64_t i = 0; i < 20; ++i) {
            // Key 1 moves between two values: 101 in rounds 0, 3, 6 and so on, 100 in the others,
            // so equal values come in succession as well as changes.
            records.emplace_back(1, 100 + (i % 3 == 0 ? 1 : 0));
            // Spreads distinct values over keys 7 to 10. Round 5 of block 2 gives key 8 the value
            // 205.
            records.emplace_back(7 + static_cast<std::int32_t>(i % 4), block * 100 + i);
            records.emplace_back(0, block * 50'000 + i * 1000);
        }
        // Even blocks get 0 and odd blocks 1, the two numbers given to core() in the summary
        // frame.
        vantor::testing::append_frame(
            file, vantor::testing::block_counter_frame(static_cast<std::int32_t>(block % 2), records));
    }
    return file;
}

// One complete generation of the synthetic capture. The mapping set, monitor, cancellation and
// pass two are locals, so calls on different threads have just the capture directory and the
// properties in common, and both are passed as const.
analysis::analysis_result_t generate(const std::filesystem::path& capture, const std::filesystem::path& db_directory,
                                     const capture::detail::capture_xml_properties_t& properties)
{
    std::filesystem::create_directories(db_directory);
    capture::data_mapping_set_t data_files(capture);
    testing::recording_step_monitor_t progress;
    cancellation_predicate_t cancellation;
    test_pass_two_t pass_two{db_directory};
    return capture::perfprotocol::detail::generate_db_perf_protocol(pass_two, capture, "analyze_capture", progress,
                                                                    cancellation, properties, data_files, all_on);
}

// The serial run comes first and is the reference. The two parallel runs then read the same
// capture directory at once but write to parallel0 and parallel1.
TEST(pass_two_concurrency, two_generations_write_what_one_writes_alone)
{
    ::vantor::testing::temporary_directory_t directory;
    const std::filesystem::path capture = directory.path() / "capture";
    std::filesystem::create_directories(capture);
    const bytes_t file = capture_file();
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before generate maps it.
    std::ofstream(capture / "0000000000", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    const auto properties = testing::perf_properties();

    ASSERT_EQ(generate(capture, directory.path() / "serial", properties), analysis::analysis_result_t::success);
    // Sized before the threads start, so it is never reallocated. Each thread writes its own
    // element, and the elements are read after the joins, which is why no lock is needed.
    std::vector<analysis::analysis_result_t> results(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        // The index is captured by value because the loop changes it while the threads run.
        threads.emplace_back([&, i] {
            results[i] = generate(capture, directory.path() / ("parallel" + std::to_string(i)), properties);
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto serial_index = test::read_file_bytes(directory.path() / "serial" / "index.db");
    // The bound checked below is 12000 bytes: 200 blocks of 20 rounds are 4000 rounds, at three
    // bytes each. Without it, databases that were equally empty would compare equal and pass.
    const auto serial_data = test::read_file_bytes(directory.path() / "serial" / "data.db");
    // The capture's values reached the database.
    EXPECT_GT(serial_data.size(), 4000u * 3);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(results[i], analysis::analysis_result_t::success);
        const auto parallel = directory.path() / ("parallel" + std::to_string(i));
        EXPECT_EQ(test::read_file_bytes(parallel / "index.db"), serial_index) << i;
        EXPECT_EQ(test::read_file_bytes(parallel / "data.db"), serial_data) << i;
    }
}

// One generation of a recording with generate_db_pass_two_t. Protocol and core count come from the
// capture's captured.xml; the remaining properties keep their defaults.
analysis::analysis_result_t generate_recording(const std::filesystem::path& capture)
{
    const xml::captured_xml_t captured = xml::load_captured_xml(capture / "captured.xml");
    capture::detail::capture_xml_properties_t properties;
    properties.protocol = captured.protocol;
    properties.core_count = captured.target.cores;
    capture::data_mapping_set_t data_files(capture);
    testing::recording_step_monitor_t progress;
    cancellation_predicate_t cancellation;
    capture::detail::generate_db_pass_two_t pass_two;
    return capture::perfprotocol::detail::generate_db_perf_protocol(pass_two, capture, "analyze_capture", progress,
                                                                    cancellation, properties, data_files, all_on);
}

// Copies of the real recording's capture, in `directory`.
std::vector<std::filesystem::path> recording_captures(const std::filesystem::path& directory, int count)
{
    const char* source = std::getenv("VANTOR_SOURCE_DIR");
    // ASSERT_NE needs a function returning void, so the check is an EXPECT and the loop condition
    // keeps a null source from being used. The caller then gets an empty list, which its own
    // assertion on the size catches.
    EXPECT_NE(source, nullptr) << "VANTOR_SOURCE_DIR is not set";
    std::vector<std::filesystem::path> captures;
    for (int i = 0; i < count && source != nullptr; ++i) {
        captures.push_back(directory / ("capture" + std::to_string(i)));
        ::vantor::testing::transcode_perf_data(
            std::filesystem::path(source) / "modules/testing/data/perf/fork_exec.data", captures.back());
    }
    return captures;
}

// Expects every document and both database files of `db` to be those of
// `expected` (state.xml but for the time it was written); the number of
// files compared besides state.xml.
std::size_t expect_same_database(const std::filesystem::path& expected, const std::filesystem::path& db)
{
    auto expected_state = analysis::db::read::read_state_metadata(expected);
    auto state = analysis::db::read::read_state_metadata(db);
    EXPECT_TRUE(expected_state && state) << db;
    // The EXPECT above does not end the function, so the optionals are tested again before they
    // are dereferenced.
    if (expected_state && state) {
        // The creation time differs between runs. It is cleared on both sides, and the rest of the
        // metadata is compared as a whole.
        expected_state->created = 0;
        state->created = 0;
        EXPECT_EQ(*state, *expected_state) << db;
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(expected)) {
        const auto name = entry.path().filename();
        if (name != "state.xml") {
            EXPECT_EQ(test::read_file_bytes(db / name), test::read_file_bytes(entry.path())) << name << " " << db;
            ++files;
        }
    }
    // Callers compare the count with a fixed number, so an expected directory that lacks files
    // cannot pass as equal.
    return files;
}

// Copies of a real recording's capture, each generated by both passes on a
// thread of its own, four at once: every document and both database files
// are what a generation alone writes. Generations share nothing but the log.
TEST(pass_two_concurrency, generations_of_a_recording_on_four_threads_write_what_one_writes_alone)
{
    ::vantor::testing::temporary_directory_t directory;
    constexpr int generations = 4;
    // One copy more than there are threads: captures[0] is for the run alone, and thread i takes
    // captures[i + 1].
    const std::vector<std::filesystem::path> captures = recording_captures(directory.path(), generations + 1);
    ASSERT_EQ(captures.size(), std::size_t{generations} + 1);
    ASSERT_EQ(generate_recording(captures[0]), analysis::analysis_result_t::success);
    std::vector<analysis::analysis_result_t> results(generations);
    std::vector<std::thread> threads;
    for (int i = 0; i < generations; ++i) {
        threads.emplace_back([&, i] { results[i] = generate_recording(captures[i + 1]); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    std::size_t files = 0;
    for (int i = 0; i < generations; ++i) {
        EXPECT_EQ(results[i], analysis::analysis_result_t::success);
        files += expect_same_database(captures[0] / "db", captures[i + 1] / "db");
    }
    // Ten files for each of the four comparisons, 40 in all: index.db, data.db and eight documents
    // besides state.xml.
    EXPECT_EQ(files, std::size_t{generations} * 10);
}

// A replay that may run on two CPUs consumes its released events on a
// second thread; confined to one, it consumes them itself. Both write the
// same files.
TEST(pass_two_concurrency, a_generation_confined_to_one_cpu_writes_what_one_with_a_consumer_thread_writes)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Process id 0 means the calling thread, so this is the set of CPUs that the threads started
    // below inherit.
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) {
        GTEST_SKIP() << "this process may run on one CPU only";
    }
    ::vantor::testing::temporary_directory_t directory;
    const std::vector<std::filesystem::path> captures = recording_captures(directory.path(), 2);
    ASSERT_EQ(captures.size(), 2u);

    // Starts as a value other than success. If the thread returns early because it cannot be
    // confined, the assertion after the join fails and the comparison is not reached.
    analysis::analysis_result_t confined_result = analysis::analysis_result_t::cancelled;
    // The mask is narrowed on a thread of its own, because a thread's affinity is inherited by the
    // threads it starts. The test thread keeps its full mask for the second generation.
    std::thread confined([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        // Takes the lowest CPU that is allowed. CPU 0 may be outside the mask: with CPUs 2 and 3
        // allowed, the loop picks 2.
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        // This call returns an error number and does not set errno, hence the comparison with 0.
        if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) != 0) {
            ADD_FAILURE() << "cannot confine the generation to one CPU";
            return;
        }
        confined_result = generate_recording(captures[0]);
    });
    confined.join();
    ASSERT_EQ(confined_result, analysis::analysis_result_t::success);
    // Runs on the test thread, whose mask still holds two CPUs or more, so this is the run with a
    // consumer thread.
    ASSERT_EQ(generate_recording(captures[1]), analysis::analysis_result_t::success);
    EXPECT_EQ(expect_same_database(captures[0] / "db", captures[1] / "db"), 10u);
}

} // namespace
} // namespace vantor::ozqformat::pass_two
