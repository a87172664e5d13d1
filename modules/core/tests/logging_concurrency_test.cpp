#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/logging/logging.hpp"
#include "test_sync.hpp"

namespace vantor {
namespace {

using logging::log_level_t;

// A sink that is freed as soon as it has been replaced: any write still in
// flight at that point would touch freed memory.
class counting_sink_t final : public logging::log_sink_t {
public:
    explicit counting_sink_t(std::atomic<std::uint64_t>& total) : total_(total) {}
    ~counting_sink_t() override { total_ += own_; }
    void flush() override {}
    void write(std::uint64_t, log_level_t, const std::int64_t&, const source_location_t&, const char*,
               std::uint64_t length) override
    {
        own_.fetch_add(length, std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint64_t>& total_;
    std::atomic<std::uint64_t> own_{0};
};

TEST(logging_concurrency, a_replaced_sink_can_be_freed_at_once)
{
    std::atomic<std::uint64_t> total{0};
    std::atomic<bool> stop{false};
    logging::log_sink_t* const original = logging::set_global_sink(nullptr);

    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) {
                VANTOR_LOG(warning) << "x";
                VANTOR_LOG_PRINTF(debug, "y");
            }
        });
    }
    // Keep swapping until some record has reached a sink: on a loaded machine,
    // or on one CPU, the writers may not run at all during the first swaps.
    const auto give_up = std::chrono::steady_clock::now() + vantor::testing::hang_guard;
    for (int i = 0; i < 2000 || (total.load() == 0 && std::chrono::steady_clock::now() < give_up); ++i) {
        delete logging::set_global_sink(new counting_sink_t(total));
    }
    stop = true;
    for (auto& writer : writers) {
        writer.join();
    }
    delete logging::set_global_sink(original);
    EXPECT_GT(total.load(), 0u);
}

} // namespace
} // namespace vantor
