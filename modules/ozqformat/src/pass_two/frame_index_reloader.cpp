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
    sources_.push_back(std::move(source));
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
    while (!sources_.empty()) {
        // The earliest current entry; the first source wins a tie.
        auto best = sources_.end();
        std::int64_t best_time = end_of_time;
        for (auto it = sources_.begin(); it != sources_.end(); ++it) {
            const std::int64_t candidate = (*it)->current_time().value_or(end_of_time);
            if (best == sources_.end() || candidate < best_time) {
                best = it;
                best_time = candidate;
            }
        }
        VANTOR_ASSERT_MSG(best != sources_.end(), "earliest_index_best != earliest_index_end");
        if (!(*best)->current_time()) {
            // A source that had no entry at all.
            remove(best);
            continue;
        }

        (*best)->replay_next();
        if (!(*best)->current_time()) {
            remove(best);
        }
        replay_time = std::max(replay_time, best_time);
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

void frame_index_reloader_t::remove(std::list<std::unique_ptr<reload_source_t>>::iterator source)
{
    (*source)->finish();
    const std::optional<std::uint64_t> channel_value = (*source)->channel_value();
    sources_.erase(source);
    if (!channel_value) {
        return;
    }
    const bool value_remains = std::any_of(sources_.begin(), sources_.end(),
                                           [&](const auto& other) { return other->channel_value() == channel_value; });
    if (!value_remains) {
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
