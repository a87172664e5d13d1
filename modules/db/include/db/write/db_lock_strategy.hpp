#pragma once

// Per-thread record buffers of a database written by several threads: each
// writing thread gets a buffered chunk stream of its own over the shared data
// file, so that threads only meet at the data file's lock when a buffer takes
// a new reservation or is written out.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/thread_id.hpp"
#include "db/write/db_chunk_stream.hpp"

namespace vantor::db::write {

template <class chunk_stream_t>
class db_lock_strategy_t {
public:
    using buffered_stream_t = db_buffered_chunk_stream_t<multi_threaded_writer_strategy_t, chunk_stream_t>;

    // The calling thread's buffer, made with the default block size on the
    // thread's first call. The state's lock is released before the caller
    // touches the buffer or the data file.
    static std::shared_ptr<buffered_stream_t> buffer_for_current_thread(db_lock_strategy_t* buffers_and_lock,
                                                                        const std::shared_ptr<chunk_stream_t>& chunks)
    {
        VANTOR_ASSERT_MSG(buffers_and_lock != nullptr, "buffers_and_lock != nullptr");
        std::lock_guard lock(buffers_and_lock->mutex_);
        const auto thread = current_thread_id();
        auto found = buffers_and_lock->buffers_.find(thread);
        if (found != buffers_and_lock->buffers_.end()) {
            return found->second;
        }
        const auto [it, inserted] = buffers_and_lock->buffers_.emplace(
            thread, std::make_shared<buffered_stream_t>(chunks, default_buffered_block_size));
        VANTOR_ASSERT(inserted);
        return it->second;
    }

    // Writes out every thread's buffer; called once the writing threads are
    // done. Failures propagate.
    void close_all()
    {
        std::unordered_map<std::uint32_t, std::shared_ptr<buffered_stream_t>> buffers;
        {
            std::lock_guard lock(mutex_);
            buffers.swap(buffers_);
        }
        for (auto& [thread, buffer] : buffers) {
            buffer->close();
        }
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, std::shared_ptr<buffered_stream_t>> buffers_;
};

} // namespace vantor::db::write
