/*
 * Checks that task ids compare and hash by both parts, with an absent first part kept distinct
 * from 0.
 */
#include "core/types/task_id.hpp"

#include <gtest/gtest.h>

#include "core/types/input_hash.hpp"

namespace vantor {
namespace {

TEST(task_id, an_absent_pid_differs_from_pid_zero_in_equality_and_in_a_hash_set)
{
    const task_id_t no_pid{std::nullopt, 8};
    const task_id_t pid_zero{0, 8};
    EXPECT_NE(no_pid, pid_zero);
    EXPECT_EQ(no_pid, (task_id_t{std::nullopt, 8}));
    EXPECT_NE((task_id_t{7, 8}), (task_id_t{8, 7}));

    // Five initialisers give four elements, since {7, 8} is listed twice.
    const input_set_t<task_id_t> tasks{no_pid, pid_zero, {7, 8}, {8, 7}, {7, 8}};
    EXPECT_EQ(tasks.size(), 4u);
    EXPECT_TRUE(tasks.contains(task_id_t{std::nullopt, 8}));
}

} // namespace
} // namespace vantor
