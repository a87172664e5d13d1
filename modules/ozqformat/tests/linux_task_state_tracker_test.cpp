/*
 * Feeds the task state tracker hand-made thread events and checks the lives it builds: the process
 * each one hangs under, its name, executable, exit time and mappings. A fixture owns the tracker
 * with the objects it is built on, and its helpers turn plain arguments into events, so a test
 * reads as a script of times and tasks. The table of scripts is compared through a text dump,
 * while the other tests look at the tracker itself, its warnings or its assertion messages. Times
 * must not run backwards for a task, because the tracker asserts on that.
 */
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/long_name_cut.hpp"
#include "core/warning.hpp"
#include "ozqformat/pass_two/linux_maps.hpp"
#include "recording_log_sink.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

// One second in the unit of the event times, nanoseconds. For an exit at 1 s the scripts use 1.5 s
// as a time inside the grace and 3 s as one past it.
constexpr std::int64_t second = 1'000'000'000;

task_id_t task(std::uint32_t pid, std::uint32_t tid)
{
    return {pid, tid};
}

// A missing pid is not the same as pid 0: the tracker can fill in a missing one from a later
// event, while pid 0 puts the task under idle.
task_id_t tid_only(std::uint32_t tid)
{
    return {std::nullopt, tid};
}

struct tracker_fixture_t {
    explicit tracker_fixture_t(const ds::lnx::kallsyms_module_mappings_t& kernel = {})
        : tracker(vm_uid_t{0}, allocator, pool, referenced, kernel)
    {}

    // Members are initialised in the order of their declaration, so the allocator, the pool and
    // the referenced set exist before the tracker is constructed from them, and they are destroyed
    // after it. Moving the tracker above them would hand its constructor objects whose lifetime
    // has not begun.
    capture::detail::unique_thread_id_allocator_t allocator;
    executable_path_pool_t pool;
    referenced_executable_paths_t referenced;
    linux_task_state_tracker_t tracker;
    linux_maps_parser_t maps_parser;

    void properties(std::int64_t t, std::optional<task_id_t> parent, task_id_t task, std::string name,
                    std::string executable)
    {
        events::thread_properties_event_t event{parent, task, std::move(name), std::move(executable), {}};
        tracker.on_thread_properties(t, event, maps_parser);
    }
    // The task may be new to the tracker: the mapping then creates its life, which the exec cases
    // below rely on for tid 700.
    void mmap(std::int64_t t, task_id_t task, std::uint64_t start, std::string file)
    {
        events::thread_mmap_event_t event{task, 0, start, 0x1000, std::move(file), {}};
        tracker.on_thread_mmap(t, event);
    }
    // With exec false the thread only gets another name. With exec true it also starts a new
    // program, which drops the executable and the mappings it had.
    void rename(std::int64_t t, task_id_t task, std::string name, bool exec)
    {
        events::thread_rename_event_t event{task, std::move(name), exec};
        tracker.on_thread_rename(t, event);
    }

    // Every life but idle: "utid:tid p=<process utid> name=<name> exe=<path>"
    // with " exited" and " forked" where set.
    std::vector<std::string> dump() const
    {
        std::vector<std::string> lines;
        // The expected lists are compared in order, so the dump relies on the tracker iterating
        // its lives by ascending utid.
        for (const auto& [utid, thread] : tracker.threads()) {
            // Idle would add the same line to each case. Lives that hang under it still show it,
            // as p=0.
            if (utid == unique_thread_id_t::idle) {
                continue;
            }
            std::ostringstream line;
            line << utid << ":" << thread.tid << " p=";
            if (thread.process_thread == nullptr) {
                line << "-";
            } else {
                line << thread.process_thread->utid;
            }
            line << " name=" << thread.name << " exe=";
            if (thread.executable_path == nullptr) {
                line << "-";
            } else {
                line << thread.executable_path->path;
            }
            // Printing the time as well lets a case check which timestamp ended the life:
            // 1000000000 for an exit event at one second, but 10 for a pid change noticed at 20.
            if (thread.exited) {
                line << " exited@" << thread.exit_time;
            }
            lines.push_back(line.str());
        }
        return lines;
    }
};

