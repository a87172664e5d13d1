#pragma once

// The replay of one VM: pass one left an index of every frame and, per
// external channel, of every message, each entry with its time mapped. The
// reloader merges these sources by time, has each entry decoded into events,
// and after every entry lets the SPE data catch up and the queue release what
// no later entry can precede. At the end it drains the queue and closes what
// is still open at the last written time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/executors/cancellation_view.hpp"
#include "core/types/input_hash.hpp"
#include "ozqformat/capture/ozqformat_progress_step.hpp"
#include "ozqformat/pass_two/vm_pass_two_state.hpp"

namespace vantor::ozqformat::pass_two {

// One source of the replay: the frame index, or the messages of one
// external channel. Entries are replayed in their stored order.
class reload_source_t {
public:
    virtual ~reload_source_t() = default;

    virtual std::uint64_t entry_count() const = 0;
    // The time of the current entry; none once every entry was replayed.
    virtual std::optional<std::int64_t> current_time() const = 0;
    // Replays the current entry and moves past it.
    virtual void replay_next() = 0;
    // Once, when the source is exhausted: a channel's processor ends.
    virtual void finish() = 0;
    // The value of a Dulra graphics channel, which names the OpenCL CAM
    // generator its commands go to; none for every other source.
    virtual std::optional<std::uint64_t> channel_value() const { return std::nullopt; }
    // Whether the source reaches the database writer only through the
    // VM's queue and enqueuer, so that a consumer thread may run beside it.
    virtual bool writes_through_the_queue() const { return false; }
};

class frame_index_reloader_t {
public:
    frame_index_reloader_t(capture::ozqformat_progress_monitor_t& progress, cancellation_view_t cancellation,
                           vm_pass_two_state_t& state) noexcept
        : progress_(&progress), cancellation_(cancellation), state_(&state)
    {}
    frame_index_reloader_t(const frame_index_reloader_t&) = delete;
    frame_index_reloader_t& operator=(const frame_index_reloader_t&) = delete;

    // Sources take part in this order: on equal times the earlier wins.
    void add_source(std::unique_ptr<reload_source_t> source);

    // True when every source was replayed and the closing steps ran; false
    // when cancellation was seen after an entry (nothing is drained then).
    // When every source writes through the queue, released events are
    // consumed on a second thread while entries decode; whatever it
    // consumed is consumed before this returns or throws.
    bool reload();

    std::uint64_t total_entries() const noexcept { return total_entries_; }
    std::size_t source_count() const noexcept { return remaining_; }
    // The comparisons of two sources' current entries the merge made: about
    // the entries times the logarithm of the sources.
    std::uint64_t comparisons() const noexcept { return comparisons_; }

private:
    // A source's current entry: its time (the end of time once the source
    // has none), then the order the source was added in, which wins ties.
    struct pending_t {
        std::int64_t time;
        std::size_t source;
    };

    bool replay();
    bool earlier(const pending_t& a, const pending_t& b) noexcept;
    void push(pending_t pending);
    pending_t pop();
    void remove(std::size_t source);
    void finish_opencl_generator();

    capture::ozqformat_progress_monitor_t* progress_;
    cancellation_view_t cancellation_;
    vm_pass_two_state_t* state_;
    // In the order they were added; null once removed.
    std::vector<std::unique_ptr<reload_source_t>> sources_;
    // A binary min-heap of the current entries of the sources not removed.
    std::vector<pending_t> heap_;
    // The sources not removed yet per Dulra graphics channel value.
    input_map_t<std::uint64_t, std::size_t> sources_of_value_;
    std::size_t remaining_ = 0;
    std::uint64_t total_entries_ = 0;
    std::uint64_t comparisons_ = 0;
};

} // namespace vantor::ozqformat::pass_two
