/*
 * Counts the CPUs the calling thread may run on, giving 1 when the kernel query fails.
 */
#include "core/usable_cpus.hpp"

#include <sched.h>

namespace vantor {

unsigned usable_cpu_count() noexcept
{
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) {
        return 1;
    }
    const int count = CPU_COUNT(&cpus);
    return count > 1 ? static_cast<unsigned>(count) : 1U;
}

} // namespace vantor
