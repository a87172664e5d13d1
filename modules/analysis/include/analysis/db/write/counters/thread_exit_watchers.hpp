#pragma once

// Who hears a thread's exit: the consumers that keep something of the thread
// (a value held for it, a zero mark), and no other. A consumer that keeps
// thread state is made with the watchers and files itself; it takes state of
// a thread only through its watch, which files it under the thread once. So
// an exit costs work for the consumers holding its thread, however many
// consumers and exits there are.

#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"

#include <cstdint>
#include <vector>

namespace vantor::analysis::db::write {

class thread_exit_event_stream_consumer_t;
class thread_exit_watchers_t;

// One consumer's watch of the threads it keeps state of.
class thread_exit_watch_t {
public:
    // The consumer keeps, or is about to keep, something of the thread: the
    // thread's exit reaches it.
    void hold(unique_thread_id_t thread) const;

private:
    friend class thread_exit_watchers_t;
    thread_exit_watch_t(thread_exit_watchers_t& watchers, std::uint32_t listener) noexcept
        : watchers_(&watchers), listener_(listener)
    {}

    thread_exit_watchers_t* watchers_;
    std::uint32_t listener_;
};

class thread_exit_watchers_t {
public:
    thread_exit_watchers_t() = default;
    thread_exit_watchers_t(const thread_exit_watchers_t&) = delete;
    thread_exit_watchers_t& operator=(const thread_exit_watchers_t&) = delete;

    // Files a listener and gives it its watch. Exits reach listeners in the
    // order they were added.
    thread_exit_watch_t add(thread_exit_event_stream_consumer_t& listener);

    // Tells the listeners that hold the thread, in the order they were added,
    // and forgets their holds: a thread that exits holds nothing after.
    void on_thread_exit(std::int64_t timestamp, unique_thread_id_t thread);

    const std::vector<thread_exit_event_stream_consumer_t*>& listeners() const noexcept { return listeners_; }

    // Listeners told of an exit so far, one per exit and listener holding
    // its thread: the work exits cost the consumers.
    std::uint64_t told() const noexcept { return told_; }

private:
    friend class thread_exit_watch_t;

    void hold(std::uint32_t listener, unique_thread_id_t thread)
    {
        if (held_[listener].insert(thread).second) {
            holders_[thread].push_back(listener);
        }
    }

    std::vector<thread_exit_event_stream_consumer_t*> listeners_;
    // The threads each listener holds, so that it is filed under one once.
    std::vector<input_set_t<unique_thread_id_t>> held_;
    // The listeners holding each thread, in the order they took it.
    input_map_t<unique_thread_id_t, std::vector<std::uint32_t>> holders_;
    std::uint64_t told_ = 0;
};

inline void thread_exit_watch_t::hold(unique_thread_id_t thread) const { watchers_->hold(listener_, thread); }

} // namespace vantor::analysis::db::write
