#include "ozqformat/pass_two/frame_index_reloader.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "core/assertion_failure.hpp"
#include "core/usable_cpus.hpp"
#include "ozqformat/pass_two/consumer_thread.hpp"

namespace vantor::ozqformat::pass_two {

namespace {

constexpr std::int64_t end_of_time = std::numeric_limits<std::int64_t>::max();

// Confined to one CPU, a second thread only adds its handing over.
bool may_run_on_two_cpus() noexcept
{
    return usable_cpu_count() > 1;
}

} // namespace

void frame_index_reloader_t::add_source(std::unique_ptr<reload_source_t> source)
{
    total_entries_ += source->entry_count();
    if (const std::optional<std::uint64_t> value = source->channel_value()) {
        ++sources_of_value_[*value];
    }
    sources_.push_back(std::move(source));
    ++remaining_;
}

bool frame_index_reloader_t::earlier(const pending_t& a, const pending_t& b) noexcept
{
    ++comparisons_;
    return a.time != b.time ? a.time < b.time : a.source < b.source;
}

void frame_index_reloader_t::push(pending_t pending)
{
    std::size_t at = heap_.size();
    heap_.push_back(pending);
    while (at > 0) {
        const std::size_t parent = (at - 1) / 2;
        if (!earlier(heap_[at], heap_[parent])) {
            break;
        }
        std::swap(heap_[at], heap_[parent]);
        at = parent;
    }
}

frame_index_reloader_t::pending_t frame_index_reloader_t::pop()
{
    const pending_t top = heap_.front();
    heap_.front() = heap_.back();
    heap_.pop_back();
    std::size_t at = 0;
    while (true) {
        const std::size_t left = 2 * at + 1;
        if (left >= heap_.size()) {
            break;
        }
        std::size_t child = left;
        if (left + 1 < heap_.size() && earlier(heap_[left + 1], heap_[left])) {
            child = left + 1;
        }
        if (!earlier(heap_[child], heap_[at])) {
            break;
        }
        std::swap(heap_[at], heap_[child]);
        at = child;
    }
    return top;
}

bool frame_index_reloader_t::reload()
{
    const bool beside = !sources_.empty() && std::all_of(sources_.begin(), sources_.end(), [](const auto& source) {
        return source->writes_through_the_queue();
    });
    if (!beside || !may_run_on_two_cpus()) {
        return replay();
    }
    // Batches in flight beyond the one being consumed and the one filling.
    constexpr std::size_t batches_waiting = 3;
    std::optional<consumer_thread_t> consumer;
    try {
        consumer.emplace(batches_waiting);
    } catch (const std::system_error&) {
        // No thread to be had: the replay consumes its events itself.
        return replay();
    }
    pass_two_event_queue_t& queue = state_->queue();
    queue.hand_consumption_to(*consumer);
    bool replayed = false;
    try {
        replayed = replay();
        queue.consume_here();
    } catch (...) {
        // What the consumer thread failed on was released before whatever
        // failed here, so it is the failure the replay ends with.
        if (std::exception_ptr consumer_failure = queue.consume_here_after_failure()) {
            std::rethrow_exception(consumer_failure);
        }
        throw;
    }
    return replayed;
}

bool frame_index_reloader_t::replay()
{
    std::int64_t replay_time = -1;
    std::uint64_t replayed = 0;
    // The earliest current entry comes off a heap ordered by time and then
    // by the order the sources were added in, so the first source wins a
    // tie as before; a source with no entry left counts as the end of time.
    // Only the source replayed moves on, so only its entry goes back.
    heap_.clear();
    heap_.reserve(sources_.size());
    for (std::size_t source = 0; source < sources_.size(); ++source) {
        if (sources_[source]) {
            push({sources_[source]->current_time().value_or(end_of_time), source});
        }
    }
    while (!heap_.empty()) {
        const pending_t best = pop();
        reload_source_t& source = *sources_[best.source];
        if (!source.current_time()) {
            // A source that had no entry at all.
            remove(best.source);
            continue;
        }

        source.replay_next();
        if (const std::optional<std::int64_t> next = source.current_time()) {
            push({*next, best.source});
        } else {
            remove(best.source);
        }
        replay_time = std::max(replay_time, best.time);
        if (spe_data_flusher_t* spe = state_->enqueuer().spe_data_processor()) {
            spe->flush(replay_time);
        }
        state_->queue().release_until(replay_time);
        progress_->set_step(capture::ozqformat_progress_step_t::database_generation, ++replayed, total_entries_);
        if (cancellation_.is_cancelled()) {
            return false;
        }
    }

    if (spe_data_flusher_t* spe = state_->enqueuer().spe_data_processor()) {
        spe->flush(end_of_time);
    }
    state_->queue().drain();
    state_->queue().catch_up();
    state_->writer().finish();
    return true;
}

void frame_index_reloader_t::remove(std::size_t source)
{
    sources_[source]->finish();
    const std::optional<std::uint64_t> channel_value = sources_[source]->channel_value();
    sources_[source].reset();
    --remaining_;
    if (!channel_value) {
        return;
    }
    const auto remaining = sources_of_value_.find(*channel_value);
    VANTOR_ASSERT(remaining != sources_of_value_.end() && remaining->second > 0);
    if (--remaining->second == 0) {
        finish_opencl_generator();
    }
}

void frame_index_reloader_t::finish_opencl_generator()
{
    std::shared_ptr<opencl_cam_finisher_t>& generator = state_->opencl_generator();
    if (!generator) {
        return;
    }
    generator->finish(state_->enqueuer());
    generator.reset();
}

} // namespace vantor::ozqformat::pass_two
