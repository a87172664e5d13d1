// One post-processing task over a small capture database: report streams per
// group under its thread, records that decode back to the mapper's output in
// the capture's order, nothing for an empty call path, and cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_virtual_machines_metadata_reader.hpp"
#include "analysis/profile/backtrace_postprocess_operation.hpp"
#include "core/binary_file_sink.hpp"
#include "core/codec/packed_int.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/mapped_file.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_structure_base.hpp"
#include "mapper_fixture.hpp"
#include "temporary_directory.hpp"

namespace vantor::analysis::profile {
namespace {

constexpr vm_uid_t vm{0};
constexpr unique_thread_id_t thread{42};

struct recorded_progress_t final : percent_progress_monitor_t {
    void set_label(std::string_view) override {}
    void set_percent(std::uint8_t percent) override { percents.push_back(percent); }
    void complete() override { completed = true; }
    void warning(std::string_view) override {}

    std::vector<int> percents;
    bool completed = false;
};

void put(std::vector<std::uint8_t>& out, std::int64_t value)
{
    std::uint8_t buffer[codec::max_packed_int_size];
    const std::size_t size = codec::pack_packed_int(value, std::span<std::uint8_t>(buffer));
    out.insert(out.end(), buffer, buffer + size);
}

// A capture sample record without registers.
std::vector<std::uint8_t> capture_record(std::uint32_t sample_key, std::uint32_t classification,
                                         const std::vector<std::pair<std::uint64_t, std::int64_t>>& frames,
                                         const std::vector<std::pair<std::uint32_t, std::int64_t>>& counters,
                                         std::int64_t duration = 0)
{
    std::vector<std::uint8_t> out;
    put(out, sample_key);
    put(out, classification);
    put(out, 4); // wait_io, for off-CPU samples
    put(out, 0);
    put(out, 0);
    out.push_back(1);
    put(out, static_cast<std::int64_t>(frames.size()));
    for (const auto& [address, path] : frames) {
        put(out, static_cast<std::int64_t>(address));
        put(out, path);
    }
    put(out, static_cast<std::int64_t>(counters.size()));
    for (const auto& [key, value] : counters) {
        put(out, key);
        put(out, value);
    }
    put(out, duration);
    return out;
}

struct capture_entry_t {
    std::int64_t timestamp;
    std::uint64_t sequence;
    std::vector<std::uint8_t> record;
};

struct fixture_t {
    testing::mapping_model_t model;
    vantor::testing::temporary_directory_t capture_dir;
    vantor::testing::temporary_directory_t report_dir;
    const db::read::counters_metadata_t counters;
    const backtrace_sample_mapper_t::vm_records_t vms{{vm, {.duration = 1000}}};
    backtrace_sample_mapper_t mapper{counters, model.kernel_symbols, vms, model.resolver};
    images::image_map_pool_t pool{model.warnings, model.const_map, model.state};
    std::int64_t app_id = static_cast<std::int64_t>(model.app->id);

    std::unique_ptr<capture_db_reader_t> capture;
    std::uint64_t vm_directory = 0;

    void write_capture(const std::vector<capture_entry_t>& entries)
    {
        using root_t = ::vantor::db::write::capture_db_root_t<>;
        {
            root_t root(
                ::vantor::db::all_features_policy(), std::make_unique<binary_file_sink_t>(capture_dir / "index.db"),
                std::make_unique<binary_file_sink_t>(capture_dir / "data.db"), ::vantor::db::db_data_chunk_alignment);
            auto threads = root.root_directory<std::uint64_t>(::vantor::db::db_root_type_key_t::backtraces)
                               .get_or_add_child_directory<std::uint64_t>(static_cast<std::uint64_t>(vm));
            auto stream = threads.open_stream(static_cast<std::uint64_t>(thread));
            for (const auto& entry : entries) {
                const auto out = stream->allocate(entry.record.size());
                std::copy(entry.record.begin(), entry.record.end(), out.begin());
                stream->add_l1_entry(entry.timestamp, entry.sequence, stream->commit(0));
            }
            stream->close();
            root.close();
        }
        const mapped_file_t index(capture_dir / "index.db");
        capture = ::vantor::db::read::open_db_root<::vantor::db::db_root_type_key_t>(
            ::vantor::db::read::open_db_page_file(mapped_file_t(capture_dir / "data.db")),
            ::vantor::db::read::parse_db_metadata_file(::vantor::db::all_features_policy(), index.span()));
        const auto backtraces = capture->child_directory_id(::vantor::db::db_root_type_key_t::backtraces);
        vm_directory =
            ::vantor::db::read::find_child(capture->contents().directories, backtraces, static_cast<std::uint64_t>(vm));
    }

