#pragma once

// The second thread of a replay. Decoding entries into events and consuming
// the released events into the database cost about the same, so the replay
// hands released events over in batches and a thread of their own consumes
// them, in the order they were handed over, while the next entries decode.
//
// A batch that throws ends the consuming: later batches are handed back
// unconsumed, and the failure is thrown to the replay at its next wait.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor::ozqformat::pass_two {

// Events handed over together. Consumed on the consumer thread, then handed
// back, so that whoever made it may reuse what it holds.
class consumer_batch_t {
public:
    virtual ~consumer_batch_t() = default;
    virtual void consume() = 0;
};

class consumer_thread_t {
public:
    // At most `max_waiting` batches wait to be consumed: a producer that
    // runs ahead waits for the consumer, so the batches in flight, and the
    // memory they hold, stay bounded.
    explicit consumer_thread_t(std::size_t max_waiting);
    consumer_thread_t(const consumer_thread_t&) = delete;
    consumer_thread_t& operator=(const consumer_thread_t&) = delete;
    // Waits for the batch being consumed, if any; batches still waiting are
    // dropped unconsumed.
    ~consumer_thread_t();

    // Hands a batch over, after waiting for room. Never throws a batch's failure.
    void post(std::unique_ptr<consumer_batch_t> batch);

    // Waits until every batch handed over was consumed, or skipped after a
    // failure; the first failure is thrown then, and by every later wait.
    void wait_consumed();

    // Waits like wait_consumed, throwing nothing; the first failure, if any.
    std::exception_ptr wait_stopped() noexcept;

    // True once a batch has thrown; the failure is thrown by the next wait.
    bool failed() const;

    // The batches consumed (or skipped) since the last call, in the order
    // they were handed over.
    std::vector<std::unique_ptr<consumer_batch_t>> take_returned();

private:
    void run();
    // Under the lock: nothing waits and nothing is being consumed.
    bool idle() const noexcept { return waiting_.empty() && !consuming_; }

    const std::size_t max_waiting_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::unique_ptr<consumer_batch_t>> waiting_;
    std::vector<std::unique_ptr<consumer_batch_t>> returned_;
    std::exception_ptr failure_;
    bool consuming_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace vantor::ozqformat::pass_two
