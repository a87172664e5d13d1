// The server under several clients at once, with answers sent from the
// event library's pool: a readiness check that names an unknown tool goes on
// on a pool thread and answers from there.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server_support.hpp"
#include "test_sync.hpp"

namespace halprof {
namespace {

namespace messages = protocol::messages;
using testing::client_t;
using testing::server_thread_t;
using testing::version_request;

messages::RequestPacket readiness_request(std::uint32_t sequence)
{
    messages::RequestPacket packet;
    packet.set_sequence(sequence);
    messages::ProfilingSession& session = *packet.mutable_recipe_probe()->mutable_session_details();
    session.mutable_system_wide();
    session.add_tool_configs()->set_tool_name("foo");
    return packet;
}

TEST(server_concurrency, answers_from_the_pool_reach_the_loop)
{
    tools::tool_registry_t registry;
    server_thread_t server(registry);
    std::vector<std::thread> clients;
    constexpr int checks = 40;
    int answered_checks = 0;
    int busy = 0;
    clients.emplace_back([&] {
        const client_t client(server.port());
        for (std::uint32_t sequence = 1; sequence <= checks; ++sequence) {
            const auto answer = client.ask(readiness_request(sequence));
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->sequence(), sequence);
            if (answer->has_protocol_error()) {
                ++busy; // another client's check was running
                continue;
            }
            const messages::RecipeProbeResponse& response = answer->recipe_probe();
            EXPECT_EQ(response.status(), messages::READY_STATUS_ERROR);
            ASSERT_EQ(response.advice_messages_size(), 1);
            EXPECT_EQ(response.advice_messages(0).message(), "Unrecognised tool: foo");
            ++answered_checks;
        }
    });
    for (int c = 0; c < 3; ++c) {
        clients.emplace_back([&, c] {
            const client_t client(server.port());
            for (std::uint32_t i = 0; i < 200; ++i) {
                messages::RequestPacket packet = version_request(i);
                if (i % 3 == 1) {
                    packet.mutable_get_progress();
                } else if (i % 3 == 2 && c == 0) {
                    packet = readiness_request(i);
                }
                const auto answer = client.ask(packet);
                ASSERT_TRUE(answer.has_value());
                EXPECT_EQ(answer->sequence(), i);
            }
        });
    }
    for (auto& client : clients) {
        client.join();
    }
    EXPECT_EQ(answered_checks + busy, checks);

    // Under load every check above may have met another client's, so one
    // more runs alone, once the job slot is seen free.
    const auto give_up = std::chrono::steady_clock::now() + vantor::testing::hang_guard;
    while (server.engine().current_job() != nullptr && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(server.engine().current_job(), nullptr) << "the last check never ended";
    const client_t client(server.port());
    const auto answer = client.ask(readiness_request(1000));
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_protocol_error()) << "the job slot is free";
    ASSERT_EQ(answer->recipe_probe().advice_messages_size(), 1);
    EXPECT_EQ(answer->recipe_probe().advice_messages(0).message(), "Unrecognised tool: foo");
}

} // namespace
} // namespace halprof
