/*
 * Plays driver messages into the OpenCL generator and checks the jobs, tracks and warnings it
 * produces. Messages build up commands, closures, queues and events; deleting a command draws it,
 * and finishing the channels defines the tracks of the queues. A recording output takes the place
 * of the pass-two output and keeps plain structs that can be compared as a whole. Track and job
 * uids are handed out in message order, so the order of calls in a script decides the numbers it
 * expects. The last test runs the generator with the real pass-two state.
 */
#include "ozqformat/external/opencl/opencl_cam_generator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/assertion_failure.hpp"
#include "ozqformat/external/opencl/opencl_cam_passes.hpp"
#include "pass_two_test_support.hpp"

namespace vantor::ozqformat::external::opencl {
namespace {

using ds::opencl::opencl_command_type_t;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Marks a job or track without a parent. GPU jobs carry the uid of their host job instead, which
// is how the two kinds are told apart.
constexpr std::uint32_t none = 0xFFFFFFFF;
constexpr std::uint32_t opencl_view = 19901127;

struct job_t {
    std::uint64_t start;
    std::uint32_t track;
    std::uint32_t job;
    std::uint64_t duration;
    std::uint32_t category;
    std::uint32_t parent;
    std::string name;
    std::vector<std::uint32_t> dependencies;

    // Comparison covers each field including the dependency order, so an expected job has to be
    // spelled out in full.
    friend bool operator==(const job_t&, const job_t&) = default;
    friend std::ostream& operator<<(std::ostream& out, const job_t& j)
    {
        // Used by the test library to print mismatches. std::hex stays in force on a stream, so it
        // is set for the category alone and turned back to decimal for the fields after it.
        out << "{" << j.start << ", track " << j.track << ", job " << j.job << ", " << j.duration << ", 0x" << std::hex
            << j.category << std::dec << ", parent " << j.parent << ", " << j.name << ", [";
        for (const auto d : j.dependencies) {
            out << d << " ";
        }
        return out << "]}";
    }
};

struct track_t {
    std::uint32_t parent;
    std::uint32_t track;
    std::string name;

    friend bool operator==(const track_t&, const track_t&) = default;
    friend std::ostream& operator<<(std::ostream& out, const track_t& t)
    {
        return out << "{" << t.parent << ", " << t.track << ", " << t.name << "}";
    }
};

// Keeps what pass two would write, the view's definition as a track named
// "view" under none.
class recording_output_t final : public opencl_cam_output_t {
public:
    // Flattens the event into a job_t, where the event's aux value becomes the parent. Clock and
    // view are the same for each job, so they are checked here and not stored.
    void note_job(const capture::timestamp_tuple_t& start, events::cam_job_event_t&& e) override
    {
        EXPECT_EQ(start.clock_source, capture::clock_source_t::monotonic);
        EXPECT_EQ(e.view, opencl_view);
        jobs.push_back({start.value, e.track, e.job, e.duration, e.colour, static_cast<std::uint32_t>(e.aux_value),
                        e.name, e.dependencies});
    }
    // The flag belongs to the caller and is set through the reference, so the view is recorded
    // with the first track and not again.
    void define_track(bool& view_defined, cam_track_uid_t host_track, std::uint32_t parent, cam_track_uid_t track,
                      std::string_view name) override
    {
        if (!view_defined) {
            tracks.push_back({none, static_cast<std::uint32_t>(host_track), "view"});
            view_defined = true;
        }
        tracks.push_back({parent, static_cast<std::uint32_t>(track), std::string(name)});
    }
    void add_warning(warning_t warning) override { warnings.push_back(std::move(warning)); }

    // The GPU jobs (those with a parent) of one CAM job uid.
    std::size_t gpu_jobs_of(std::uint32_t uid) const
    {
        // Host jobs and chain summaries have no parent and are left out, so a result of 2 means
        // that the command was drawn twice.
        return std::count_if(jobs.begin(), jobs.end(),
                             [&](const job_t& j) { return j.job == uid && j.parent != none; });
    }

