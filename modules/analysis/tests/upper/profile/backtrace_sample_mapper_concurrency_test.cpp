// Eight post-processing tasks map samples over shared counter keys and
// symbols at once: every key gets one column uid for all of them, column uids
// stay dense per group, and symbol uids are exactly 1..K.

#include <gtest/gtest.h>

#include <barrier>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_virtual_machines_metadata_reader.hpp"
#include "analysis/profile/backtrace_sample_mapper.hpp"
#include "mapper_fixture.hpp"

namespace vantor::analysis::profile {
namespace {

constexpr int thread_count = 8;
constexpr std::uint32_t key_count = 64;
// Since 7 shares no factor with 64, any 64 samples in a row visit every key once. 400 samples
// therefore take each thread through all keys six times and part of a seventh, so every thread
// asks for every column.
constexpr int samples_per_thread = 400;

TEST(backtrace_sample_mapper_concurrency, tasks_share_dense_column_and_symbol_uids)
{
    testing::mapping_model_t model;
    const db::read::counters_metadata_t counters;
    const backtrace_sample_mapper_t::vm_records_t vms{{vm_uid_t{0}, {}}};
    // One mapper serves all threads, while the image map, symbol tracker and task state are each
    // thread's own. What the threads contend for is the mapper's column tables and the symbol uids
    // in model.symbols.
    backtrace_sample_mapper_t mapper(counters, model.kernel_symbols, vms, model.resolver);
    std::vector<std::unique_ptr<images::image_map_t>> image_maps;
    for (int t = 0; t < thread_count; ++t) {
        image_maps.push_back(model.make_image_map());
    }

    // Per thread: the uid each counter key and symbol address was given.
    std::vector<std::map<std::uint32_t, backtrace_column_uid_t>> counter_uids(thread_count);
    // Sized up front and never resized; thread t writes only element t, so collecting the results
    // needs no lock.
    std::vector<std::map<std::uint32_t, backtrace_column_uid_t>> event_uids(thread_count);
    std::vector<std::map<std::uint64_t, global_symbol_uid_t>> symbol_uids(thread_count);
    // Holds every thread until all are set up, so that the first requests for new columns and
    // symbols collide.
    std::barrier start(thread_count);
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t) {
        // t is captured by value because the loop changes it while threads run. A failing ASSERT
        // returns from this lambda alone, after the barrier, so the other threads still finish and
        // can be joined.
        threads.emplace_back([&, t] {
            global_symbol_tracker_t tracker(model.symbols);
            backtrace_sample_mapper_t::task_state_t task(mapper, *image_maps[static_cast<std::size_t>(t)], tracker);
            task.vm_uid = vm_uid_t{0};
            task.unique_thread_id = unique_thread_id_t{static_cast<std::uint64_t>(t)};
            start.arrive_and_wait();
            for (int i = 0; i < samples_per_thread; ++i) {
                // Each thread walks the keys from a different start.
                const std::uint32_t key =
                    (static_cast<std::uint32_t>(i) * 7 + static_cast<std::uint32_t>(t) * 13) % key_count;
                const std::uint32_t second_key = (key + 1) % key_count;
                capture_sample_t sample;
                sample.classification = sample_classification_t::sampling_event;
                sample.group = profiling_report_group_t{5 + 3};
                sample.counters = {{key, 1}, {second_key, 2}};
                // Addresses run from 0x1000 to 0x21FC in steps of 4, and threads meet on the same
                // frames: thread 4 at i = 2 and thread 0 at i = 70 both map 0x1098 in model.app.
                const std::uint64_t address = 0x1000 + static_cast<std::uint64_t>((i * 0x44 + t * 4) % 0x1200);
                const auto* mapping = i % 3 == 0 ? model.other : model.app;
                sample.frames = {{address, mapping}};
                const mapped_sample_t mapped = mapper.map_sample(task, sample);
                ASSERT_EQ(mapped.column_values.size(), 3u);
                // The event's own column comes first and is looked up by the first counter's key;
                // the counters follow in sample order.
                event_uids[t].emplace(key, mapped.column_values[0].uid);
                counter_uids[t].emplace(key, mapped.column_values[1].uid);
                counter_uids[t].emplace(second_key, mapped.column_values[2].uid);
                ASSERT_EQ(mapped.call_path.size(), 1u);
                // The low bit tells the two images apart: 0x1010 becomes 0x2020 in model.app and
                // 0x2021 in model.other.
                symbol_uids[t].emplace(address << 1 | (mapping == model.other ? 1 : 0), mapped.call_path[0].uid);
            }
        });
    }
    // Everything below reads the results and the mapper's tables without a lock, so all threads
    // must have ended.
    for (auto& thread : threads) {
        thread.join();
    }

    const auto& columns = mapper.groups().at(profiling_report_group_t{8})->columns;
    std::set<std::uint64_t> column_uids;
    // Both tables draw from one uid sequence, so a uid may not appear in either of them twice.
    for (const auto* map : {&columns.counter_columns, &columns.sampling_event_columns}) {
        for (const auto& [key, uid] : *map) {
            EXPECT_TRUE(column_uids.insert(static_cast<std::uint64_t>(uid)).second) << "uid given twice";
        }
    }
    EXPECT_EQ(columns.counter_columns.size(), key_count);
    // Distinct uids, as many as next_column_uid and with the largest one below it, can only be 0
    // to next_column_uid - 1. With 64 keys in each table that is 0 to 127.
    EXPECT_EQ(column_uids.size(), columns.next_column_uid);
    EXPECT_EQ(*column_uids.rbegin() + 1, columns.next_column_uid) << "dense from 0";
    for (int t = 0; t < thread_count; ++t) {
        for (const auto& [key, uid] : counter_uids[t]) {
            EXPECT_EQ(columns.counter_columns.at(key), uid);
        }
        for (const auto& [key, uid] : event_uids[t]) {
            EXPECT_EQ(columns.sampling_event_columns.at(key), uid);
        }
    }

    std::map<std::uint64_t, global_symbol_uid_t> symbols;
    std::set<std::uint64_t> distinct;
    for (int t = 0; t < thread_count; ++t) {
        for (const auto& [frame, uid] : symbol_uids[t]) {
            // The first thread to report a frame sets its uid; emplace leaves that entry alone for
            // later threads, whose uid is then compared with it.
            const auto [it, inserted] = symbols.emplace(frame, uid);
            EXPECT_EQ(it->second, uid) << "one frame, one uid";
            distinct.insert(static_cast<std::uint64_t>(uid));
        }
    }
    // f, g and the rest of libapp.so; h and the rest of libother.so.
    EXPECT_EQ(distinct, (std::set<std::uint64_t>{1, 2, 3, 4, 5}));
    // Also catches a uid that was drawn in a race and then dropped, which the set of uids in use
    // would not show if it was the last.
    EXPECT_EQ(model.symbols.next_uid, 6u);
}

} // namespace
} // namespace vantor::analysis::profile