    // Runs the task into a fresh report database; the records of each group,
    // in index order, with their entries.
    struct result_t {
        bool finished = false;
        std::uint64_t done = 0;
        recorded_progress_t progress;
        std::map<std::uint64_t, std::vector<std::pair<sorted_record_entry_t, backtrace_sample_t>>> groups;
    };

    result_t run(const cancellation_predicate_t& cancellation)
    {
        result_t result;
        std::atomic<std::uint64_t> done{0};
        {
            report_root_t root(std::make_unique<binary_file_sink_t>(report_dir / "index.db"),
                               std::make_unique<binary_file_sink_t>(report_dir / "data.db"));
            report_node_writer_t<report_root_t> node(
                root, root.get_or_add_directory(::vantor::db::report_root_type_key_t::samples));
            result.finished = postprocess_backtrace_task({node, model.paths, pool, mapper, model.symbols, cancellation,
                                                          vm, thread, *capture, vm_directory, done, result.progress});
            root.close();
        }
        result.done = done.load();
        const mapped_file_t index(report_dir / "index.db");
        const auto report = ::vantor::db::read::open_db_root<::vantor::db::report_root_type_key_t>(
            ::vantor::db::read::open_db_page_file(mapped_file_t(report_dir / "data.db")),
            ::vantor::db::read::parse_db_metadata_file(::vantor::db::no_features_policy(), index.span()));
        if (!report->has_child(::vantor::db::report_root_type_key_t::samples)) {
            return result;
        }
        const auto& directories = report->contents().directories;
        const auto samples = report->child_directory_id(::vantor::db::report_root_type_key_t::samples);
        if (!directories.contains(samples)) {
            return result;
        }
        for (const auto& [group_key, group_id] : directories.at(samples)) {
            const auto vm_id = ::vantor::db::read::find_child(directories, group_id, static_cast<std::uint64_t>(vm));
            const auto stream =
                ::vantor::db::read::find_child(report->contents().streams, vm_id, static_cast<std::uint64_t>(thread));
            auto& records = result.groups[group_key];
            for (auto cursors = report->read_stream<sorted_record_entry_t>(stream); cursors.has_current();
                 cursors.advance()) {
                const auto& entry = cursors.current();
                records.emplace_back(entry, decode_report_sample_record(report->read(entry.offset, entry.size)));
            }
        }
        return result;
    }
};

TEST(backtrace_postprocess_task, samples_land_in_their_groups_streams)
{
    fixture_t f;
    f.write_capture({
        {100, 0, capture_record(1, 0, {{0x1010, f.app_id}}, {})},
        // Equal timestamps keep their sequence order.
        {200, 1, capture_record(2, 0, {{0x1208, f.app_id}, {0x1010, f.app_id}}, {{9, 3}})},
        {200, 2, capture_record(3, 0, {{0x1020, f.app_id}}, {})},
        {300, 0, capture_record(4, 1, {{0x1010, f.app_id}}, {{7, 100}, {9, 3}})},
        {400, 0, capture_record(5, 2, {{0x1010, f.app_id}}, {}, 50)},
        // No frames: no call path, no record.
        {500, 0, capture_record(6, 0, {}, {})},
    });
    const cancellation_predicate_t cancellation;
    const auto result = f.run(cancellation);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.done, 1u);
    EXPECT_TRUE(result.progress.completed);
    EXPECT_EQ(result.progress.percents.back(), 100);