    std::vector<job_t> jobs;
    std::vector<track_t> tracks;
    std::vector<warning_t> warnings;
};

// A generator and the driver messages of typical commands.
struct generator_fixture_t {
    // A command enqueued at enqueue_time on queue, with one kernel job per
    // (closure, kernel name): the closure is bound to the command after its
    // kernel, at enqueue_time + 10.
    void enqueue_kernels(std::uint64_t command, std::uint64_t queue, std::uint64_t enqueue_time,
                         const std::vector<std::pair<std::uint64_t, std::string>>& closures)
    {
        g.new_command(command);
        // The queue is bound before the closures. The last of these messages decides the command's
        // type, so this order makes it an execution command; binding the queue last would make it
        // a memory command.
        g.bind_command_queue(enqueue_time, command, queue);
        for (const auto& [closure, name] : closures) {
            // Each closure gets its own kernel handle, for example kernel 1007 for closure 7, so
            // that several kernels of one command keep separate names.
            g.set_kernel_name(closure + 1000, name);
            g.new_closure(closure);
            g.bind_closure_kernel(enqueue_time + 10, closure, closure + 1000);
            g.bind_closure_command(closure, command);
        }
    }

    opencl_cam_generator_t g;
    recording_output_t out;
};

// Track uids of a generator's first queue: host 1, then the queue's five.
constexpr std::uint32_t host = 1, chain = 2, execution = 3, memory = 4, queue_track = 5, sync = 6;

TEST(opencl_cam_generator, a_one_job_command_draws_a_host_and_a_gpu_job_and_its_queue_tracks)
{
    generator_fixture_t f;
    f.enqueue_kernels(1, 0x10, 100, {{7, "k"}});
    // The times are only stored here. The command is drawn when it is deleted, and the GPU job
    // then lasts 260 - 200 = 60.
    f.g.set_closure_timestamps(f.out, 7, 200, 260);
    f.g.delete_command(f.out, 300, 77, 1);

    // Command job 1, chain job 2, thread track 7, host job 3.
    EXPECT_THAT(f.out.jobs, ElementsAre(job_t{110, 7, 3, 0, 0x02000000, none, "k", {}},
                                        job_t{200, execution, 1, 60, 0x02000000, 3, "k", {}}));
    EXPECT_THAT(f.out.warnings, IsEmpty());
    // A command with a single job has no summary and so does not put its queue in this set; the
    // queue gets no "Job Chain" track below.
    EXPECT_THAT(f.g.queues_with_job_chains, IsEmpty());

    f.g.finish_channels(f.out);
    // An unbound queue lands in context 0 (track 8) on "Unknown Device" (9).
    EXPECT_THAT(f.out.tracks,
                ElementsAre(track_t{none, host, "view"}, track_t{host, 7, "Thread 77"},
                            track_t{none, 8, "Unknown Context"}, track_t{8, 9, "Unknown Device"},
                            track_t{9, queue_track, "Queue 0"}, track_t{queue_track, execution, "Execution"},
                            track_t{queue_track, sync, "Sync"}, track_t{queue_track, memory, "Memory"}));
}

TEST(opencl_cam_generator, a_three_job_command_draws_its_chain_from_the_earliest_start)
{
    generator_fixture_t f;
    // The command it depends on: job uid 1, chain job 2, thread track 7,
    // host job 3.
    f.enqueue_kernels(1, 0x10, 50, {{6, "first"}});
    f.g.set_closure_timestamps(f.out, 6, 60, 70);
    // The producer has to be known before command 2 names the event as its dependency, since a
    // dependency on an event without producers is dropped.
    f.g.add_event_producer(1, 0xE);
    f.g.delete_command(f.out, 80, 77, 1);
    // Clearing the record leaves only the second command for the comparison, but the generator
    // keeps its state: uids go on at 4 and the name "first" keeps its category.
    f.out.jobs.clear();

    // Job uid 4; chain jobs 5, 6, 7 in kernel order a, b, c.
    f.enqueue_kernels(2, 0x10, 100, {{11, "a"}, {12, "b"}, {13, "c"}});
    f.g.add_event_dependency(0xE, 2);
    f.g.set_closure_timestamps(f.out, 11, 300, 350);
    f.g.set_closure_timestamps(f.out, 12, 200, 240);
    f.g.set_closure_timestamps(f.out, 13, 250, 400);
    // The summary runs from the earliest start to the latest end, 200 to 400. The GPU jobs are
    // placed at 200 too but keep their own lengths: b 40, c 400 - 250 = 150, a 350 - 300 = 50. The
    // first job in start order depends on the earlier command's uid 1, each later one on the job
    // before it.
    f.g.delete_command(f.out, 500, 77, 2);

    // In start order b (6), c (7), a (5); host jobs 8, 9, 10; names take
    // execution categories after "first" took 0x02000000.
    EXPECT_THAT(f.out.jobs, ElementsAre(job_t{200, chain, 4, 200, 0x01000000, none, "3jobs", {6, 7, 5}},
                                        job_t{110, 7, 8, 0, 0x03000000, none, "b", {}},
                                        job_t{200, execution, 6, 40, 0x03000000, 8, "b", {1}},
                                        job_t{110, 7, 9, 0, 0x04000000, none, "c", {}},
                                        job_t{200, execution, 7, 150, 0x04000000, 9, "c", {6}},
                                        job_t{110, 7, 10, 0, 0x01000000, none, "a", {}},
                                        job_t{200, execution, 5, 50, 0x01000000, 10, "a", {7}}));
    EXPECT_THAT(f.g.queues_with_job_chains, ElementsAre(0x10));

    f.out.tracks.clear();
    f.g.finish_channels(f.out);
    // Index 3 follows the context, the device and the queue. The chain track is defined here
    // because the queue was noted as having a chain.
    EXPECT_EQ(f.out.tracks.at(3), (track_t{queue_track, chain, "Job Chain"}));
}

TEST(opencl_cam_generator, jobs_that_cannot_be_placed_are_unrendered_and_drop_dependencies_on_them)
{
    generator_fixture_t f;
    // No times at all: job uid 1, chain job 2.
    f.enqueue_kernels(1, 0x10, 100, {{7, "k"}});
    f.g.add_event_producer(1, 0xE);
    f.g.set_closure_timestamps(f.out, 7, 0, 0);
    f.g.delete_command(f.out, 300, 77, 1);
    EXPECT_THAT(f.out.jobs, IsEmpty());
    // Both uids of the command are noted, the chain job before the command's own job, because a
    // dependency may later refer to them.
    EXPECT_THAT(f.g.unrendered_job_uids, ElementsAre(2, 1));

    // A job that starts before the enqueue, and a command without queue.
    f.enqueue_kernels(3, 0x10, 100, {{8, "early"}});
    f.g.add_event_dependency(0xE, 3);
    // The job would start at 90 although its command was enqueued at 100, so it cannot be placed.
    f.g.set_closure_timestamps(f.out, 8, 90, 95);
    f.g.delete_command(f.out, 300, 77, 3);
    // No queue is bound to this command, so there is no track to draw on, even though its times
    // are usable.
    f.g.new_command(4);
    f.g.new_closure(9);
    f.g.bind_closure_kernel(100, 9, 1007);
    f.g.bind_closure_command(9, 4);
    f.g.set_closure_timestamps(f.out, 9, 200, 210);
    f.g.delete_command(f.out, 300, 77, 4);
    EXPECT_THAT(f.out.jobs, IsEmpty());
    // Commands that are not drawn still use up their uids: 3 and 4 for the early one, 5 and 6 for
    // the one without a queue.
    EXPECT_THAT(f.g.unrendered_job_uids, ElementsAre(2, 1, 4, 3, 6, 5));

    // A later command that depended on command 1 has no dependency.
    f.enqueue_kernels(5, 0x10, 100, {{10, "k"}});
    // The event still names command 1 as its producer. Its job was not drawn, so keeping the link
    // would point at a job that does not exist in the output.
    f.g.add_event_dependency(0xE, 5);
    f.g.set_closure_timestamps(f.out, 10, 200, 210);
    f.g.delete_command(f.out, 300, 77, 5);
    ASSERT_EQ(f.out.jobs.size(), 2u);
    EXPECT_THAT(f.out.jobs[1].dependencies, IsEmpty());
}

TEST(opencl_cam_generator, approximate_times_end_at_the_deletion_and_warn_once_for_execution_commands)
{
    generator_fixture_t f;
    // A memory command with approximate times warns nothing.
    f.g.new_command(1);
    f.g.new_closure(7);
    f.g.set_kernel_name(1007, "copy");
    f.g.bind_closure_kernel(100, 7, 1007);
    f.g.bind_closure_command(7, 1);
    f.g.set_closure_start(150, 7);
    // Binding the queue after the closure turns the command into a memory command, which is why
    // its GPU job is expected on the memory track.
    f.g.bind_command_queue(100, 1, 0x10);
    f.g.delete_command(f.out, 300, 77, 1);
    ASSERT_EQ(f.out.jobs.size(), 2u);
    EXPECT_EQ(f.out.jobs[1].track, memory);
    EXPECT_EQ(f.out.jobs[1].duration, 150u); // no release: the end is the deletion
    EXPECT_THAT(f.out.warnings, IsEmpty());

    for (std::uint64_t command : {2, 3}) {
        f.enqueue_kernels(command, 0x10, 100, {{command * 10, "k"}});
        f.g.set_closure_start(150, command * 10);
        f.g.set_closure_end(180, command * 10);
        f.g.delete_command(f.out, 300, 77, command);
    }
    // Two execution commands with approximate times were drawn, yet the warning is given once for
    // the generator, not once per command.
    ASSERT_EQ(f.out.warnings.size(), 1u);
    EXPECT_EQ(f.out.warnings[0].title, "OpenCL Timestamps");
    EXPECT_EQ(f.out.warnings[0].text,
              "OpenCL command start/stop times are approximate. For precise times, ensure the "
              "CL_QUEUE_PROFILING_ENABLE flag is set when you create a command queue with clCreateCommandQueue.");
    EXPECT_EQ(f.out.warnings[0].category, warning_category_t::opencl);
    EXPECT_EQ(f.out.warnings[0].severity, warning_severity_t::low);
    // Here an approximate end was reported, so the job lasts 180 - 150 = 30 and does not run on to
    // the deletion at 300.
    EXPECT_EQ(f.out.jobs.back().duration, 30u);
}

TEST(opencl_cam_generator, categories_follow_their_counters)
{
    generator_fixture_t f;
    const std::vector<std::string> names{"e1", "e2", "e3", "e4"};
    std::vector<std::uint32_t> execution_categories;
    for (const auto& name : names) {
        execution_categories.push_back(f.g.category_for_name(name, opencl_command_type_t::execution));
    }
    // The execution counter moves through four categories and wraps: the fourth name gets
    // 0x01000000.
    EXPECT_THAT(execution_categories, ElementsAre(0x02000000, 0x03000000, 0x04000000, 0x01000000));
    EXPECT_EQ(f.g.category_for_name("m1", opencl_command_type_t::memory), 0x03000000u);
    EXPECT_EQ(f.g.category_for_name("m2", opencl_command_type_t::memory), 0x04000000u);
    // A known name returns the category of its first use. The type passed now plays no part, and
    // neither counter moves the name elsewhere.
    EXPECT_EQ(f.g.category_for_name("e1", opencl_command_type_t::memory), 0x02000000u);

    // The name "new" has no category yet, so the lookup has to go on to the type and reach the
    // checks. The value 7 is neither a drawable type nor the unknown one and has its own message.
    struct failure_case_t {
        std::optional<std::string> name;
        opencl_command_type_t type;
        std::string text;
    };
    for (const auto& c : std::vector<failure_case_t>{
             {std::nullopt, opencl_command_type_t::execution, "Name is null"},
             {"new", opencl_command_type_t::unknown, "Command type is unknown"},
             {"new", static_cast<opencl_command_type_t>(7), "Unexpected command type"},
         }) {
        try {
            f.g.category_for_name(c.name, c.type);
            // Reached only if nothing was thrown; without it a missing assertion would pass
            // unnoticed.
            ADD_FAILURE() << c.text;
        } catch (const assertion_failure_t& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.text));
        }
    }
    EXPECT_THROW(f.g.process_command(f.out, 0, 0, nullptr), assertion_failure_t);
}

