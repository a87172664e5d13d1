#include "analysis/profile/frame_registers.hpp"

#include <ostream>

namespace vantor {

std::ostream& print_process_thread_id(std::ostream& out, const process_thread_id_t& task)
{
    out << "{ pid=";
    if (task.pid) {
        out << *task.pid;
    } else {
        out << "{}";
    }
    return out << ", tid=" << task.tid << " }";
}

} // namespace vantor
