#pragma once

// Zero marks let a run of zero values of one thread through once: a counter
// that stays at 0 writes one record, not one per sample. A mark goes with its
// thread's exit, which the marks' owner hears of either through a watch,
// which each new mark tells, or from the exit log of the core they belong to.

#include "analysis/db/write/counters/thread_exit_watchers.hpp"

#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"

#include <cstdint>
#include <optional>
#include <unordered_set>

namespace vantor::analysis::db::write {

class zero_marks_t {
public:
    explicit zero_marks_t(thread_exit_watch_t watch) noexcept : watch_(watch) {}

    // Marks of a core whose state asks the exit log for the exits of the
    // threads it marks.
    static zero_marks_t heard_from_exit_log() noexcept { return zero_marks_t(); }

    // Whether a value of the thread is to be written.
    bool let_through(unique_thread_id_t thread, std::int64_t value)
    {
        if (value == 0) {
            if (!marked_.insert(thread).second) {
                return false;
            }
            if (watch_) {
                watch_->hold(thread);
            }
            return true;
        }
        forget(thread);
        return true;
    }

    void forget(unique_thread_id_t thread)
    {
        if (!marked_.empty()) {
            marked_.erase(thread);
        }
    }

private:
    zero_marks_t() noexcept = default;

    input_set_t<unique_thread_id_t> marked_;
    std::optional<thread_exit_watch_t> watch_;
};

} // namespace vantor::analysis::db::write