TEST(opencl_cam_generator, host_api_calls_go_to_the_sync_track_of_the_queue_that_flushes_them)
{
    generator_fixture_t f;
    f.g.add_enum_name(1, "clFinish");
    f.g.add_enum_name(2, "");
    // A value keeps its first name, so the calls below are still drawn as clFinish.
    f.g.add_enum_name(1, "ignored");
    f.g.add_thread_api_call(10, 77, 1);
    f.g.add_thread_api_call(20, 77, 2);
    f.g.add_thread_api_call(25, 77, 3); // no name: dropped
    // Calls are collected per thread, so a flush by thread 78 leaves those of thread 77 waiting.
    f.g.flush_thread_api_calls(f.out, 78, 0x10);
    EXPECT_THAT(f.out.jobs, IsEmpty());
    f.g.flush_thread_api_calls(f.out, 77, 0x10);
    // The flush before emptied the thread's list. This one must draw nothing, or the two calls
    // would appear twice.
    f.g.flush_thread_api_calls(f.out, 77, 0x10);
    f.g.add_thread_api_call(30, 77, 1);
    f.g.flush_thread_api_calls(f.out, 77, 0x10);
    EXPECT_THAT(f.out.jobs, ElementsAre(job_t{10, sync, 1, 0, 0x04000000, none, "clFinish", {}},
                                        job_t{20, sync, 2, 0, 0x01000000, none, "Unknown", {}},
                                        job_t{30, sync, 3, 0, 0x02000000, none, "clFinish", {}}));
    // The two clFinish jobs were drawn with different categories, 0x04000000 and 0x02000000,
    // because each call moves the counter on. The map keeps the one from the first call.
    EXPECT_EQ(f.g.category_by_name.at("clFinish"), 0x04000000u);
    EXPECT_THAT(f.g.queues_with_jobs, ElementsAre(0x10));
}

