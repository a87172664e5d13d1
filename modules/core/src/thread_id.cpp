/*
 * Caches the gettid result per thread, saving repeated system calls.
 */
#include "core/thread_id.hpp"

#include <unistd.h>

namespace vantor {

std::uint32_t current_thread_id() noexcept
{
    thread_local const auto id = static_cast<std::uint32_t>(::gettid());
    return id;
}

} // namespace vantor
