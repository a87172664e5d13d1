#pragma once

#include <cstdint>

namespace vantor {

// The operating system's id of the calling thread: what log records carry and
// what keys the per-thread buffers of a database written by several threads.
std::uint32_t current_thread_id() noexcept;

} // namespace vantor
