/*
 * Drives the process model through its two building calls and its lookups. Processes are added
 * first and threads then join a process that exists, which widens the time range of that process.
 * Beside the records the model keeps indexes by pid, by parent and by thread, and these can hold
 * ids for which no record exists. The tests also cover who owns the name texts after a copy,
 * assignment or move, and what state a failed precondition leaves behind.
 */
#include "analysis/model/generic_process_model.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto upid(std::uint64_t id)
{
    return unique_process_id_t{id};
}
constexpr auto utid(std::uint64_t id)
{
    return unique_thread_id_t{id};
}

// Runs the call and returns the text of the assertion it fails with, or a marker when it returns
// normally. Exceptions of other types pass through and fail the test.
std::string failure_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const assertion_failure_t& failure) {
        return failure.what();
    }
    return "<none>";
}

TEST(generic_process_model, process_times_follow_the_threads)
{
    generic_process_model_t model;
    model.add_process(upid(10), vm_uid_t{0}, 100, std::nullopt, "p");
    // A process without threads has -1 for both times. The first thread must replace the -1 start
    // rather than be merged by minimum, since min(-1, 10) would stay at -1.
    EXPECT_EQ(model.find_process(upid(10))->start, -1);
    EXPECT_EQ(model.find_process(upid(10))->end, -1);

    model.add_thread(upid(10), utid(11), 101, false, false, false, "a", 10, 20);
    EXPECT_EQ(model.find_process(upid(10))->start, 10);
    EXPECT_EQ(model.find_process(upid(10))->end, 20);
    model.add_thread(upid(10), utid(12), 102, false, false, false, "b", 5, 15);
    // The range is the smallest start and the largest end, taken separately: threads 10 to 20 and
    // 5 to 15 give 5 to 20.
    EXPECT_EQ(model.find_process(upid(10))->start, 5);
    EXPECT_EQ(model.find_process(upid(10))->end, 20);
    // -1 (no start) is the smallest start, the largest end is "no end".
    model.add_thread(upid(10), utid(13), 103, false, false, false, "c", no_thread_start, no_thread_end);
    EXPECT_EQ(model.find_process(upid(10))->start, -1);
    EXPECT_EQ(model.find_process(upid(10))->end, no_thread_end);
}

TEST(generic_process_model, lookups)
{
    generic_process_model_t model;
    model.add_process(upid(7), vm_uid_t{1}, 42, upid(99), "other vm");
    model.add_process(upid(3), vm_uid_t{0}, 42, upid(99), "host");
    model.add_thread(upid(3), utid(4), 43, true, false, false, "t", 1, 2);

    // Process 7 was added before process 3, so the result is ordered by id and not by insertion.
    // The two share pid 42 because they live in different VMs, which is why a pid lookup gives a
    // list.
    EXPECT_THAT(model.processes_with_pid(42), ElementsAre(upid(3), upid(7)));
    // The parent was never added, yet its children are known.
    EXPECT_THAT(model.children_of(upid(99)), ElementsAre(upid(3), upid(7)));
    EXPECT_EQ(model.find_process(upid(99)), nullptr);

    const auto [owner, thread] = model.find_thread(utid(4));
    EXPECT_EQ(owner, upid(3));
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(*thread, (thread_properties_t{43, "t", 1, 2, true, false, false}));
    // This is the pid of the owning process, not the thread's own tid, which is 43.
    EXPECT_EQ(model.pid_of_thread(utid(4)), 42u);

    // A miss gives process id 0 and a null thread. The cast gives the expected pair the pointer
    // type that find_thread returns; a bare nullptr would make it a pair of another type.
    EXPECT_EQ(model.find_thread(utid(5)), std::make_pair(upid(0), static_cast<const thread_properties_t*>(nullptr)));
    EXPECT_EQ(model.pid_of_thread(utid(5)), 0u);
    EXPECT_THAT(model.children_of(upid(3)), IsEmpty());
    EXPECT_THAT(model.processes_with_pid(1), IsEmpty());
}

