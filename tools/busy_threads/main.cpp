// busy_threads [threads] [milliseconds] [depth]
// A workload for recordings: the threads spin on arithmetic for the time
// given (4 threads, 50 ms by default), then the program exits. With a depth,
// each thread spins that many calls deep, so that every sample carries a
// long call chain.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::atomic<std::uint64_t> sink{0};

void spin(std::chrono::steady_clock::time_point until)
{
    std::uint64_t value = 1;
    while (std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 10000; ++i) {
            value = value * 6364136223846793005ull + 1442695040888963407ull;
        }
    }
    sink += value;
}

[[gnu::noinline]] void descend(int depth, std::chrono::steady_clock::time_point until)
{
    if (depth <= 0) {
        spin(until);
    } else {
        descend(depth - 1, until);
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
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back(descend, depth, until);
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return sink.load() == 42 ? 1 : 0;
}
