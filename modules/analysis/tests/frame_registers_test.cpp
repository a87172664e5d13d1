#include "analysis/profile/frame_registers.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace vantor {
namespace {

TEST(print_process_thread_id, writes_the_pid_or_empty_braces_then_the_tid)
{
    const struct {
        process_thread_id_t task;
        const char* text;
    } cases[] = {
        {{7, 8}, "{ pid=7, tid=8 }"},
        {{std::nullopt, 8}, "{ pid={}, tid=8 }"},
        {{4294967295u, 0}, "{ pid=4294967295, tid=0 }"},
    };
    for (const auto& c : cases) {
        std::ostringstream out;
        print_process_thread_id(out, c.task) << '|';
        EXPECT_EQ(out.str(), std::string(c.text) + '|');
    }
}

} // namespace
} // namespace vantor
