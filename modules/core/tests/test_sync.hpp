#pragma once

// Blocking helpers for tests that must know where other threads are, without
// sleeping.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vantor::testing {

// How long a test waits for another thread before it calls the wait a hang:
// far beyond what any event takes on a loaded two-CPU machine.
inline constexpr std::chrono::seconds hang_guard{120};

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

// Threads that must be at one place at the same time: each waits there
// until all have arrived. A wait that outlasts the hang guard returns false
// instead of blocking the test run.
class meeting_t {
public:
    explicit meeting_t(std::size_t parties) : parties_(parties) {}

    bool arrive_and_wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        arrivals_.push_back(std::this_thread::get_id());
        changed_.notify_all();
        const bool met = changed_.wait_for(lock, hang_guard, [this] { return arrivals_.size() >= parties_; });
        missed_ = missed_ || !met;
        return met;
    }

    // Whether every party arrived and none waited in vain.
    bool met()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_.size() == parties_ && !missed_;
    }

    // The threads that arrived, in the order they did.
    std::vector<std::thread::id> arrivals()
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        return arrivals_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t parties_;
    std::vector<std::thread::id> arrivals_;
    bool missed_ = false;
};

} // namespace vantor::testing