struct edge_case_t {
    std::string name;
    std::function<void(tracker_fixture_t&)> script;
    std::vector<std::string> expected;
};

TEST(linux_task_state_tracker, edge_cases)
{
    // The file name has 26 characters while a Linux thread name holds at most 15, so a name
    // reported by the kernel can only be a piece of it. The cases below use its first 15, its last
    // 15 and its last 13 characters.
    const auto exe26 = std::string("/system/bin/abcdefghijklmnopqrstuvwxyz");
    const std::vector<edge_case_t> cases = {
        {"a tid without pid, later linked to its process",
         [](tracker_fixture_t& f) {
             // Without a pid there is no process to link, so only utid 1 is created. The second
             // lookup fills in the link on that same life and creates the process thread 400 as
             // utid 2, which is why the thread has the lower utid.
             f.tracker.find_or_create_thread(10, tid_only(500));
             f.tracker.find_or_create_thread(20, task(400, 500));
         },
         {"1:500 p=2 name= exe=-", "2:400 p=2 name= exe=-"}},
        {"late events within the grace reach the exited life; 2 s later a new one starts",
         [](tracker_fixture_t& f) {
             f.tracker.find_or_create_thread(10, task(400, 500));
             f.tracker.on_thread_exit(second, task(400, 500));
             // At 1.5 s the lookup finds the exited life and leaves its exit time alone. At 3 s
             // the tid counts as reused and gets utid 3, while process 400, which never exited, is
             // still utid 2.
             f.tracker.find_or_create_thread(second + second / 2, task(400, 500));
             f.tracker.find_or_create_thread(3 * second, task(400, 500));
         },
         {"1:500 p=2 name= exe=- exited@1000000000", "2:400 p=2 name= exe=-", "3:500 p=2 name= exe=-"}},
        {"a fork within the grace joins the exited life, 2 s after the exit it starts a new one",
         [](tracker_fixture_t& f) {
             f.tracker.find_or_create_thread(10, task(400, 500));
             f.tracker.on_thread_exit(second, task(400, 500));
             // The fork one nanosecond after the exit must neither create a life nor revive the
             // old one: utid 1 keeps its exit time. Only the fork at 3 s yields utid 3.
             f.tracker.on_thread_fork(second + 1, task(400, 400), task(400, 500), true);
             f.tracker.on_thread_fork(3 * second, task(400, 400), task(400, 500), true);
         },
         {"1:500 p=2 name= exe=- exited@1000000000", "2:400 p=2 name= exe=-", "3:500 p=2 name= exe=-"}},
        {"a pid change ends the life at its last time and starts a new one",
         [](tracker_fixture_t& f) {
             f.tracker.find_or_create_thread(10, task(400, 500));
             // The tid moves from pid 400 to 401, which one life cannot do. Utid 1 is closed at
             // 10, when it was last seen, not at 20; utid 3 takes over the tid, and its process
             // 401 follows as utid 4.
             f.tracker.find_or_create_thread(20, task(401, 500));
         },
         {"1:500 p=2 name= exe=- exited@10", "2:400 p=2 name= exe=-", "3:500 p=4 name= exe=-",
          "4:401 p=4 name= exe=-"}},
        {"a kernel thread's fork goes under idle whatever pid it names",
         [](tracker_fixture_t& f) {
             f.tracker.find_or_create_thread(10, task(0, 2));
             // The parent has pid 0, so the child is a kernel thread too and its pid 77 is
             // disregarded: the dump has no life for a process 77.
             f.tracker.on_thread_fork(20, task(0, 2), task(77, 78), true);
         },
         {"1:2 p=0 name= exe=-", "2:78 p=0 name= exe=-"}},
        {"a forked child takes its parent's name, or its executable's file name",
         [](tracker_fixture_t& f) {
             f.properties(10, std::nullopt, task(100, 100), "", "/usr/bin/server");
             f.tracker.on_thread_fork(20, task(100, 100), task(101, 101), true);
             // Renaming 101 before it forks shows that the name comes from the direct parent at
             // the time of the fork. 101 leads its own process and took over the executable of
             // 100; 102 is a thread inside process 101, so it has a name but no executable of its
             // own.
             f.rename(30, task(101, 101), "worker", false);
             f.tracker.on_thread_fork(40, task(101, 101), task(101, 102), true);
         },
         {"1:100 p=1 name= exe=/usr/bin/server", "2:101 p=2 name=worker exe=/usr/bin/server",
          "3:102 p=2 name=worker exe=-"}},
        {"15 characters that begin the file name stay",
         [&](tracker_fixture_t& f) { f.properties(10, std::nullopt, task(300, 300), "abcdefghijklmno", exe26); },
         {"1:300 p=1 name=abcdefghijklmno exe=" + exe26}},
        {"15 characters that end the file name expand to it",
         [&](tracker_fixture_t& f) { f.properties(10, std::nullopt, task(300, 300), "lmnopqrstuvwxyz", exe26); },
         {"1:300 p=1 name=abcdefghijklmnopqrstuvwxyz exe=" + exe26}},
        {"a 13-character tail stays beside a path with a directory",
         [&](tracker_fixture_t& f) { f.properties(10, std::nullopt, task(300, 300), "nopqrstuvwxyz", exe26); },
         {"1:300 p=1 name=nopqrstuvwxyz exe=" + exe26}},
        {"a 13-character tail expands beside a bare name",
         [](tracker_fixture_t& f) {
             // The name is the same 13-character tail as in the case before; only the directory is
             // gone from the path, and that alone makes the tracker expand it.
             f.properties(10, std::nullopt, task(300, 300), "nopqrstuvwxyz", "abcdefghijklmnopqrstuvwxyz");
         },
         {"1:300 p=1 name=abcdefghijklmnopqrstuvwxyz exe=abcdefghijklmnopqrstuvwxyz"}},
        {"<pre-initialized> renamed to a package takes the package as its executable",
         [](tracker_fixture_t& f) {
             f.properties(10, std::nullopt, task(600, 600), "zygote64", "/system/bin/app_process64");
             // The intermediate name is what matters: the next rename is taken as a package name
             // because the thread was called <pre-initialized> just before. Name and executable
             // then both become the package, replacing the path of the app process.
             f.rename(20, task(600, 600), "<pre-initialized>", false);
             f.rename(30, task(600, 600), "com.example.app", false);
         },
         {"1:600 p=1 name=com.example.app exe=com.example.app"}},
        {"only the first mapping after an exec rename may become the executable",
         [](tracker_fixture_t& f) {
             f.mmap(10, task(700, 700), 0x1000, "/bin/sh");
             f.rename(20, task(700, 700), "ls", true);
             // The library is the first mapping after the exec and is not named like the process,
             // so the one chance is used up. The matching /usr/bin/ls that comes next is ignored
             // and the executable stays unset.
             f.mmap(30, task(700, 700), 0x2000, "/usr/lib/libc.so.6");
             f.mmap(40, task(700, 700), 0x3000, "/usr/bin/ls");
         },
         {"1:700 p=1 name=ls exe=-"}},
        {"an exec rename clears the executable; a first mapping named like the process is the new one",
         [](tracker_fixture_t& f) {
             f.mmap(10, task(700, 700), 0x1000, "/bin/sh");
             f.rename(20, task(700, 700), "ls", true);
             // The same events as in the case before with the two mappings swapped: now the first
             // one has the file name ls, equal to the new thread name, and is taken. The library
             // after it changes nothing.
             f.mmap(30, task(700, 700), 0x3000, "/usr/bin/ls");
             f.mmap(40, task(700, 700), 0x2000, "/usr/lib/libc.so.6");
         },
         {"1:700 p=1 name=ls exe=/usr/bin/ls"}},
        {"an exec turns a kernel thread into its own process",
         [](tracker_fixture_t& f) {
             f.tracker.find_or_create_thread(10, task(0, 1));
             // A change from pid 0 to pid 1 would otherwise look like a pid change. With an exec
             // the life goes on: utid 1 is kept, has no exit time and becomes its own process.
             f.rename(20, task(1, 1), "init", true);
         },
         {"1:1 p=1 name=init exe=-"}},
        {"a comm record of a kernel process hangs it under idle",
         [](tracker_fixture_t& f) { f.properties(10, std::nullopt, task(9, 9), "kworker/0:1", ""); },
         {"1:9 p=0 name=kworker/0:1 exe=-"}},
    };
    for (const auto& c : cases) {
        // A fresh fixture per case makes the utids start at 1 again, so no expected list depends
        // on the cases before it.
        tracker_fixture_t f;
        c.script(f);
        EXPECT_EQ(f.dump(), c.expected) << c.name;
    }
}

