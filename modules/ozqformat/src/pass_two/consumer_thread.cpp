/*
 * Runs batches on a thread of its own, in the order posted, through a bounded queue. One mutex
 * guards the queue, the returned batches, the flags and the first failure, and one condition
 * variable signals every change to them. Producers post batches, wait for them to be consumed, and
 * may take the used ones back for refilling.
 */
#include "ozqformat/pass_two/consumer_thread.hpp"

#include <utility>

#include "core/assertion_failure.hpp"

namespace vantor::ozqformat::pass_two {

// A limit of 0 becomes 1, since post() would otherwise wait for ever. run() can start before this
// constructor ends, so the members it uses must be declared ahead of thread_.
consumer_thread_t::consumer_thread_t(std::size_t max_waiting)
    : max_waiting_(max_waiting == 0 ? 1 : max_waiting), thread_([this] { run(); })
{}

// Stopping wins over waiting work: batches still queued are destroyed unconsumed, so call
// wait_consumed() first if they matter.
consumer_thread_t::~consumer_thread_t()
{
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void consumer_thread_t::post(std::unique_ptr<consumer_batch_t> batch)
{
    // The consumer would wait for itself.
    VANTOR_ASSERT_MSG(std::this_thread::get_id() != thread_.get_id(), "not on the consumer thread");
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return waiting_.size() < max_waiting_; });
        waiting_.push_back(std::move(batch));
    }
    changed_.notify_all();
}

void consumer_thread_t::wait_consumed()
{
    VANTOR_ASSERT_MSG(std::this_thread::get_id() != thread_.get_id(), "not on the consumer thread");
    if (std::exception_ptr failure = wait_stopped()) {
        std::rethrow_exception(failure);
    }
}

// The failure is copied and stays set, so later calls report it again.
std::exception_ptr consumer_thread_t::wait_stopped() noexcept
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return idle(); });
    return failure_;
}

bool consumer_thread_t::failed() const
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return failure_ != nullptr;
}

std::vector<std::unique_ptr<consumer_batch_t>> consumer_thread_t::take_returned()
{
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(returned_, {});
}

void consumer_thread_t::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) {
            return;
        }
        std::unique_ptr<consumer_batch_t> batch = std::move(waiting_.front());
        waiting_.pop_front();
        // After a failure, later batches are still taken off and handed back but not consumed, so
        // a producer blocked in post() gets on.
        const bool skip = failure_ != nullptr;
        // The queue may already be empty while this batch is in work; the flag shows that it is
        // not finished.
        consuming_ = true;
        lock.unlock();
        // Room for the producer at once, while this batch is consumed.
        changed_.notify_all();
        std::exception_ptr failure;
        if (!skip) {
            try {
                batch->consume();
            } catch (...) {
                failure = std::current_exception();
            }
        }
        lock.lock();
        consuming_ = false;
        if (failure != nullptr && failure_ == nullptr) {
            failure_ = std::move(failure);
        }
        // Handing back may fail for want of memory: the batch is then
        // dropped, and whoever made it makes another.
        try {
            returned_.push_back(std::move(batch));
        } catch (...) {
        }
        changed_.notify_all();
    }
}

} // namespace vantor::ozqformat::pass_two
