#include "core/usable_cpus.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <thread>

namespace vantor {
namespace {

// The count follows the asking thread's affinity, which is what a process
// started under taskset, or a thread confined by its caller, has.
TEST(usable_cpus, follow_the_calling_threads_affinity)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    EXPECT_EQ(usable_cpu_count(), static_cast<unsigned>(CPU_COUNT(&allowed)));

    unsigned confined_count = 0;
    std::thread confined([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0) {
            confined_count = usable_cpu_count();
        }
    });
    confined.join();
    EXPECT_EQ(confined_count, 1u);
}

} // namespace
} // namespace vantor