TEST(linux_task_state_tracker, a_pid_change_logs_a_warning)
{
    // The sink has to exist before the events are fed, since it can only record what is logged
    // during its lifetime.
    const ::vantor::testing::recording_log_sink_t sink;
    tracker_fixture_t f;
    f.tracker.find_or_create_thread(10, task(400, 500));
    f.tracker.find_or_create_thread(20, task(401, 500));
    const auto records = sink.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, logging::log_level_t::warning);
    // The thread is described as it was before the change: utid 1, still under process 400. The
    // new life, utid 3 in the table above, does not appear in the text.
    EXPECT_EQ(records[0].text, "Thread { utid=1, vmuid=0, tid=500, name=, exe=<nullptr>, process={ utid=2, vmuid=0, "
                               "tid=400, name=, exe=<nullptr>, process=this } } has changed pid from 400 to 401");
}

TEST(linux_task_state_tracker, broken_invariants)
{
    // Runs a script on its own tracker and hands back the assertion's message, so that a broken
    // rule is compared by its text. Only assertion_failure_t is caught; another exception type
    // would leave the lambda and fail the test.
    const auto failure_of = [](const std::function<void(tracker_fixture_t&)>& script) -> std::string {
        tracker_fixture_t f;
        try {
            script(f);
        } catch (const assertion_failure_t& failure) {
            return failure.what();
        }
        return "";
    };
    EXPECT_EQ(failure_of([](tracker_fixture_t& f) { f.mmap(10, tid_only(800), 0x1000, "/bin/x"); }),
              "mmap without pid");
    // Anonymous memory is skipped before the check.
    EXPECT_EQ(failure_of([](tracker_fixture_t& f) { f.mmap(10, tid_only(800), 0x1000, "//anon"); }), "");
    // The same task is seen at 20 and then at 10. The condition is >=, so two events with equal
    // times would pass.
    EXPECT_EQ(failure_of([](tracker_fixture_t& f) {
                  f.tracker.find_or_create_thread(20, task(400, 500));
                  f.tracker.find_or_create_thread(10, task(400, 500));
              }),
              "timestamp >= last_seen_timestamp");
    EXPECT_EQ(failure_of([](tracker_fixture_t& f) { f.tracker.on_thread_fork(10, std::nullopt, tid_only(5), true); }),
              "!!task_id.pid");
    // Pid 0 puts thread 2 under idle, whose executable is the kernel. A kernel thread must not
    // receive another path, and the message names both the thread and the rejected executable.
    EXPECT_EQ(failure_of([](tracker_fixture_t& f) {
                  f.tracker.find_or_create_thread(10, task(0, 2));
                  f.tracker.assign_executable_path(*f.tracker.find_live_thread(10, 2),
                                                   f.pool.intern_mapping_name("/bin/x", {}, false));
              }),
              "Kernel thread { utid=1, vmuid=0, tid=2, name=, exe=<kernel>, process={ utid=idle, vmuid=0, tid=0, "
              "name=<kernel>, exe=<kernel>, process=this } } received executable path EXE { id=3, path=/bin/x, "
              "name=x }");
}

