/*
 * Queues a step on the given io_context or on Boost.Asio's system thread pool; neither function
 * runs it inside the call.
 */
#include "zq-collect/event_loop.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/system_executor.hpp>

namespace halprof {

void post_to_loop(boost::asio::io_context& io_context, completion_t<void()> step)
{
    boost::asio::post(io_context, std::move(step));
}

void post_to_pool(completion_t<void()> step)
{
    boost::asio::post(boost::asio::system_executor(), std::move(step));
}

} // namespace halprof