TEST(opencl_cam_generator, the_model_follows_the_driver_messages)
{
    generator_fixture_t f;
    auto& g = f.g;

    // Retains: the latest wins; releases: the earliest; precise times stay.
    f.enqueue_kernels(1, 0x10, 5, {{7, "a"}, {8, "b"}});
    // Closure 8 was bound second, but its message is the first to arrive and fills position 0:
    // precise times go by order of arrival, not by closure. The approximate times of closure 7
    // then leave that position alone and show up in position 1.
    g.set_closure_timestamps(f.out, 8, 1, 2);
    g.set_closure_start(10, 7);
    g.set_closure_start(20, 7);
    g.set_closure_end(30, 7);
    g.set_closure_end(25, 7);
    const auto command = ds::opencl::find_command(g.commands, 1);
    ASSERT_EQ(command->jobs.size(), 2u);
    EXPECT_EQ(command->jobs[0].start, 1u);
    EXPECT_EQ(command->jobs[0].end, 2u);
    EXPECT_EQ(command->jobs[1].start, 20u);
    EXPECT_EQ(command->jobs[1].end, 25u);
    EXPECT_EQ(command->type, opencl_command_type_t::execution);
    // The last writer decides the type.
    g.bind_command_queue(40, 1, 0x11);
    EXPECT_EQ(command->type, opencl_command_type_t::memory);

    // An api name of an unknown value takes no position; a known one does,
    // and a kernel name there stays.
    g.set_command_api_name(1, 99);
    // Had the cursor moved for the unknown value, the next name would have landed on the second
    // job.
    EXPECT_EQ(command->names_cursor, 0u);
    g.add_enum_name(99, "clEnqueueNDRangeKernel");
    g.set_command_api_name(1, 99);
    EXPECT_EQ(command->names_cursor, 1u);
    EXPECT_EQ(command->jobs[0].name, "a");
    // A timestamps message with end below start takes a position, no times.
    g.set_closure_timestamps(f.out, 7, 50, 40);
    // The message counts even though its times are refused, since later messages would otherwise
    // fill the wrong position.
    EXPECT_EQ(command->times_cursor, 2u);
    EXPECT_FALSE(command->jobs[1].precise);

    // Two queues of one device name in one context share the device and
    // are numbered 0 and 1; another context has its own device.
    for (const std::uint64_t queue : {0x20, 0x21, 0x22}) {
        // A name alone does not create a device. That happens once the context is known too,
        // because devices are kept per context and name.
        g.set_queue_device_name(queue, "Dulra-G720");
    }
    g.bind_queue_context(0x20, 0xC1);
    g.bind_queue_context(0x21, 0xC1);
    g.bind_queue_context(0x22, 0xC2);
    const auto& q20 = g.queues.at(0x20);
    const auto& q21 = g.queues.at(0x21);
    const auto& q22 = g.queues.at(0x22);
    EXPECT_EQ(q20->device, q21->device);
    EXPECT_NE(q20->device, q22->device);
    // The index is the queue's position within its device: 0x21 is the second queue there, while
    // 0x22 starts again at 0 on a device of its own.
    EXPECT_EQ(q21->device->queue_indices.find(0x21), 1u);
    EXPECT_EQ(q22->device->queue_indices.find(0x22), 0u);
    // Bound queues ignore later names and contexts.
    g.set_queue_device_name(0x20, "other");
    g.bind_queue_context(0x20, 0xC2);
    EXPECT_EQ(q20->device_name, "Dulra-G720");
    EXPECT_EQ(q20->context->handle, 0xC1u);

    // A dependency on an event that nobody produced is none, and a later
    // producer is not added to it.
    g.new_command(2);
    // The dependency is resolved when the message arrives. The producer added afterwards is
    // recorded on the event, but command 2 is not revisited.
    g.add_event_dependency(0xE0, 2);
    g.add_event_producer(1, 0xE0);
    EXPECT_THAT(ds::opencl::find_command(g.commands, 2)->dependencies, IsEmpty());
    EXPECT_EQ(g.events.at(0xE0)->producers.size(), 1u);
    // Messages about unknown objects create nothing.
    g.add_event_producer(3, 0xE1);
    g.bind_command_queue(1, 3, 0x30);
    g.set_closure_start(1, 99);
    EXPECT_FALSE(g.events.contains(0xE1));
    EXPECT_FALSE(g.queues.contains(0x30));
}