TEST(linux_task_state_tracker, referenced_marks_follow_process_and_fork_links)
{
    tracker_fixture_t f;
    f.tracker.find_or_create_thread(10, task(100, 100));
    // The reference is used again after the next call has added another life, so the tracker has
    // to keep its lives at fixed addresses while it grows.
    tracked_thread_t& child = f.tracker.on_thread_fork(20, task(100, 100), task(200, 200), true);
    tracked_thread_t& worker = f.tracker.find_or_create_thread(30, task(200, 201));
    EXPECT_EQ(child.forked_from, f.tracker.find_live_thread(30, 100));
    // Marking one thread must reach all it depends on for display: from thread 201 to its process
    // 200, and from there over the fork link to process 100.
    f.tracker.mark_referenced(40, worker);
    EXPECT_TRUE(worker.referenced);
    EXPECT_TRUE(child.referenced);
    EXPECT_TRUE(f.tracker.find_live_thread(40, 100)->referenced);
    EXPECT_EQ(f.tracker.find_live_thread(40, 100)->last_seen_timestamp, 40);
    EXPECT_EQ(f.tracker.get_process_utid(worker.utid), child.utid);
    // The system-wide id stands for no thread that could have a process, so it comes back
    // unchanged instead of failing the lookup.
    EXPECT_EQ(f.tracker.get_process_utid(unique_thread_id_t::system_wide), unique_thread_id_t::system_wide);
}

