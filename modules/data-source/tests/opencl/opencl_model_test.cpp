/*
 * Exercises the bookkeeping that turns OpenCL handles into numbered tracks and jobs. One uid
 * allocator is passed through the create and get_or_create functions, so expected numbers depend
 * on the exact order of calls in a test. Contexts and queues come first, and a device then ties a
 * queue to a context. Commands take job uids and grow a list of chain jobs through separate
 * cursors. Violated preconditions are checked by comparing the text of the assertion that fired.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "assertion_text.hpp"
#include "data-source/opencl/opencl_command.hpp"
#include "data-source/opencl/opencl_queue.hpp"

namespace vantor::ds::opencl {
namespace {

using testing::assertion_text_of;

// The explicit cast lets expectations compare a uid with a plain unsigned literal.
std::uint32_t number(cam_track_uid_t uid)
{
    return static_cast<std::uint32_t>(uid);
}
std::uint32_t number(cam_job_uid_t uid)
{
    return static_cast<std::uint32_t>(uid);
}

TEST(opencl_model, dense_index_map_numbers_in_order_of_first_sight)
{
    dense_index_map_t map;
    EXPECT_EQ(map.index_of(0xFFFF), 0u);
    // The repeated 0xFFFF that follows returns its old 0 and uses up no number, so key 0 gets 2
    // and the size counts three distinct keys.
    EXPECT_EQ(map.index_of(7), 1u);
    EXPECT_EQ(map.index_of(0xFFFF), 0u);
    EXPECT_EQ(map.index_of(0), 2u);
    EXPECT_EQ(map.size(), 3u);
}

TEST(opencl_model, track_uids_of_contexts_queues_and_devices)
{
    cam_uid_allocator_t uids;
    EXPECT_EQ(number(uids.next_track_uid()), 1u); // the view's "Host" track
    context_table_t contexts;
    queue_table_t queues;

    const auto& queue = get_or_create_queue(queues, 0x10, uids);
    // One counter numbers all tracks. With 1 gone to the host, the queue takes 2 to 6 in exactly
    // this order, so reordering the allocations inside get_or_create_queue changes these values.
    EXPECT_EQ(number(queue->job_chain_track), 2u);
    EXPECT_EQ(number(queue->execution_track), 3u);
    EXPECT_EQ(number(queue->memory_track), 4u);
    EXPECT_EQ(number(queue->queue_track), 5u);
    EXPECT_EQ(number(queue->sync_track), 6u);
    // A second request for the same handle must not take tracks either: the context created next
    // gets 7, directly after the queue's 6.
    EXPECT_EQ(get_or_create_queue(queues, 0x10, uids), queue);

    const auto& context = create_context(contexts, 0, uids); // handle 0 is an ordinary key
    EXPECT_EQ(number(context->track_uid), 7u);
    EXPECT_EQ(create_context(contexts, 0, uids), context);
    // The context keeps the allocator's address, so the allocator has to outlive every use of that
    // pointer.
    EXPECT_EQ(context->uids, &uids);

    // A fresh job counter is untouched by all the tracks taken.
    EXPECT_EQ(number(uids.next_job_uid()), 1u);
}

TEST(opencl_model, a_queue_takes_all_five_tracks_or_none)
{
    // Starting this close to the 32-bit limit leaves too few valid numbers for five tracks, so the
    // uid check fires while the queue is being created.
    cam_uid_allocator_t uids(0xFFFFFFFB);
    queue_table_t queues;
    // The expected string is the source text of the asserted condition, so renaming something
    // inside that condition changes the result here.
    EXPECT_EQ(assertion_text_of([&] { get_or_create_queue(queues, 1, uids); }), "uid != cam_track_uid_t::invalid");
    // A queue with part of its tracks must not stay behind, or a later lookup of handle 1 would
    // return it.
    EXPECT_TRUE(queues.empty());
}

TEST(opencl_model, devices_are_named_per_context)
{
    cam_uid_allocator_t uids;
    context_table_t contexts;
    queue_table_t queues;
    const auto first_context = create_context(contexts, 1, uids);
    const auto second_context = create_context(contexts, 2, uids);
    const auto q1 = get_or_create_queue(queues, 11, uids);
    const auto q2 = get_or_create_queue(queues, 12, uids);
    const auto q3 = get_or_create_queue(queues, 13, uids);

    // Asking for a device also binds the queue to the context and device name, as the checks on q2
    // below show.
    const auto gpu = get_or_create_device(*q1, first_context, "GPU0");
    EXPECT_EQ(get_or_create_device(*q2, first_context, "GPU0"), gpu);
    EXPECT_EQ(first_context->devices.size(), 1u);
    // Queue handles are numbered per device: 11 and 12 become 0 and 1 here, while 13 starts again
    // at 0 on the other device.
    EXPECT_EQ(gpu->queue_indices.index_of(11), 0u);
    EXPECT_EQ(gpu->queue_indices.index_of(12), 1u);
    // The device points back with a plain pointer, while the queue holds the same handle that
    // create_context returned. The device's pointer is good only while the context lives.
    EXPECT_EQ(gpu->context, first_context.get());
    EXPECT_EQ(q2->context, first_context);
    EXPECT_EQ(q2->device_name, "GPU0");

    const auto other = get_or_create_device(*q3, second_context, "GPU0");
    EXPECT_NE(other, gpu);
    EXPECT_NE(other->track_uid, gpu->track_uid);
    EXPECT_EQ(other->queue_indices.index_of(13), 0u);

    // A bound queue keeps its context and device.
    EXPECT_EQ(get_or_create_device(*q1, second_context, "GPU1"), gpu);
    EXPECT_EQ(q1->context, first_context);
    // The rebinding attempt must not leave a "GPU1" device in the second context, which still
    // holds just its own "GPU0".
    EXPECT_EQ(second_context->devices.size(), 1u);

    // Queue 14 has no device yet, so the call would have to create one, and that needs a context.
    const auto unbound = get_or_create_queue(queues, 14, uids);
    EXPECT_EQ(assertion_text_of([&] { get_or_create_device(*unbound, nullptr, "GPU0"); }), "ctx != nullptr");
}

TEST(opencl_model, tables_find_without_creating)
{
    cam_uid_allocator_t uids;
    command_table_t commands;
    closure_table_t closures;
    event_table_t events;
    kernel_table_t kernels;
    EXPECT_EQ(find_command(commands, 1), nullptr);
    EXPECT_EQ(find_closure(closures, 1), nullptr);
    EXPECT_EQ(find_event(events, 1), nullptr);
    // The three failed lookups must leave no entries, as an inserting lookup such as operator[] on
    // a map would.
    EXPECT_TRUE(commands.empty() && closures.empty() && events.empty());

    const auto command = get_or_create_command(commands, 1, uids);
    EXPECT_EQ(number(command->job_uid), 1u);
    // The repeated request takes no job uid, which is why the command for handle 2 gets uid 2 and
    // not 3.
    EXPECT_EQ(get_or_create_command(commands, 1, uids), command);
    EXPECT_EQ(number(get_or_create_command(commands, 2, uids)->job_uid), 2u);
    EXPECT_EQ(find_command(commands, 1), command);
    // Closures, kernels and events are created without the allocator and so take no uid from it.
    EXPECT_EQ(get_or_create_closure(closures, 5)->handle, 5u);
    EXPECT_EQ(get_or_create_kernel(kernels, 6)->name, "");
    const auto event = get_or_create_event(events, 7);
    EXPECT_EQ(find_event(events, 7), event);
}

TEST(opencl_model, chain_jobs_fill_by_cursor)
{
    cam_uid_allocator_t uids;
    command_table_t commands;
    const auto command = get_or_create_command(commands, 1, uids); // job uid 1
    auto named = std::make_shared<opencl_kernel_t>(opencl_kernel_t{9, "vector_add"});
    auto unnamed = std::make_shared<opencl_kernel_t>(opencl_kernel_t{10, ""});

    // An api name first, then a kernel on the same position replaces it.
    command->next_job(command->names_cursor).name = "clEnqueueNDRangeKernel";
    // Names and kernels advance through the same job list with separate cursors. names_cursor has
    // moved to 1 but kernels_cursor is still 0, so this call lands on job 0 and overwrites its
    // name instead of appending a job.
    command->add_kernel_job(50, named);
    // A second api name and a kernel without a name: the api name stays.
    command->next_job(command->names_cursor).name = "clEnqueueTask";
    // An empty kernel name is no replacement, yet the call still uses up position 1 and moves
    // kernels_cursor to 2.
    command->add_kernel_job(60, unnamed);
    // Position 2 has had no api name, so this call appends the third job itself.
    command->add_kernel_job(70, named);
    ASSERT_EQ(command->jobs.size(), 3u);
    EXPECT_EQ(command->jobs[0].name, "vector_add");
    EXPECT_EQ(command->jobs[0].kernel_time, 50u);
    EXPECT_EQ(command->jobs[1].name, "clEnqueueTask");
    EXPECT_EQ(command->jobs[2].name, "vector_add");
    // The command holds uid 1 and its jobs draw from the same counter as they are appended, giving
    // 2, 3 and 4.
    EXPECT_EQ(number(command->jobs[0].uid), 2u);
    EXPECT_EQ(number(command->jobs[2].uid), 4u);
    EXPECT_EQ(command->kernels_cursor, 3u);
    EXPECT_EQ(command->names_cursor, 2u);
    EXPECT_EQ(command->times_cursor, 0u);

    // The null check comes before a job is appended, so the list still has three entries
    // afterwards.
    EXPECT_EQ(assertion_text_of([&] { command->add_kernel_job(80, nullptr); }), "kernel != nullptr");
    EXPECT_EQ(command->jobs.size(), 3u);
}

TEST(opencl_model, chain_jobs_order_by_start_then_uid)
{
    std::vector<opencl_command_chain_job_t> jobs{{.uid = cam_job_uid_t{3}, .start = 10},
                                                 {.uid = cam_job_uid_t{1}, .start = 20},
                                                 {.uid = cam_job_uid_t{2}, .start = 10}};
    // Two jobs start at 10, so the smaller uid goes first and the order is 2, 3, 1. The tie-break
    // matters because std::sort does not keep equal elements in their input order.
    std::sort(jobs.begin(), jobs.end());
    EXPECT_EQ(number(jobs[0].uid), 2u);
    EXPECT_EQ(number(jobs[1].uid), 3u);
    EXPECT_EQ(number(jobs[2].uid), 1u);
}

TEST(opencl_model, parked_commands_hold_a_command)
{
    // The constructor itself makes the check, so a parked command cannot be built around a null
    // pointer. A default-constructed command is enough to satisfy it.
    EXPECT_EQ(assertion_text_of([] { parked_command_t(1, 2, nullptr); }), "this->command_object != nullptr");
    const parked_command_t parked(1, 2, std::make_shared<opencl_command_t>());
    EXPECT_NE(parked.command, nullptr);
}

} // namespace
} // namespace vantor::ds::opencl
