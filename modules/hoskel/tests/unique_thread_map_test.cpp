#include "hoskel/capture/v1/unique_thread_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/conversion.hpp"
#include "support/failure_text.hpp"
#include "support/fixtures.hpp"
#include "support/writer.hpp"
#include "testing/allocation_guard.hpp"
#include "testing/hash_flood.hpp"

namespace vantor::hoskel::testing {
namespace {

using capture::v1::unique_thread_map_t;
using codec::v1::header_data_t;
using codec::v1::image_description_t;
using ::vantor::analysis::db::write::executable_path_pool_t;

// Processes by pid, each with its name and its threads "tid name start end
// [hidden]", for comparing whole models.
std::string describe(const ::vantor::analysis::model::generic_process_model_t& model)
{
    std::map<std::uint64_t, std::string> lines;
    for (const auto& [upid, process] : model.processes()) {
        std::ostringstream line;
        line << "upid " << static_cast<std::uint64_t>(upid) << " pid " << process.pid << " '" << process.name << "':";
        std::map<std::uint64_t, std::string> threads;
        for (const auto& [utid, thread] : process.threads) {
            std::ostringstream text;
            text << " utid " << static_cast<std::uint64_t>(utid) << " tid " << thread.tid << " '" << thread.name << "' "
                 << thread.start << ".." << thread.end << (thread.unreferenced ? " hidden" : "")
                 << (thread.idle ? " idle" : "");
            threads.emplace(static_cast<std::uint64_t>(utid), text.str());
        }
        for (const auto& [utid, text] : threads) {
            line << text;
        }
        lines.emplace(static_cast<std::uint64_t>(upid), line.str());
    }
    std::string text;
    for (const auto& [upid, line] : lines) {
        text += line + "\n";
    }
    return text;
}

header_data_t header_with(std::vector<codec::v1::task_description_t> tasks, std::vector<image_description_t> images)
{
    header_data_t header;
    header.task_capacity = static_cast<std::uint32_t>(tasks.size());
    header.image_capacity = static_cast<std::uint32_t>(images.size());
    header.tasks = std::move(tasks);
    header.images = std::move(images);
    header.timestamp_multiplier = 1;
    header.timestamp_divisor = 1;
    return header;
}

TEST(hoskel_unique_thread_map, a_capture_without_tasks_or_images_is_one_process)
{
    const header_data_t header = header_with({}, {});
    executable_path_pool_t pool;
    warning_tracker_t warnings;
    unique_thread_map_t map(header, pool, {}, warnings);
    EXPECT_TRUE(map.single_process());
    EXPECT_EQ(map.note_activity(10, 0), unique_thread_id_t{1});
    EXPECT_EQ(map.note_activity(40, 0), unique_thread_id_t{1});
    EXPECT_EQ(describe(map.export_process_model(vm_uid_t{0})),
              "upid 2 pid 4294967295 'idle': utid 0 tid 4294967295 'idle' -1..40 idle\n"
              "upid 3 pid 0 'Bare-Metal Process': utid 1 tid 0 'Bare-Metal Process' -1..40\n");

    // Each task first met in a record is a thread of that process and moves
    // both process ids up by one.
    EXPECT_EQ(map.note_activity(50, 7), unique_thread_id_t{2});
    EXPECT_EQ(describe(map.export_process_model(vm_uid_t{0})),
              "upid 3 pid 4294967295 'idle': utid 0 tid 4294967295 'idle' -1..50 idle\n"
              "upid 4 pid 0 'Bare-Metal Process': utid 1 tid 0 'Bare-Metal Process' -1..40"
              " utid 2 tid 7 'Unknown task' 50..50\n");
}

// Task ids that share bucket 0 of a standard table, listed by the task
// table, named only by images, and met first in records, spread.
TEST(hoskel_unique_thread_map, tasks_chosen_for_one_bucket_spread)
{
    constexpr std::size_t count = 3000;
    const std::vector<std::uint64_t> ids = ::vantor::testing::one_bucket_keys(3 * count, 1);
    ASSERT_EQ(::vantor::testing::identity_largest_bucket(ids), 3 * count);
    std::vector<codec::v1::task_description_t> tasks;
    std::vector<image_description_t> images;
    for (std::size_t i = 0; i < count; ++i) {
        tasks.push_back({.timestamp = 1, .task_id = static_cast<std::uint32_t>(ids[i]), .name = "t"});
        images.push_back({.timestamp = 2, .task_id = static_cast<std::uint32_t>(ids[count + i]), .path = "/lib/a.so"});
    }
    const header_data_t header = header_with(std::move(tasks), std::move(images));
    executable_path_pool_t pool;
    warning_tracker_t warnings;
    unique_thread_map_t map(header, pool, {}, warnings);
    for (std::size_t i = 2 * count; i < 3 * count; ++i) {
        map.note_activity(5, static_cast<std::uint32_t>(ids[i]));
    }
    EXPECT_EQ(map.utids_by_task().size(), 3 * count + 1);
    EXPECT_LE(::vantor::testing::largest_bucket(map.utids_by_task()), ::vantor::testing::seeded_bucket_limit);
}

TEST(hoskel_unique_thread_map, the_task_table_names_threads_and_its_task_0_names_the_process)
{
    header_data_t header = header_with({{.timestamp = 900, .task_id = 0, .name = ""},
                                        {.timestamp = 1500, .task_id = 4, .name = "net"},
                                        {.timestamp = 10, .task_id = 6, .name = "ui"}},
                                       {});
    header.base_timestamp = 1000;
    executable_path_pool_t pool;
    warning_tracker_t warnings;
    unique_thread_map_t map(header, pool, {}, warnings);
    map.note_activity(600, 4);
    // Task 6 starts before the base (time 0) and never runs: hidden.
    EXPECT_EQ(describe(map.export_process_model(vm_uid_t{0})),
              "upid 4 pid 4294967295 'idle': utid 0 tid 4294967295 'idle' -1..600 idle\n"
              "upid 5 pid 0 '': utid 1 tid 0 '' -1..-1 utid 2 tid 4 'net' 500..600 utid 3 tid 6 'ui' 0..0 hidden\n");
}

TEST(hoskel_unique_thread_map, images_make_each_task_a_process_with_its_mappings)
{
    const header_data_t header =
        header_with({{.timestamp = 5, .task_id = 5, .name = "five"}, {.timestamp = 9, .task_id = 9, .name = "nine"}},
                    {{.timestamp = 30,
                      .task_id = 9,
                      .map_address = 0x1000,
                      .map_length = 0x100,
                      .image_address = 0x40,
                      .path = "/img/nine.elf"},
                     {.timestamp = 70, .task_id = 12, .map_address = 0x8000, .map_length = 0x10, .path = "/img/a"},
                     {.timestamp = 60, .task_id = 12, .map_address = 0x9000, .map_length = 0x10, .path = "/img/b"}});
    executable_path_pool_t pool;
    warning_tracker_t warnings;
    unique_thread_map_t map(header, pool, {}, warnings);
    EXPECT_FALSE(map.single_process());
    const auto* twelve = map.find_thread(4);
    ASSERT_NE(twelve, nullptr);
    EXPECT_EQ(twelve->name, "");
    EXPECT_EQ(twelve->start_time, 60);
    EXPECT_TRUE(twelve->is_process());
    EXPECT_EQ(twelve->executable_paths.mappings().size(), 2u);

    // Addresses of task 9: inside its image, and below, between and above.
    const auto inside = map.resolve_address(3, 0x1010);
    EXPECT_EQ(inside.address, 0x50u);
    ASSERT_NE(inside.path, nullptr);
    EXPECT_EQ(inside.path->path, "/img/nine.elf");
    for (const std::uint64_t outside : {0x0fffu, 0x1100u, 0x8005u}) {
        const auto resolved = map.resolve_address(3, outside);
        EXPECT_EQ(resolved.address, outside);
        EXPECT_EQ(resolved.path, nullptr);
    }
    // Task 5's process has no mappings; an unknown thread resolves nothing.
    EXPECT_EQ(map.resolve_address(2, 0x1010).path, nullptr);
    EXPECT_EQ(map.resolve_address(99, 0x1010).path, nullptr);

    // A task first met in a record is a process of its own.
    const unique_thread_id_t later = map.note_activity(3, 77);
    EXPECT_TRUE(map.find_thread(static_cast<std::uint64_t>(later))->is_process());
}

TEST(hoskel_unique_thread_map, images_of_the_default_task_alone_keep_one_process)
{
    const header_data_t header =
        header_with({}, {{.map_address = 0x100, .map_length = 0x100, .path = "/a.elf"},
                         {.map_address = 0x300, .map_length = 0x100, .image_address = 0x10, .path = "/b.elf"}});
    executable_path_pool_t pool;
    warning_tracker_t warnings;
    unique_thread_map_t map(header, pool, {}, warnings);
    EXPECT_TRUE(map.single_process());
    EXPECT_EQ(map.find_thread(1)->executable_paths.mappings().size(), 2u);
    EXPECT_EQ(map.resolve_address(1, 0x310).address, 0x20u);
    // A task met later is a thread of the one process, resolving through it.
    const auto utid = static_cast<std::uint64_t>(map.note_activity(0, 3));
    EXPECT_EQ(map.resolve_address(utid, 0x310).path->path, "/b.elf");
}

TEST(hoskel_unique_thread_map, a_task_table_without_tasks_other_than_0_stays_multi_process)
{
    header_data_t header = header_with({{.task_id = 0, .name = "main"}}, {{.map_length = 4, .path = "/a"}});
    executable_path_pool_t pool;
    warning_tracker_t warnings;
    unique_thread_map_t map(header, pool, {}, warnings);
    EXPECT_FALSE(map.single_process());
    EXPECT_TRUE(map.find_thread(static_cast<std::uint64_t>(map.note_activity(0, 8)))->is_process());
}

TEST(hoskel_unique_thread_map, fallback_images_serve_only_a_header_without_images)
{
    const header_data_t header = header_with({}, {});
    const std::vector<image_description_t> fallback{{.map_address = 0x400, .map_length = 0x40, .path = "app.elf"}};
    executable_path_pool_t pool;
    warning_tracker_t warnings;
    unique_thread_map_t map(header, pool, fallback, warnings);
    EXPECT_EQ(map.resolve_address(1, 0x410).address, 0x10u);
    ASSERT_EQ(pool.entries().size(), 1u);
    EXPECT_EQ(pool.entries().front().path, "app.elf");
}

TEST(hoskel_unique_thread_map, end_times_only_grow_and_start_stays_at_first_sight)
{
    const header_data_t header = header_with({}, {});
    executable_path_pool_t pool;
    warning_tracker_t warnings;
    unique_thread_map_t map(header, pool, {}, warnings);
    const auto utid = static_cast<std::uint64_t>(map.note_activity(100, 7));
    map.note_activity(50, 7);
    EXPECT_EQ(map.find_thread(utid)->start_time, 100);
    EXPECT_EQ(map.find_thread(utid)->end_time, 100);
}

TEST(hoskel_unique_thread_map, the_idle_task_id_is_the_largest_free_one)
{
    const header_data_t header = header_with({}, {});
    executable_path_pool_t pool;
    warning_tracker_t warnings;
    unique_thread_map_t map(header, pool, {}, warnings);
    map.note_activity(1, 0xFFFFFFFF);
    map.note_activity(1, 0xFFFFFFFE);
    const auto model = map.export_process_model(vm_uid_t{0});
    EXPECT_EQ(model.pid_of_thread(unique_thread_id_t::idle), 0xFFFFFFFDu);
}

TEST(hoskel_unique_thread_map, malformed_tables_fail_with_their_texts)
{
    executable_path_pool_t pool;
    warning_tracker_t warnings;
    const header_data_t repeated = header_with({{.task_id = 3}, {.task_id = 3}}, {});
    EXPECT_EQ(failure_of([&] { unique_thread_map_t(repeated, pool, {}, warnings); }), "assertion: inserted");
}

using ::vantor::testing::allocation_guard_t;
constexpr std::size_t max_text_length = unique_thread_map_t::max_text_length;

std::vector<warning_t> warnings_of(const warning_tracker_t& warnings)
{
    return warnings.with_warnings([](const auto& set) { return std::vector<warning_t>(set.begin(), set.end()); });
}

// Every image slot named one path, and each was copied for the pool: 17,000
// slots over a 700 KB path took 43 s.
TEST(hoskel_unique_thread_map, image_slots_naming_one_long_path_intern_it_once_cut_to_4096_bytes)
{
    if (!allocation_guard_t::available()) {
        GTEST_SKIP() << "counting allocations needs the sanitizer runtime";
    }
    constexpr std::size_t slots = 200;
    const std::string long_path = "/" + std::string(100'000, 'p');
    const bytes_t file = render_capture(images_sharing_one_path(slots, long_path));
    const header_data_t header = decode_header(file);

    executable_path_pool_t pool;
    warning_tracker_t warnings;
    std::optional<unique_thread_map_t> map;
    std::size_t allocated = 0;
    {
        const allocation_guard_t guard;
        map.emplace(header, pool, std::span<const image_description_t>(), warnings);
        allocated = guard.allocated_bytes();
    }
    // The cut path once, a mapping and a little bookkeeping per slot; a copy
    // per slot was 100 KB each.
    EXPECT_LT(allocated, 4 * max_text_length + slots * 256);

    ASSERT_EQ(pool.entries().size(), 2u);
    // Sizes and prefixes: a failure printing 100 KB paths would bury itself.
    EXPECT_EQ(pool.entries()[0].path.size(), max_text_length);
    EXPECT_TRUE(long_path.starts_with(pool.entries()[0].path));
    EXPECT_EQ(pool.entries()[1].path, "/img/app.elf");
    EXPECT_EQ(map->find_thread(1)->executable_paths.mappings().size(), slots + 1);
    EXPECT_EQ(map->resolve_address(1, 0x30010).path, &pool.entries()[0]);
    const std::vector<warning_t> kept = warnings_of(warnings);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].title, "Task name or image path too long");
}

// Every task slot named one string, and the export copied it twice per task
// (its process and its thread): 28,000 slots over a 700 KB name ran out of
// memory at 3.5 GB, and cut to 4096 bytes 74,700 slots still took 1 GB. The
// model keeps the cut name once, whether the tasks are threads of one process
// or processes of their own.
TEST(hoskel_unique_thread_map, task_names_longer_than_4096_bytes_are_cut_and_kept_once_in_the_model)
{
    if (!allocation_guard_t::available()) {
        GTEST_SKIP() << "counting allocations needs the sanitizer runtime";
    }
    constexpr std::uint32_t slots = 100;
    const std::string long_name(100'000, 'n');
    const std::string cut_name = long_name.substr(0, max_text_length);
    // What exporting a capture of the shape costs, and its names by tid.
    struct export_t {
        std::size_t allocated = 0;
        std::map<std::uint32_t, std::string> names;
        std::size_t processes_named_as_their_thread = 0;
    };
    const auto export_of = [](const std::string& name, bool own_processes) {
        const bytes_t file = render_capture(tasks_sharing_one_name(slots, name, "worker-thread-0", own_processes));
        const header_data_t header = decode_header(file);
        executable_path_pool_t pool;
        warning_tracker_t warnings;
        unique_thread_map_t map(header, pool, {}, warnings);
        EXPECT_EQ(map.single_process(), !own_processes);
        export_t result;
        std::optional<::vantor::analysis::model::generic_process_model_t> model;
        {
            const allocation_guard_t guard;
            model = map.export_process_model(vm_uid_t{0});
            result.allocated = guard.allocated_bytes();
        }
        for (const auto& [upid, process] : model->processes()) {
            for (const auto& [utid, thread] : process.threads) {
                result.names.emplace(thread.tid, thread.name);
                result.processes_named_as_their_thread += process.name == thread.name ? 1 : 0;
            }
        }
        EXPECT_EQ(warnings_of(warnings).size(), name.size() > max_text_length ? 1u : 0u);
        return result;
    };
    for (const bool own_processes : {false, true}) {
        SCOPED_TRACE(own_processes ? "processes of their own" : "threads of one process");
        const export_t long_names = export_of(long_name, own_processes);
        // The same shape with a name too short to need memory of its own.
        const export_t short_names = export_of("n", own_processes);
        // The cut name once; a copy per process and thread was 8 KB a task.
        EXPECT_LT(long_names.allocated, short_names.allocated + 2 * max_text_length);

        // Counts, not names: a failure printing 100 KB names would bury itself.
        ASSERT_EQ(long_names.names.size(), slots + 3u);
        EXPECT_EQ(std::count_if(long_names.names.begin(), long_names.names.end(),
                                [&](const auto& entry) { return entry.second == cut_name; }),
                  slots + 1);
        EXPECT_EQ(long_names.names.at(slots + 1), "worker-thread-0");
        // Each task is a process named as its thread, or a thread of the
        // process task 0 names; the idle process is named as its thread.
        EXPECT_EQ(long_names.processes_named_as_their_thread, own_processes ? slots + 3u : slots + 2u);
    }
}

TEST(hoskel_unique_thread_map, names_and_paths_of_4096_bytes_stay_whole_without_a_warning)
{
    const std::string longest_name(max_text_length, 'n');
    const std::string longest_path = "/" + std::string(max_text_length - 1, 'p');
    const bytes_t tasks_file = render_capture(tasks_sharing_one_name(3, longest_name, "worker-thread-0", true));
    const bytes_t images_file = render_capture(images_sharing_one_path(3, longest_path));
    const header_data_t tasks_header = decode_header(tasks_file);
    const header_data_t images_header = decode_header(images_file);

    executable_path_pool_t pool;
    warning_tracker_t warnings;
    const unique_thread_map_t tasks_map(tasks_header, pool, {}, warnings);
    const unique_thread_map_t images_map(images_header, pool, {}, warnings);
    EXPECT_TRUE(warnings_of(warnings).empty());
    EXPECT_TRUE(tasks_map.find_thread(1)->name == longest_name);
    EXPECT_TRUE(tasks_map.find_thread(4)->name == longest_name);
    ASSERT_EQ(pool.entries().size(), 3u);
    EXPECT_TRUE(pool.entries()[1].path == longest_path);
}

} // namespace
} // namespace vantor::hoskel::testing