// Records view the model's copy of their names: equal names share one, and a
// copy of the model has its own, which outlive the original.
TEST(generic_process_model, names_are_kept_once_and_copies_keep_their_own)
{
    // Longer than the small-string buffers of the common standard libraries, so the characters lie
    // on the heap and not inside a string object.
    const std::string name(64, 'n');
    // Held in an optional so that the original can be destroyed while its copies live on.
    std::optional<generic_process_model_t> original(std::in_place);
    original->add_process(upid(1), vm_uid_t{0}, 10, std::nullopt, name);
    original->add_thread(upid(1), utid(2), 11, false, false, false, name, 0, 1);
    original->add_process(upid(3), vm_uid_t{0}, 30, std::nullopt, name);
    original->add_thread(upid(3), utid(4), 31, false, false, false, name, 0, 1);
    original->add_thread(upid(3), utid(5), 32, false, false, false, "other", 0, 1);
    // Gives the address of the characters, not their content, so comparing two results shows
    // whether two records share one stored text.
    const auto text_of = [](const generic_process_model_t& model, std::uint64_t thread) {
        return model.find_thread(utid(thread)).second->name.data();
    };
    EXPECT_EQ(original->find_process(upid(1))->name.data(), text_of(*original, 2));
    EXPECT_EQ(original->find_process(upid(3))->name.data(), text_of(*original, 4));
    // Joins the two comparisons above: both processes and both threads use the same stored text.
    EXPECT_EQ(text_of(*original, 2), text_of(*original, 4));

    const generic_process_model_t copied(*original);
    generic_process_model_t assigned;
    // The target of the assignment is not empty, so the comparison below fails if anything of its
    // old content survives.
    assigned.add_process(upid(9), vm_uid_t{0}, 90, std::nullopt, "replaced");
    assigned = *original;
    std::optional<generic_process_model_t> source(std::in_place, *original);
    const generic_process_model_t moved(std::move(*source));
    // Destroys the moved-from model, so the moved one must not depend on anything that stayed in
    // its source.
    source.reset();
    EXPECT_NE(text_of(copied, 2), text_of(*original, 2));
    EXPECT_EQ(text_of(copied, 2), text_of(copied, 4));
    // A further copy serves as the reference, because the original is gone when the comparisons
    // run. The models keep separate texts, so equality must go by content and not by address.
    const generic_process_model_t expected = *original;
    original.reset();
    for (const generic_process_model_t* model :
         std::vector<const generic_process_model_t*>{&copied, &assigned, &moved}) {
        EXPECT_EQ(*model, expected);
        EXPECT_EQ(model->find_process(upid(3))->name, name);
        EXPECT_EQ(model->find_thread(utid(4)).second->name, name);
        EXPECT_EQ(model->find_thread(utid(5)).second->name, "other");
    }
}

// Each case breaks one precondition; the checks run in a fixed order, so what
// the steps before the failing one changed stays changed.
TEST(generic_process_model, failures_in_order_and_what_they_leave)
{
    // One broken call: the text of the assertion it must hit, and a check of the state that is
    // left once the failure was caught.
    struct case_t {
        const char* name;
        std::function<void(generic_process_model_t&)> call;
        const char* failure;
        std::function<void(const generic_process_model_t&)> check_after;
    };
    // Processes 1 and 5 exist and thread 2 belongs to process 1. The cases below collide with
    // these ids or, with process 9, miss them.
    const auto setup = [](generic_process_model_t& model) {
        model.add_process(upid(1), vm_uid_t{0}, 10, std::nullopt, "one");
        model.add_thread(upid(1), utid(2), 11, false, false, false, "two", 0, 1);
        model.add_process(upid(5), vm_uid_t{0}, 50, std::nullopt, "five");
    };
    const std::vector<case_t> cases{
        {"a process id used twice", [](auto& model) { model.add_process(upid(1), vm_uid_t{0}, 77, upid(8), "again"); },
         "inserted",
         [](const auto& model) {
             // The indexes took the id before the check; the record is the first.
             EXPECT_THAT(model.processes_with_pid(77), ElementsAre(upid(1)));
             EXPECT_THAT(model.children_of(upid(8)), ElementsAre(upid(1)));
             EXPECT_EQ(model.find_process(upid(1))->name, "one");
         }},
        {"a process id that a thread has",
         [](auto& model) { model.add_process(upid(2), vm_uid_t{0}, 20, std::nullopt, "p"); },
         "utid_to_upid.count(unique_thread_id_t(upid)) == 0",
         [](const auto& model) { EXPECT_NE(model.find_process(upid(2)), nullptr); }},
        {"a thread of no process",
         [](auto& model) { model.add_thread(upid(9), utid(3), 0, false, false, false, "", 0, 0); },
         "it != processes.end()", [](const auto& model) { EXPECT_EQ(model.find_thread(utid(3)).second, nullptr); }},
        {"a thread id used twice",
         [](auto& model) { model.add_thread(upid(5), utid(2), 0, false, false, false, "", 0, 0); },
         "utid is not unique",
         [](const auto& model) {
             // The check comes before process 5 takes the thread, so thread 2 keeps its first
             // owner and process 5 stays without threads.
             EXPECT_EQ(model.find_thread(utid(2)).first, upid(1));
             EXPECT_TRUE(model.find_process(upid(5))->threads.empty());
         }},
        {"a thread id that a process has",
         [](auto& model) { model.add_thread(upid(1), utid(5), 0, false, false, false, "", 0, 0); },
         "processes.count(unique_process_id_t(utid)) == 0",
         [](const auto& model) {
             // Indexed, but not in the process: the thread lookup misses.
             EXPECT_EQ(model.pid_of_thread(utid(5)), 10u);
             EXPECT_EQ(model.find_thread(utid(5)).second, nullptr);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh model for each case, since a failed call can leave changes that would disturb
        // the next one.
        generic_process_model_t model;
        setup(model);
        EXPECT_EQ(failure_of([&] { c.call(model); }), c.failure);
        c.check_after(model);
    }
}

} // namespace
} // namespace vantor::analysis::model
