// The server's memory under peers that announce large frames and send them
// slowly, measured by the sanitizer's allocator (so only in sanitizer builds).

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server_support.hpp"

// The bytes the sanitizer's allocator holds for the program now. The runtime
// exports it; g++ ships no header for it, and a build without the runtime
// leaves the weak reference null.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace halprof {
namespace {

using namespace std::chrono_literals;
using testing::client_t;
using testing::server_thread_t;
using testing::version_request;

// 200 connections each announce a frame of 1 MiB, the largest read, and
// trickle a byte per 100 ms. The receive buffers grow with what arrives, not
// with what is announced, and other clients are served meanwhile.
TEST(server_memory, trickling_peers_cost_little)
{
    if (__sanitizer_get_current_allocated_bytes == nullptr) {
        GTEST_SKIP() << "no sanitizer allocator to measure with";
    }
    tools::tool_registry_t registry;
    server_thread_t server(registry);
    const client_t served(server.port());
    ASSERT_TRUE(served.ask(version_request(1)).has_value());

    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    std::vector<std::unique_ptr<client_t>> tricklers;
    for (int i = 0; i < 200; ++i) {
        tricklers.push_back(std::make_unique<client_t>(server.port()));
        tricklers.back()->send_raw(std::string("\x00\x00\x10\x00", 4));
    }
    for (std::uint32_t round = 0; round < 10; ++round) {
        for (const auto& trickler : tricklers) {
            trickler->send_raw("x");
        }
        const auto answer = served.ask(version_request(100 + round));
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->sequence(), 100 + round);
        EXPECT_EQ(answer->get_version().protocol_version(), "1.0.0");
        std::this_thread::sleep_for(100ms);
    }
    const std::size_t after = __sanitizer_get_current_allocated_bytes();
    EXPECT_LT(after > before ? after - before : 0, std::size_t{8} << 20);
}

} // namespace
} // namespace halprof