// The parent's mappings at 0x1000000 + i * 0x10000, each of its own image.
void map_parent(tracker_fixture_t& f, std::int64_t& t, task_id_t parent, std::uint64_t mappings)
{
    // The time is taken by reference and moves on by one per mapping, so the caller can go on with
    // it and stay in order. With i = 2 the start is 0x1020000.
    for (std::uint64_t i = 0; i < mappings; ++i) {
        f.mmap(t++, parent, 0x1000000 + i * 0x10000, "/lib/lib" + std::to_string(i) + ".so");
    }
}

// A fork copied its parent's mapping records into the child: 14,000 forks of
// a process of 10,000 executable mappings ran out of memory at 3 GB from
// 1.1 MB. Children share the parent's records; an exec starts a child's own
// without copying them; a mapping added to a shared set copies it for the
// one that changed, and the others keep the records of the fork.
TEST(linux_task_state_tracker, forks_share_their_parents_mappings)
{
    constexpr std::uint64_t parent_mappings = 100;
    constexpr std::uint32_t forks = 20;
    tracker_fixture_t f;
    std::int64_t t = 10;
    map_parent(f, t, task(100, 100), parent_mappings);
    const tracked_thread_t& parent = *f.tracker.find_live_thread(t, 100);
    std::vector<const tracked_thread_t*> children;
    for (std::uint32_t i = 0; i < forks; ++i) {
        children.push_back(&f.tracker.on_thread_fork(t++, task(100, 100), task(200 + i, 200 + i), true));
    }
    for (const tracked_thread_t* child : children) {
        // Comparing addresses, not contents, proves that a child uses the parent's very container;
        // an equal copy would fail here.
        EXPECT_EQ(&child->mappings.mappings(), &parent.mappings.mappings());
    }
    EXPECT_EQ(f.tracker.copied_mapping_records(), 0u);

    f.rename(t++, task(200, 200), "ls", true);
    f.mmap(t++, task(200, 200), 0x400000, "/usr/bin/ls");
    EXPECT_EQ(children[0]->mappings.mappings().size(), 1u);
    // The exec gave child 200 an empty set before its first mapping arrived, so there was nothing
    // to copy and the counter stays at 0.
    EXPECT_EQ(f.tracker.copied_mapping_records(), 0u);

    f.mmap(t++, task(201, 201), 0x50000, "/lib/extra.so");
    EXPECT_EQ(children[1]->mappings.mappings().size(), parent_mappings + 1);
    // Child 201 had no exec and still shared the set, so its new mapping first copies the 100
    // records and then adds one, which makes 101.
    EXPECT_EQ(f.tracker.copied_mapping_records(), parent_mappings);

    f.mmap(t++, task(100, 100), 0x60000, "/lib/late.so");
    EXPECT_EQ(parent.mappings.mappings().size(), parent_mappings + 1);
    // Copying applies to the parent as well: 18 children still share its set, so it leaves that
    // set behind with a copy of its own. The counter goes from 100 to 200.
    EXPECT_EQ(f.tracker.copied_mapping_records(), 2 * parent_mappings);
    // The remaining children are compared with children[2], not with the parent, because the
    // parent no longer uses the set they share.
    for (std::uint32_t i = 2; i < forks; ++i) {
        EXPECT_EQ(&children[i]->mappings.mappings(), &children[2]->mappings.mappings());
    }
    EXPECT_EQ(children[2]->mappings.mappings().size(), parent_mappings);
    EXPECT_EQ(children[2]->mappings.find_mapping(0x60000), nullptr);
    EXPECT_EQ(children[1]->mappings.find_mapping(0x60000), nullptr);
}