TEST(opencl_cam_generator, context_track_names)
{
    // Handles that fit in 32 bits are padded to 8 hex digits and larger ones to 16; 0xFFFFFFFF and
    // 0x100000000 sit on either side of that limit. Handle 0 has a name of its own.
    struct case_t {
        std::uint64_t handle;
        std::string name;
    };
    for (const auto& c : std::vector<case_t>{
             {0, "Unknown Context"},
             {0xabcd, "OpenCL Context: 0x0000abcd"},
             {0xFFFFFFFF, "OpenCL Context: 0xffffffff"},
             {0x100000000, "OpenCL Context: 0x0000000100000000"},
             {0xFFFFFFFFFFFFFFFF, "OpenCL Context: 0xffffffffffffffff"},
         }) {
        EXPECT_EQ(opencl_context_track_name(c.handle), c.name);
    }
}

TEST(opencl_cam_generator, a_thread_takes_its_track_when_its_first_command_is_drawn)
{
    generator_fixture_t f;
    f.g.add_enum_name(1, "clFinish");
    f.g.add_thread_api_call(10, 78, 1); // thread 78 is seen, gets no track
    f.enqueue_kernels(1, 0x10, 100, {{7, "k"}});
    f.enqueue_kernels(2, 0x10, 100, {{8, "k"}});
    f.g.set_closure_timestamps(f.out, 7, 200, 210);
    f.g.set_closure_timestamps(f.out, 8, 220, 230);
    f.g.delete_command(f.out, 300, 77, 1);
    f.g.delete_command(f.out, 300, 77, 2);
    // Track 7 is the first free uid after the host track and the queue's five. Thread 78 did not
    // use one up, and the second command of thread 77 reuses the track.
    EXPECT_THAT(f.out.tracks, ElementsAre(track_t{none, host, "view"}, track_t{host, 7, "Thread 77"}));
    EXPECT_EQ(f.out.jobs[2].track, 7u);
}

