#pragma once

// Blocking helpers for tests that must know where other threads are, without
// sleeping.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vantor::testing {

// Closed until opened; then every wait returns at once.
class gate_t {
public:
    // Notifies under the lock: a waiter cannot return, and destroy the gate,
    // before the notification is done.
    void open()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Counts events and lets a thread wait until a number of them happened.
class event_counter_t {
public:
    void add()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ++count_;
        changed_.notify_all();
    }

    void wait_for(std::uint64_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return count_ >= count; });
    }

    std::uint64_t count()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

} // namespace vantor::testing
