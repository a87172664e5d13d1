#pragma once

#include <iosfwd>

#include "core/types/task_id.hpp"

namespace vantor {

// The process and thread of a perf sample.
using process_thread_id_t = task_id_t;

// "{ pid=7, tid=8 }", or "{ pid={}, tid=8 }" when the sample has no pid: the
// form in which the capture decoder's log lines show a sample's task.
std::ostream& print_process_thread_id(std::ostream& out, const process_thread_id_t& task);

} // namespace vantor