TEST(opencl_cam_generator, two_contexts_with_one_device_name_keep_their_queues)
{
    generator_fixture_t f;
    f.g.add_enum_name(1, "clFinish");
    for (const auto& [queue, context] : {std::pair{0x10, 0xC1}, std::pair{0x20, 0xC2}}) {
        f.g.set_queue_device_name(queue, "GPU");
        f.g.bind_queue_context(queue, context);
        f.g.add_thread_api_call(10, 77, 1);
        // The flush gives each queue a job, so that both have tracks to define at the end. The
        // device name is the same in both contexts; if it alone identified a device, both queues
        // would hang under one.
        f.g.flush_thread_api_calls(f.out, 77, queue);
    }
    f.g.finish_channels(f.out);
    // Queue 0x10: tracks 2-6, context 7, device 8; queue 0x20: 9-13, 14, 15.
    EXPECT_THAT(f.out.tracks, ElementsAre(track_t{none, host, "view"}, track_t{none, 7, "OpenCL Context: 0x000000c1"},
                                          track_t{7, 8, "GPU"}, track_t{8, 5, "Queue 0"}, track_t{5, 3, "Execution"},
                                          track_t{5, 6, "Sync"}, track_t{5, 4, "Memory"},
                                          track_t{none, 14, "OpenCL Context: 0x000000c2"}, track_t{14, 15, "GPU"},
                                          track_t{15, 12, "Queue 0"}, track_t{12, 10, "Execution"},
                                          track_t{12, 13, "Sync"}, track_t{12, 11, "Memory"}));
}

