// The backtrace streams that pass two writes, mapped by the samples report's
// post-processing task: the task finds each thread's stream where the writer
// puts it (root key 5, the VM's directory, the thread), and reads the
// writer's fields as they were meant (the cpu as the sample key, the class,
// the counters, the time a held off-CPU sample measured).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "analysis/db/codec/capture_sample_record.hpp"
#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/profile/backtrace_postprocess_operation.hpp"
#include "core/binary_file_sink.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/mapped_file.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "mapper_fixture.hpp"
#include "ozqformat/db/backtrace_event_streams.hpp"
#include "pass_two_test_support.hpp"
#include "temporary_directory.hpp"

namespace vantor::ozqformat::db {
namespace {

using analysis::profile::backtrace_counter_t;
using analysis::profile::backtrace_sample_t;
using analysis::profile::profiling_report_group_t;
using analysis::profile::sorted_record_entry_t;

constexpr vm_uid_t vm{0};
constexpr unique_thread_id_t first_thread{7};
constexpr unique_thread_id_t second_thread{8};
// The same flags open the capture for writing in the test and for reading in post_process, so both
// sides work with one feature set.
const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);

constexpr std::uint32_t clock_class = 0;
constexpr std::uint32_t counter_class = 1;
constexpr std::uint32_t switch_class = 2;

// A sample of one frame in f of the mapping model's libapp.so.
struct sample_t {
    // The vectors hold the frames and counters that view is set from, and they live as long as the
    // sample_t. A temporary passed to write_sample therefore keeps them until that whole statement
    // has ended.
    std::vector<::vantor::codec::capture_sample_frame_t> frames;
    std::vector<::vantor::codec::capture_sample_counter_value_t> counters;
    ::vantor::codec::capture_sample_view_t view;

