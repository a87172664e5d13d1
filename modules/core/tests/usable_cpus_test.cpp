#include "core/usable_cpus.hpp"

#include <gtest/gtest.h>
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
        // The CPU it runs on is one it may run on.
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        if (sched_setaffinity(0, sizeof(one), &one) == 0) {
            confined_count = usable_cpu_count();
        }
    });
    confined.join();
    EXPECT_EQ(confined_count, 1u);
}

} // namespace
} // namespace vantor