TEST(opencl_cam_generator, a_command_reusing_a_parked_handle_is_drawn_once)
{
    generator_fixture_t f;
    f.enqueue_kernels(1, 0x10, 100, {{7, "first"}});
    // Only an approximate start is known, so the command is drawn at its deletion and also parked,
    // in case precise times still arrive for its closure.
    f.g.set_closure_start(150, 7);
    f.g.delete_command(f.out, 300, 77, 1); // parked, drawn with approximate times
    ASSERT_TRUE(f.g.parked_commands.contains(1));
    // The first entry is the host job, the second the GPU job. For a command with one job the GPU
    // job carries the command's own uid, which is compared with job_uid below.
    const std::uint32_t first = f.out.jobs[1].job;

    f.enqueue_kernels(1, 0x10, 400, {{8, "second"}});
    const auto second = static_cast<std::uint32_t>(ds::opencl::find_command(f.g.commands, 1)->job_uid);
    f.g.set_closure_start(450, 8);
    f.g.delete_command(f.out, 600, 77, 1);
    EXPECT_EQ(f.out.gpu_jobs_of(first), 1u);
    EXPECT_EQ(f.out.gpu_jobs_of(second), 1u);
    // The parked entry still belongs to the first command; the second one with the same handle was
    // drawn without replacing it.
    EXPECT_EQ(f.g.parked_commands.at(1).command->job_uid, static_cast<cam_job_uid_t>(first));
}

TEST(opencl_cam_generator, one_timestamps_message_fills_one_position_of_a_parked_command)
{
    generator_fixture_t f;
    f.enqueue_kernels(1, 0x10, 100, {{7, "a"}, {8, "b"}});
    f.g.set_closure_start(150, 7);
    f.g.delete_command(f.out, 300, 77, 1);
    ASSERT_EQ(f.out.jobs.size(), 5u); // summary, two host and two GPU jobs
    f.out.jobs.clear();

    // The closures are still alive: their profiling times arrive late.
    f.g.set_closure_timestamps(f.out, 7, 200, 210);
    // One of two positions is filled, so the command has to stay parked. Drawing it now would mix
    // precise and approximate times.
    EXPECT_TRUE(f.g.parked_commands.contains(1));
    EXPECT_THAT(f.out.jobs, IsEmpty());
    f.g.set_closure_timestamps(f.out, 8, 220, 250);
    // With the last position filled the command leaves the parked set, which keeps further
    // messages from drawing it again.
    EXPECT_FALSE(f.g.parked_commands.contains(1));
    // Drawn again, now with the precise times of both jobs.
    ASSERT_EQ(f.out.jobs.size(), 5u);
    EXPECT_EQ(f.out.jobs[0].name, "2jobs");
    // The summary covers 200 to 250. Entries 2 and 4 are the GPU jobs, each following its host
    // job, with 210 - 200 = 10 and 250 - 220 = 30.
    EXPECT_EQ(f.out.jobs[0].duration, 50u);
    EXPECT_EQ(f.out.jobs[2].duration, 10u);
    EXPECT_EQ(f.out.jobs[4].duration, 30u);
}

