#pragma once

#include <cstdint>
#include <optional>
#include <utility>

namespace vantor {

// The task an event belongs to, as the producer named it: a thread id, and the
// process id when the producer knew it. Thread 0 is the idle task.
struct task_id_t {
    std::optional<std::uint32_t> pid;
    std::uint32_t tid = 0;

    friend bool operator==(const task_id_t&, const task_id_t&) = default;
};

// Tasks key tables through input_hash_t: a capture names them. An absent pid
// hashes apart from pid 0 with the same tid.
inline std::pair<std::optional<std::uint32_t>, std::uint32_t> input_hash_parts(const task_id_t& task) noexcept
{
    return {task.pid, task.tid};
}

} // namespace vantor