    ASSERT_EQ(result.groups.size(), 3u);
    const auto& periodic = result.groups.at(2);
    ASSERT_EQ(periodic.size(), 3u);
    std::vector<std::uint32_t> keys;
    for (const auto& [entry, sample] : periodic) {
        keys.push_back(sample.sample_key);
        EXPECT_EQ(entry.extra, static_cast<std::uint64_t>(sample.backtrace.front().uid)) << "the leaf's uid";
    }
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(periodic[1].first.key, 200);
    EXPECT_EQ(periodic[1].first.sequence, 1u);
    EXPECT_EQ(periodic[1].second.backtrace.size(), 2u);
    EXPECT_EQ(periodic[1].second.counters,
              (std::vector<backtrace_counter_t>{{backtrace_column_uid_t{0}, 1}, {backtrace_column_uid_t{1}, 3}}));
    EXPECT_EQ(periodic[0].second.backtrace, (std::vector<backtrace_frame_t>{{global_symbol_uid_t{1}, 0x10, false}}));

    const auto& event = result.groups.at(12);
    ASSERT_EQ(event.size(), 1u);
    EXPECT_EQ(event[0].second.counters.size(), 3u);
    const auto& off_cpu = result.groups.at(0);
    ASSERT_EQ(off_cpu.size(), 1u);
    EXPECT_EQ(off_cpu[0].second.counters, (std::vector<backtrace_counter_t>{{backtrace_column_uid_t{0}, 50}}));
}

TEST(backtrace_postprocess_task, an_empty_stream_counts_itself_done)
{
    fixture_t f;
    f.write_capture({});
    const cancellation_predicate_t cancellation;
    const auto result = f.run(cancellation);
    EXPECT_TRUE(result.finished);
    EXPECT_EQ(result.done, 1u);
    EXPECT_TRUE(result.groups.empty());
}

// The flag is read after each record: with a record left, the task stops
// after the one in hand; after the last record nothing is left to stop, and
// the stream counts as complete.
TEST(backtrace_postprocess_task, cancellation_stops_after_the_record_in_hand_unless_it_was_the_last)
{
    struct case_t {
        const char* name;
        std::size_t records;
        bool finished;
    };
    for (const case_t c : {case_t{"a record left", 2, false}, case_t{"after the last record", 1, true}}) {
        SCOPED_TRACE(c.name);
        fixture_t f;
        std::vector<capture_entry_t> entries;
        for (std::size_t i = 0; i < c.records; ++i) {
            entries.push_back({static_cast<std::int64_t>(100 * (i + 1)), 0,
                               capture_record(static_cast<std::uint32_t>(i + 1), 0, {{0x1010, f.app_id}}, {})});
        }
        f.write_capture(entries);
        cancellation_predicate_t cancellation;
        cancellation.cancel();
        const auto result = f.run(cancellation);
        EXPECT_EQ(result.finished, c.finished);
        EXPECT_EQ(result.done, c.finished ? 1u : 0u);
        EXPECT_EQ(result.progress.completed, c.finished);
        ASSERT_EQ(result.groups.at(2).size(), 1u) << "the first record is written and indexed";
        EXPECT_EQ(result.groups.at(2)[0].second.sample_key, 1u);
    }
}

TEST(backtrace_postprocess_task, progress_labels_name_the_thread)
{
    EXPECT_EQ(backtrace_progress_label(unique_thread_id_t{0}), "Backtrace report generation for idle");
    EXPECT_EQ(backtrace_progress_label(unique_thread_id_t{~std::uint64_t{0}}),
              "Backtrace report generation for system_wide");
    EXPECT_EQ(backtrace_progress_label(unique_thread_id_t{42}), "Backtrace report generation for 42");
}

} // namespace
} // namespace vantor::analysis::profile