    // The one frame is address 0x1010 in the image whose id is app. The mapper should turn it into
    // f at position 0x10, which the test checks. Counter values are left empty except for the
    // counter_class sample.
    sample_t(std::uint32_t cpu, std::uint32_t classification, std::int64_t app,
             std::vector<::vantor::codec::capture_sample_counter_value_t> counter_values = {})
        : frames{{0x1010, app}}, counters(std::move(counter_values))
    {
        // The test gives each sample a different cpu (3, 5, 1 and 2), so a record's sample key
        // tells which sample it came from.
        view.cpu = cpu;
        view.classification = classification;
        view.switch_state = 4;
        view.host_is_64_bit = true;
        view.frames = frames;
        view.counter_values = counters;
    }
};

// The time and sequence come from the stream's index entry and the rest from the decoded record
// bytes, so both are kept for the checks.
struct report_record_t {
    sorted_record_entry_t entry;
    backtrace_sample_t sample;
};

// Every thread of the capture's VM directory through its own task; the
// records of each (group, thread), in index order.
std::map<std::pair<std::uint64_t, unique_thread_id_t>, std::vector<report_record_t>>
post_process(const test::capture_db_files_t& capture_files, analysis::profile::testing::mapping_model_t& model)
{
    using namespace analysis::profile;
    const auto capture = capture_files.read(all_on);
    const auto backtraces = test::find_child(capture->contents().directories, ::vantor::db::db_root_id,
                                             ::vantor::db::db_key_of(::vantor::db::db_root_type_key_t::backtraces));
    // EXPECT is used because ASSERT needs a function returning void. value_or(0) keeps the next
    // lookup from reading an empty optional, and the return below then hands back an empty map,
    // which fails the test's check for four entries.
    EXPECT_TRUE(backtraces);
    const auto vm_directory =
        test::find_child(capture->contents().directories, backtraces.value_or(0), ::vantor::db::db_key_of(vm));
    EXPECT_TRUE(vm_directory);
    if (!vm_directory) {
        return {};
    }

    const analysis::db::read::counters_metadata_t counters;
    // The duration of 1000 lies beyond the last time the test writes, 500.
    const backtrace_sample_mapper_t::vm_records_t vms{{vm, {.duration = 1000}}};
    backtrace_sample_mapper_t mapper(counters, model.kernel_symbols, vms, model.resolver);
    analysis::images::image_map_pool_t pool(model.warnings, model.const_map, model.state);
    const cancellation_predicate_t cancellation;
    std::atomic<std::uint64_t> done{0};
    // Declared outside the writer's block because the report files are mapped again after root is
    // gone. The mappings below are declared later, so they are released before the directory is.
    vantor::testing::temporary_directory_t report_dir;
    {
        report_root_t root(std::make_unique<binary_file_sink_t>(report_dir / "index.db"),
                           std::make_unique<binary_file_sink_t>(report_dir / "data.db"));
        report_node_writer_t<report_root_t> node(
            root, root.get_or_add_directory(::vantor::db::report_root_type_key_t::samples));
        // One task runs per capture stream, one after another, and they share the mapper, the
        // pool, the done counter and the report node. The stream's key is the thread id.
        for (const auto& [thread_key, stream] : capture->contents().streams.at(*vm_directory)) {
            quiet_progress_monitor_t progress;
            EXPECT_TRUE(
                postprocess_backtrace_task({node, model.paths, pool, mapper, model.symbols, cancellation, vm,
                                            unique_thread_id_t{thread_key}, *capture, *vm_directory, done, progress}));
        }
        // Closing follows the last task and precedes the mapping of index.db and data.db below.
        root.close();
    }

    std::map<std::pair<std::uint64_t, unique_thread_id_t>, std::vector<report_record_t>> records;
    const mapped_file_t index(report_dir / "index.db");
    const auto report = ::vantor::db::read::open_db_root<::vantor::db::report_root_type_key_t>(
        ::vantor::db::read::open_db_page_file(mapped_file_t(report_dir / "data.db")),
        ::vantor::db::read::parse_db_metadata_file(::vantor::db::no_features_policy(), index.span()));
    const auto& directories = report->contents().directories;
    const auto samples = report->child_directory_id(::vantor::db::report_root_type_key_t::samples);
    // The report nests group, then VM, then thread, while the capture has just VM and thread. One
    // capture stream can so spread over several groups: second_thread's samples at 300 and 400 end
    // up in off_cpu and periodic_samples.
    for (const auto& [group_key, group_id] : directories.at(samples)) {
        const auto vm_id = ::vantor::db::read::find_child(directories, group_id, ::vantor::db::db_key_of(vm));
        for (const auto& [thread_key, stream] : report->contents().streams.at(vm_id)) {
            // Indexing creates the entry even when the stream has no records, so the map's size
            // counts streams, not records.
            auto& out = records[{group_key, unique_thread_id_t{thread_key}}];
            for (auto cursor = report->read_stream<sorted_record_entry_t>(stream); cursor.has_current();
                 cursor.advance()) {
                const auto& entry = cursor.current();
                out.push_back({entry, decode_report_sample_record(report->read(entry.offset, entry.size))});
            }
        }
    }
    return records;
}

TEST(backtrace_report_of_pass_two_streams, the_task_reads_what_the_capture_writer_wrote)
{
    analysis::profile::testing::mapping_model_t model;
    const auto app = static_cast<std::int64_t>(model.app->id);
    test::capture_db_files_t files;
    {
        auto root = files.open_root(all_on);
        // The last argument turns on off-CPU mode. Without it the switch sample would be written
        // at once as class 0, with no elapsed time.
        db_backtrace_event_streams_t streams(*root, vm, true);
        streams.write_sample(100, first_thread, sample_t(3, clock_class, app).view);
        streams.write_sample(200, first_thread, sample_t(5, counter_class, app, {{7, 100}, {9, 3}}).view);
        // Held until the thread runs again 50 ns later.
        streams.write_sample(300, second_thread, sample_t(1, switch_class, app).view);
        streams.close_thread(350, second_thread);
        // Sequences are given on arrival, from 0: the held sample took 2 although it was written
        // on closing, and this one takes 3.
        streams.write_sample(400, second_thread, sample_t(2, clock_class, app).view);
        // Both threads are ended before root closes, because streams lives until the end of the
        // block and would otherwise complete their streams after the close.
        streams.end_thread(500, first_thread);
        streams.end_thread(500, second_thread);
        root->close();
    }

    const auto records = post_process(files, model);
    const auto periodic = static_cast<std::uint64_t>(profiling_report_group_t::periodic_samples);
    const auto off_cpu = static_cast<std::uint64_t>(profiling_report_group_t::off_cpu);
    // A counter sample's group is the first event group plus the id of its leading counter, here
    // 7. Counter 9 gets no group of its own.
    const auto event_7 = static_cast<std::uint64_t>(profiling_report_group_t::first_sampling_event) + 7;
    // Four samples give four pairs with one record each: periodic and event 7 for the first
    // thread, off-CPU and periodic for the second.
    ASSERT_EQ(records.size(), 4u);

    const auto& first_periodic = records.at({periodic, first_thread});
    ASSERT_EQ(first_periodic.size(), 1u);
    EXPECT_EQ(first_periodic[0].entry.key, 100);
    EXPECT_EQ(first_periodic[0].sample.sample_key, 3u) << "the cpu is the sample key";
    ASSERT_EQ(first_periodic[0].sample.backtrace.size(), 1u);
    EXPECT_NE(first_periodic[0].sample.backtrace[0].uid, analysis::profile::global_symbol_uid_t{0}) << "f resolved";
    EXPECT_EQ(first_periodic[0].sample.backtrace[0].pos, 0x10u);

    const auto& event = records.at({event_7, first_thread});
    ASSERT_EQ(event.size(), 1u);
    EXPECT_EQ(event[0].entry.key, 200);
    EXPECT_EQ(event[0].sample.sample_key, 5u);
    EXPECT_EQ(event[0].sample.counters.size(), 3u) << "the sample count and both counter values";

    const auto& held = records.at({off_cpu, second_thread});
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].entry.key, 300);
    EXPECT_EQ(held[0].sample.sample_key, 1u);
    // The list must match exactly: column 0 holds 350 - 300 = 50, and no sample count stands
    // beside it, unlike in the event record.
    EXPECT_EQ(held[0].sample.counters,
              (std::vector<backtrace_counter_t>{{analysis::profile::backtrace_column_uid_t{0}, 50}}))
        << "the time off the CPU";

    const auto& second_periodic = records.at({periodic, second_thread});
    ASSERT_EQ(second_periodic.size(), 1u);
    EXPECT_EQ(second_periodic[0].entry.key, 400);
    EXPECT_GT(second_periodic[0].entry.sequence, held[0].entry.sequence) << "one sequence for the VM's streams";
}

} // namespace
} // namespace vantor::ozqformat::db
