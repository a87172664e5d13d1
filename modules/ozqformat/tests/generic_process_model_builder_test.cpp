// The process model of the thread lives a task-state tracker saw: the
// kernel's threads in one "kernel" process, the idle task alone in "idle",
// each process linked to the one it was forked from, and the names.

#include "ozqformat/capture/detail/generic_process_model_builder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/db/write/metadata/db_applications_metadata_writer.hpp"
#include "core/long_name_cut.hpp"
#include "ozqformat/pass_two/linux_maps.hpp"
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"
#include "temporary_directory.hpp"

namespace vantor::ozqformat::capture::detail {
namespace {

constexpr vm_uid_t vm0{0};

struct tracker_fixture_t {
    tracker_fixture_t() : tracker(vm0, allocator, pool, referenced, {}) {}

    pass_two::tracked_thread_t& thread(std::int64_t t, std::uint32_t pid, std::uint32_t tid, bool referenced_now = true)
    {
        pass_two::tracked_thread_t& thread = tracker.find_or_create_thread(t, task_id_t{pid, tid});
        if (referenced_now) {
            tracker.mark_referenced(t, thread);
        }
        return thread;
    }

    unique_thread_id_allocator_t allocator;
    pass_two::executable_path_pool_t pool;
    pass_two::referenced_executable_paths_t referenced;
    pass_two::linux_task_state_tracker_t tracker;
};

TEST(generic_process_model_builder, kernel_idle_and_user_processes)
{
    tracker_fixture_t f;
    // Kernel threads: the capture names them with pid 0.
    f.thread(10, 0, 5);
    f.thread(11, 0, 6, false);
    // A program and its worker thread; an executable path names the
    // process, the comm the thread.
    pass_two::tracked_thread_t& main_thread = f.thread(20, 100, 100);
    f.tracker.assign_executable_path(main_thread, f.pool.intern_mapping_name("/usr/bin/app", {}, true));
    f.tracker.rename_thread(main_thread, "worker", false);
    f.thread(21, 100, 101);
    // A child process of the program, which runs another program and exits.
    events::thread_fork_event_t fork{task_id_t{100, 100}, task_id_t{200, 200}};
    f.tracker.on_thread_fork(30, fork.parent, fork.child, true);
    f.tracker.rename_thread(f.thread(31, 200, 200), "child", true);
    f.tracker.on_thread_exit(40, task_id_t{200, 200});

    const analysis::model::generic_process_model_t model = build_generic_process_model(f.tracker, f.allocator);

    std::map<std::string, const analysis::model::process_properties_t*> by_name;
    std::map<std::string, unique_process_id_t> upid_of;
    for (const auto& [upid, process] : model.processes()) {
        by_name[std::string(process.name)] = &process;
        upid_of[std::string(process.name)] = upid;
    }
    ASSERT_THAT(by_name, ::testing::ElementsAre(::testing::Key("app"), ::testing::Key("child"), ::testing::Key("idle"),
                                                ::testing::Key("kernel")));

    const auto& kernel = *by_name.at("kernel");
    EXPECT_EQ(kernel.pid, std::numeric_limits<std::uint32_t>::max());
    EXPECT_FALSE(kernel.parent_upid);
    std::map<std::uint32_t, bool> kernel_threads; // tid to unreferenced
    for (const auto& [utid, thread] : kernel.threads) {
        EXPECT_TRUE(thread.kernel);
        EXPECT_FALSE(thread.idle);
        kernel_threads[thread.tid] = thread.unreferenced;
    }
    // The idle task is not among the kernel's threads.
    EXPECT_THAT(kernel_threads, ::testing::ElementsAre(::testing::Pair(5u, false), ::testing::Pair(6u, true)));

    const auto& idle = *by_name.at("idle");
    EXPECT_EQ(idle.pid, 0u);
    ASSERT_EQ(idle.threads.size(), 1u);
    const auto& idle_thread = idle.threads.begin()->second;
    EXPECT_EQ(idle_thread.tid, 0u);
    EXPECT_EQ(idle_thread.name, "idle");
    EXPECT_TRUE(idle_thread.idle);
    EXPECT_FALSE(idle_thread.kernel);
    EXPECT_FALSE(idle_thread.unreferenced);

    const auto& app = *by_name.at("app");
    EXPECT_EQ(app.pid, 100u);
    std::map<std::uint32_t, std::string> app_threads;
    for (const auto& [utid, thread] : app.threads) {
        app_threads[thread.tid] = thread.name;
        // Still running at the end: an open end.
        EXPECT_EQ(thread.end, std::numeric_limits<std::int64_t>::max());
    }
    // The worker thread has no name of its own and is no process thread.
    EXPECT_THAT(app_threads, ::testing::ElementsAre(::testing::Pair(100u, "worker"), ::testing::Pair(101u, "")));

    // The child is linked to the program and ends at its exit.
    const auto& child = *by_name.at("child");
    EXPECT_EQ(child.pid, 200u);
    EXPECT_EQ(child.parent_upid, upid_of.at("app"));
    ASSERT_EQ(child.threads.size(), 1u);
    EXPECT_EQ(child.threads.begin()->second.end, 40);

    // Process ids come from the thread ids' counter: none collides.
    for (const auto& [upid, process] : model.processes()) {
        EXPECT_EQ(model.find_thread(static_cast<unique_thread_id_t>(upid)).second, nullptr);
    }
}

struct named_processes_t {
    std::map<std::string, const analysis::model::process_properties_t*> by_name;
    std::map<std::string, unique_process_id_t> upid_of;
};

named_processes_t processes_by_name(const analysis::model::generic_process_model_t& model)
{
    named_processes_t named;
    for (const auto& [upid, process] : model.processes()) {
        named.by_name[std::string(process.name)] = &process;
        named.upid_of[std::string(process.name)] = upid;
        // A parent is always a process of the model.
        if (process.parent_upid) {
            EXPECT_TRUE(model.processes().contains(*process.parent_upid)) << process.name;
        }
    }
    return named;
}

// The parent was first seen after its child (a sample of the child before the
// fork record), so the child's group comes first and reserves the parent's
// process id, which the parent takes when its own group is added.
TEST(generic_process_model_builder, a_parent_id_reserved_before_its_group_is_added)
{
    tracker_fixture_t f;
    f.tracker.rename_thread(f.thread(10, 200, 200), "child", false);
    f.tracker.rename_thread(f.thread(11, 100, 100), "parent", false);
    f.tracker.on_thread_fork(12, task_id_t{100, 100}, task_id_t{200, 200}, false);
    ASSERT_LT(f.tracker.find_or_create_thread(13, task_id_t{200, 200}).utid,
              f.tracker.find_or_create_thread(13, task_id_t{100, 100}).utid);

    const analysis::model::generic_process_model_t model = build_generic_process_model(f.tracker, f.allocator);
    const named_processes_t named = processes_by_name(model);
    ASSERT_TRUE(named.by_name.contains("child") && named.by_name.contains("parent"));
    EXPECT_EQ(named.by_name.at("child")->parent_upid, named.upid_of.at("parent"));
    EXPECT_FALSE(named.by_name.at("parent")->parent_upid);
    EXPECT_EQ(named.by_name.at("parent")->pid, 100u);
}

// A kernel thread's child is a kernel thread, whatever pid the fork names:
// it joins the "kernel" process and makes no process of its own.
TEST(generic_process_model_builder, a_process_forked_from_a_kernel_thread)
{
    tracker_fixture_t f;
    f.thread(10, 0, 5);
    f.tracker.on_thread_fork(20, task_id_t{0, 5}, task_id_t{300, 300}, true);
    f.thread(21, 300, 300);

    const analysis::model::generic_process_model_t model = build_generic_process_model(f.tracker, f.allocator);
    const named_processes_t named = processes_by_name(model);
    ASSERT_THAT(named.by_name, ::testing::ElementsAre(::testing::Key("idle"), ::testing::Key("kernel")));
    std::map<std::uint32_t, bool> kernel_threads; // tid to kernel
    for (const auto& [utid, thread] : named.by_name.at("kernel")->threads) {
        kernel_threads[thread.tid] = thread.kernel;
    }
    EXPECT_THAT(kernel_threads, ::testing::ElementsAre(::testing::Pair(5u, true), ::testing::Pair(300u, true)));
}

// A capture may give a comm record or an executable a name of a megabyte;
// every thread and process that takes it, by the record, a fork or its
// executable, keeps and prints at most max_name_length bytes of it, and
// threads named alike share one copy.
TEST(generic_process_model_builder, long_names_of_comm_records_forks_and_executables_are_cut_and_shared)
{
    const std::string long_name(50'000, 'n');
    struct case_t {
        const char* what;
        std::function<void(tracker_fixture_t&, pass_two::linux_maps_parser_t&, std::uint32_t threads)> script;
    };
    const auto properties = [](tracker_fixture_t& f, pass_two::linux_maps_parser_t& maps, std::int64_t t,
                               std::optional<task_id_t> parent, task_id_t task, std::string name,
                               std::string executable) {
        events::thread_properties_event_t event{parent, task, std::move(name), std::move(executable), {}};
        f.tracker.on_thread_properties(t, event, maps);
        f.tracker.mark_referenced(t, f.tracker.find_or_create_thread(t, task));
    };
    const std::vector<case_t> cases = {
        {"a comm record's name, taken by a chain of forked processes",
         [&](tracker_fixture_t& f, pass_two::linux_maps_parser_t& maps, std::uint32_t threads) {
             properties(f, maps, 10, std::nullopt, task_id_t{100, 100}, long_name, "/bin/app");
             for (std::uint32_t i = 0; i < threads; ++i) {
                 const std::uint32_t parent = i == 0 ? 100 : 1000 + i - 1;
                 f.tracker.on_thread_fork(20 + i, task_id_t{parent, parent}, task_id_t{1000 + i, 1000 + i}, true);
                 f.thread(20 + i, 1000 + i, 1000 + i);
             }
         }},
        {"an executable's file name, the name of every process forked from it",
         [&](tracker_fixture_t& f, pass_two::linux_maps_parser_t& maps, std::uint32_t threads) {
             properties(f, maps, 10, std::nullopt, task_id_t{100, 100}, "", "/opt/" + long_name);
             for (std::uint32_t i = 0; i < threads; ++i) {
                 f.tracker.on_thread_fork(20 + i, task_id_t{100, 100}, task_id_t{1000 + i, 1000 + i}, true);
                 f.thread(20 + i, 1000 + i, 1000 + i);
             }
         }},
        {"comm records of many threads, each giving the same name",
         [&](tracker_fixture_t& f, pass_two::linux_maps_parser_t& maps, std::uint32_t threads) {
             for (std::uint32_t i = 0; i < threads; ++i) {
                 properties(f, maps, 10 + i, std::nullopt, task_id_t{100, 1000 + i}, long_name, "/bin/app");
             }
         }},
    };
    for (const case_t& c : cases) {
        for (const std::uint32_t threads : {20u, 200u}) {
            tracker_fixture_t f;
            pass_two::linux_maps_parser_t maps;
            std::vector<warning_t> warnings;
            f.tracker.set_warning_receiver([&](warning_t warning) { warnings.push_back(std::move(warning)); });
            c.script(f, maps, threads);

            std::set<const char*> buffers;
            for (const auto& [utid, thread] : f.tracker.threads()) {
                EXPECT_LE(thread.name.size(), max_name_length) << c.what;
                if (!thread.name.empty()) {
                    buffers.insert(thread.name.view().data());
                }
            }
            EXPECT_LE(buffers.size(), 1u) << c.what;
            EXPECT_EQ(warnings, std::vector<warning_t>{long_name_warning()}) << c.what;

            const analysis::model::generic_process_model_t model = build_generic_process_model(f.tracker, f.allocator);
            std::size_t named = 0;
            for (const auto& [upid, process] : model.processes()) {
                EXPECT_LE(process.name.size(), max_name_length) << c.what;
                for (const auto& [utid, thread] : process.threads) {
                    EXPECT_LE(thread.name.size(), max_name_length) << c.what;
                    named += thread.name == std::string_view(long_name).substr(0, max_name_length) ? 1 : 0;
                }
            }
            EXPECT_GE(named, threads) << c.what;
            ::vantor::testing::temporary_directory_t directory;
            analysis::db::write::applications_metadata_writer_t(model).save(directory.path());
            // A process and a thread name of each task, and a little of
            // everything else.
            EXPECT_LE(std::filesystem::file_size(directory / "applications.xml"),
                      (threads + 3) * (2 * max_name_length + 400))
                << c.what << ", " << threads << " threads";
        }
    }

    // Real names, and the longest name kept whole, stay as they are, with no
    // warning.
    tracker_fixture_t f;
    pass_two::linux_maps_parser_t maps;
    std::vector<warning_t> warnings;
    f.tracker.set_warning_receiver([&](warning_t warning) { warnings.push_back(std::move(warning)); });
    const std::string longest(max_name_length, 'm');
    properties(f, maps, 10, std::nullopt, task_id_t{100, 100}, "kworker/u16:3-e", "/usr/lib/" + longest);
    properties(f, maps, 11, std::nullopt, task_id_t{100, 101}, longest, "");
    const analysis::model::generic_process_model_t model = build_generic_process_model(f.tracker, f.allocator);
    std::map<std::uint32_t, std::string> names;
    for (const auto& [upid, process] : model.processes()) {
        if (process.pid == 100) {
            EXPECT_EQ(process.name, longest);
        }
        for (const auto& [utid, thread] : process.threads) {
            names[thread.tid] = std::string(thread.name);
        }
    }
    EXPECT_EQ(names[100], "kworker/u16:3-e");
    EXPECT_EQ(names[101], longest);
    EXPECT_TRUE(warnings.empty());
}

} // namespace
} // namespace vantor::ozqformat::capture::detail