// Each child mapping one more copied its parent's records: 7,000 forks of a
// process of 10,000 mappings, each child then mapping one library, copy 70
// million records from 1.2 MB. The copies are allowed a few records per task
// the events named; past that a child's mapping is left out (it keeps the
// parent's records), with one warning however many are left out. An exec
// still gives a child mappings of its own.
TEST(linux_task_state_tracker, copies_past_the_allowance_are_left_out_with_one_warning)
{
    constexpr std::uint64_t parent_mappings = 1000;
    constexpr std::uint32_t forks = 200;
    tracker_fixture_t f;
    std::vector<warning_t> warnings;
    f.tracker.set_warning_receiver([&](warning_t warning) { warnings.push_back(std::move(warning)); });
    std::int64_t t = 10;
    map_parent(f, t, task(100, 100), parent_mappings);
    const tracked_thread_t& parent = *f.tracker.find_live_thread(t, 100);
    std::vector<const tracked_thread_t*> children;
    for (std::uint32_t i = 0; i < forks; ++i) {
        const task_id_t child = task(1000 + i, 1000 + i);
        children.push_back(&f.tracker.on_thread_fork(t++, task(100, 100), child, true));
        // Each child maps right after its fork, so the allowance grows while it is being used:
        // every round names three more tasks and asks for 1000 more copied records.
        f.mmap(t++, child, 0x50000, "/lib/child.so");
    }
    std::uint64_t kept = 0;
    for (const tracked_thread_t* child : children) {
        if (child->mappings.mappings().size() == parent_mappings + 1) {
            ++kept;
        } else {
            // A child whose mapping was left out must not end up with a partial copy; it still
            // points at the parent's set.
            EXPECT_EQ(&child->mappings.mappings(), &parent.mappings.mappings());
        }
    }
    // Tasks named: one per parent mapping, the parent and the child of each
    // fork, and the child again by its mapping.
    const std::uint64_t allowance = mapping_records_copied_per_lookup * (parent_mappings + 3 * forks);
    // Both bounds are needed: with no copy kept or none left out, the checks below would say
    // nothing about the limit.
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, forks);
    EXPECT_EQ(f.tracker.copied_mapping_records(), kept * parent_mappings);
    EXPECT_LE(f.tracker.copied_mapping_records(), allowance);
    // One more copy of 1000 records would have passed the allowance, so the tracker did not stop
    // earlier than it had to.
    EXPECT_GT(f.tracker.copied_mapping_records() + parent_mappings, allowance);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], (warning_t{"Incomplete Process Mappings",
                                      "Too many image mappings copied for forked processes; later mappings of "
                                      "forked processes are left out",
                                      warning_category_t::threads, warning_severity_t::medium}));

    const task_id_t last = task(1000 + forks - 1, 1000 + forks - 1);
    // The exec replaces the shared set by an empty one, so the next mapping needs no copy and is
    // kept although the allowance is used up. No second warning may appear.
    f.rename(t++, last, "sh", true);
    f.mmap(t++, last, 0x400000, "/bin/sh");
    EXPECT_EQ(children.back()->mappings.mappings().size(), 1u);
    EXPECT_EQ(warnings.size(), 1u);
}

