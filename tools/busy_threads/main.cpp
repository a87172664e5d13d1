// busy_threads [threads] [milliseconds] [depth] [cpu]
// A workload for recordings: the threads spin on arithmetic for the time
// given (4 threads, 50 ms by default), then the program exits. With a depth,
// each thread spins that many calls deep, so that every sample carries a
// long call chain. With "cpu", the time is each thread's own CPU time rather
// than the clock on the wall, so a recording of a CPU-time event holds about
// as many samples on a loaded machine as on an idle one.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace {

std::atomic<std::uint64_t> sink{0};

// The calling thread's CPU time.
std::chrono::nanoseconds thread_cpu_time()
{
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Spinning ends at a time on the wall, the same for every thread, or after
// the thread's own CPU time, when cpu_time is set.
struct budget_t {
    std::chrono::steady_clock::time_point wall_end;
    std::chrono::milliseconds cpu_time;
};

void spin(budget_t budget)
{
    const auto cpu_end = thread_cpu_time() + budget.cpu_time;
    const bool on_cpu_time = budget.cpu_time.count() > 0;
    // The thread's CPU clock is a system call, not a read of the shared
    // page: looked at rarely, it stays out of the recording's samples.
    const int rounds_per_look = on_cpu_time ? 32 : 1;
    std::uint64_t value = 1;
    while (on_cpu_time ? thread_cpu_time() < cpu_end : std::chrono::steady_clock::now() < budget.wall_end) {
        for (int round = 0; round < rounds_per_look; ++round) {
            for (int i = 0; i < 10000; ++i) {
                value = value * 6364136223846793005ull + 1442695040888963407ull;
            }
        }
    }
    sink += value;
}

[[gnu::noinline]] void descend(int depth, budget_t budget)
{
    if (depth <= 0) {
        spin(budget);
    } else {
        descend(depth - 1, budget);
    }
    // Keeps the call from becoming a jump.
    sink.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

int main(int argc, char** argv)
{
    const int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    const int milliseconds = argc > 2 ? std::atoi(argv[2]) : 50;
    const int depth = argc > 3 ? std::atoi(argv[3]) : 0;
    const bool cpu_time = argc > 4 && std::strcmp(argv[4], "cpu") == 0;
    const budget_t budget{std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds),
                          std::chrono::milliseconds(cpu_time ? milliseconds : 0)};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back(descend, depth, budget);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return sink.load() == 42 ? 1 : 0;
}
