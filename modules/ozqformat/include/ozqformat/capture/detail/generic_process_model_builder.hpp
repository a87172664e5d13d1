#pragma once

// The processes and threads of a capture, from the thread lives that pass
// two tracked: threads grouped by their process thread, one "kernel"
// process for the kernel's threads and one "idle" process for the idle task
// of each VM, every process linked to the one it was forked from. Process
// ids come from the allocator that gave the thread ids, so the two never
// collide. Groups are visited in ascending utid of their process thread,
// so a generation numbers its processes the same way every time.

#include "analysis/model/generic_process_model.hpp"
#include "ozqformat/capture/detail/unique_thread_id_allocator.hpp"
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"

namespace vantor::ozqformat::capture::detail {

// A kernel process thread that has no group is a broken invariant
// ("it != process_thread_to_threads.end()"); so are the model's own checks.
analysis::model::generic_process_model_t
build_generic_process_model(const pass_two::linux_task_state_tracker_t& tracker,
                            unique_thread_id_allocator_t& allocator);

} // namespace vantor::ozqformat::capture::detail