// Threads named by the tail of their executable's base name take the whole
// base name: a capture that gives that name a million bytes must not make
// every thread and every fork hold a copy of it.
TEST(linux_task_state_tracker, threads_named_after_a_long_executable_share_one_name_cut_to_4096_bytes)
{
    // Two sizes show that the number of buffers and of warnings does not grow with the number of
    // threads.
    for (const std::uint32_t threads : {10u, 1000u}) {
        tracker_fixture_t f;
        std::vector<warning_t> warnings;
        f.tracker.set_warning_receiver([&](warning_t warning) { warnings.push_back(std::move(warning)); });
        const std::string base_name = std::string(100'000, 'a') + "-server-process";
        f.properties(10, std::nullopt, task(100, 100), "", "/opt/" + base_name);
        std::int64_t t = 20;
        std::set<const char*> buffers;
        for (std::uint32_t i = 0; i < threads; ++i) {
            const task_id_t named = task(100, 1000 + i);
            // "-server-process" has 15 characters, so this is the cut-off tail that the kernel
            // would report for the long file name, and the tracker expands it from the executable
            // of process 100.
            f.rename(t++, named, base_name.substr(base_name.size() - 15), false);
            const tracked_thread_t& fork = f.tracker.on_thread_fork(t++, named, task(5000 + i, 5000 + i), true);
            const tracked_thread_t& thread = *f.tracker.find_live_thread(t, 1000 + i);
            ASSERT_EQ(thread.name.view(), std::string_view(base_name).substr(0, max_name_length)) << threads;
            ASSERT_EQ(fork.name.view(), thread.name.view()) << threads;
            // The addresses of the characters are collected, not the strings. All the threads are
            // still held by the tracker, so no address can be reused and a set of size one means a
            // single shared buffer.
            buffers.insert(thread.name.view().data());
            buffers.insert(fork.name.view().data());
        }
        EXPECT_EQ(buffers.size(), 1u) << threads;
        EXPECT_EQ(warnings, std::vector<warning_t>{long_name_warning()}) << threads;
    }

    // A real name stays whole, with no warning.
    tracker_fixture_t f;
    std::vector<warning_t> warnings;
    f.tracker.set_warning_receiver([&](warning_t warning) { warnings.push_back(std::move(warning)); });
    // The 15 characters of the suffix bring the length to exactly max_name_length, the longest
    // name that must not be cut.
    const std::string base_name = std::string(max_name_length - 15, 'b') + "-server-process";
    f.properties(10, std::nullopt, task(100, 100), "", "/opt/" + base_name);
    f.rename(20, task(100, 101), base_name.substr(base_name.size() - 15), false);
    EXPECT_EQ(f.tracker.find_live_thread(20, 101)->name.view(), base_name);
    EXPECT_TRUE(warnings.empty());
}

TEST(linux_task_state_tracker, idle_thread_holds_the_kernel_and_its_modules)
{
    const build_id_t kernel_id = build_id_t::from_hex_string("0102030405060708090a0b0c0d0e0f1011121314");
    ds::lnx::kallsyms_module_mappings_t kernel;
    kernel.insert({0xffff800010000000, 0x1000000, "", kernel_id});
    kernel.insert({0xffff800020000000, 0x4000, "ext4", {}});
    // This entry must be left out: three are inserted, but the idle thread ends up with two
    // mappings.
    kernel.insert({0xffff800030000000, 0x4000, "//anon", {}});
    tracker_fixture_t f(kernel);
    const tracked_thread_t& idle = f.tracker.idle_thread();
    EXPECT_EQ(idle.utid, unique_thread_id_t::idle);
    EXPECT_TRUE(idle.is_process_thread());
    // The value lies before time 0, so a first event at 0 satisfies the rule that times do not run
    // backwards.
    EXPECT_EQ(idle.last_seen_timestamp, -1);
    const std::vector<analysis::db::write::executable_mapping_t> mappings(idle.mappings.mappings().begin(),
                                                                          idle.mappings.mappings().end());
    ASSERT_EQ(mappings.size(), 2u);
    // The kernel's mapping uses its own start address as file offset, whereas the module's offset
    // is 0 although it is loaded at a high address.
    EXPECT_EQ(mappings[0].file_offset, 0xffff800010000000u);
    EXPECT_EQ(mappings[0].entry->id, executable_path_id_t::kernel);
    EXPECT_EQ(mappings[1].file_offset, 0u);
    EXPECT_EQ(mappings[1].entry->path, "ext4");
    EXPECT_EQ(f.pool.kernel_build_id, kernel_id);
}

} // namespace
} // namespace vantor::ozqformat::pass_two
