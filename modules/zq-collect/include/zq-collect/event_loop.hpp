#pragma once

#include "zq-collect/completion.hpp"

namespace boost::asio {
class io_context;
} // namespace boost::asio

namespace halprof {

// Runs `step` on the agent's event loop, later: never inside this call.
void post_to_loop(boost::asio::io_context& io_context, completion_t<void()> step);

// Runs `step` on a thread of the event library's process-wide pool.
void post_to_pool(completion_t<void()> step);

} // namespace halprof