TEST(opencl_cam_generator, without_profiling_each_job_appears_once)
{
    generator_fixture_t f;
    f.enqueue_kernels(1, 0x10, 100, {{7, "k"}});
    f.g.set_closure_start(150, 7);
    f.g.set_closure_end(180, 7);
    f.g.delete_command(f.out, 300, 77, 1);
    ASSERT_EQ(f.out.jobs.size(), 2u);
    // No precise times came. The command was drawn at its deletion already, so finishing only
    // drops it from the parked set and adds no job.
    f.g.finish_channels(f.out);
    EXPECT_EQ(f.out.jobs.size(), 2u);
    EXPECT_THAT(f.g.parked_commands, IsEmpty());
}

TEST(opencl_cam_generator, a_context_before_the_device_name_still_binds_the_queue)
{
    generator_fixture_t f;
    f.g.bind_queue_context(0x10, 0xabcd);
    const auto& queue = f.g.queues.at(0x10);
    // The context is remembered, but without a name there is no device yet. The reference is to
    // the entry in the map, so it shows the change made by the next message.
    EXPECT_EQ(queue->device, nullptr);
    f.g.set_queue_device_name(0x10, "Dulra-G720");
    ASSERT_NE(queue->device, nullptr);
    EXPECT_EQ(queue->context->handle, 0xabcdu);
    EXPECT_EQ(queue->device->name, "Dulra-G720");

    // At the end, a queue that never learned its device name stays in its
    // own context.
    f.g.bind_queue_context(0x20, 0x1234);
    f.g.add_enum_name(1, "clFinish");
    f.g.add_thread_api_call(10, 77, 1);
    f.g.flush_thread_api_calls(f.out, 77, 0x20);
    f.g.finish_channels(f.out);
    EXPECT_EQ(f.g.queues.at(0x20)->context->handle, 0x1234u);
    // Index 0 is the view. Queue 0x10 has a context and a device but no job, so it defines no
    // tracks and the context of 0x20 comes next.
    EXPECT_EQ(f.out.tracks.at(1).name, "OpenCL Context: 0x00001234");
    EXPECT_EQ(f.out.tracks.at(2).name, "Unknown Device");
    // The default context 0 is for queues without a context; here none needed it, so it must not
    // have been created.
    EXPECT_FALSE(f.g.contexts.contains(0));
}

// Pass two queues the jobs at their mapped start and records the warning
// once; the finisher in the state's slot defines the queue's tracks.
TEST(opencl_cam_generator, pass_two_queues_jobs_and_records_the_warning_once)
{
    const ::vantor::db::dbgen_feature_flags_t all_on(true, true, true, true, true);
    test::pass_two_state_fixture_t f(all_on);
    const std::shared_ptr<opencl_cam_generator_t> generator = get_opencl_cam_generator(*f.state);
    // The generator lives in the state, so a second request has to return the same object and not
    // start with empty tables.
    EXPECT_EQ(get_opencl_cam_generator(*f.state), generator);
    pass_two_dulra_output_t out(f.state->enqueuer(), f.state->writer());
    for (const std::uint64_t command : {1, 2}) {
        generator->new_command(command);
        generator->bind_command_queue(100, command, 0x10);
        generator->new_closure(command * 10);
        generator->bind_closure_kernel(110, command * 10, 5);
        generator->bind_closure_command(command * 10, command);
        // Only a start is given, so both commands are drawn with approximate times and both would
        // cause the warning.
        generator->set_closure_start(200, command * 10);
        generator->delete_command(out, 300, 77, command);
    }
    f.state->opencl_generator()->finish(f.state->enqueuer());
    // Jobs wait in the state's queue until it is drained, so the log can be counted only after
    // this. Two commands with a host and a GPU job each make 4 lines.
    f.state->queue().drain();
    EXPECT_EQ(std::count_if(f.log.lines.begin(), f.log.lines.end(),
                            [](const std::string& line) { return line.starts_with("cam.job "); }),
              4);
    ASSERT_EQ(f.state->writer().warnings().size(), 1u);
    EXPECT_EQ(f.state->writer().warnings()[0].title, "OpenCL Timestamps");
    EXPECT_TRUE(generator->view_defined);
    EXPECT_TRUE(generator->parked_commands.empty());
}

} // namespace
} // namespace vantor::ozqformat::external::opencl
