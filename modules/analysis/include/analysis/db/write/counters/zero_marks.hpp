#pragma once

// Zero marks let a run of zero values of one thread through once: a counter
// that stays at 0 writes one record, not one per sample.

#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"

#include <cstdint>
#include <unordered_set>

namespace vantor::analysis::db::write {

class zero_marks_t {
public:
    // Whether a value of the thread is to be written.
    bool let_through(unique_thread_id_t thread, std::int64_t value)
    {
        if (value == 0) {
            return marked_.insert(thread).second;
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
    input_set_t<unique_thread_id_t> marked_;
};

} // namespace vantor::analysis::db::write
