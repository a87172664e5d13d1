#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace vantor {

// The task an event belongs to, as the producer named it: a thread id, and the
// process id when the producer knew it. Thread 0 is the idle task.
struct task_id_t {
    std::optional<std::uint32_t> pid;
    std::uint32_t tid = 0;

    friend bool operator==(const task_id_t&, const task_id_t&) = default;
};

} // namespace vantor

template <>
struct std::hash<vantor::task_id_t> {
    std::size_t operator()(const vantor::task_id_t& task) const noexcept
    {
        const std::uint64_t ids = (std::uint64_t{task.pid.value_or(0)} << 32) | task.tid;
        // Keeps an absent pid apart from pid 0 with the same tid.
        const std::uint64_t presence = task.pid ? 0 : 0x9E3779B97F4A7C15u;
        return std::hash<std::uint64_t>{}(ids ^ presence);
    }
};
