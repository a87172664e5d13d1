#pragma once

// The replay of one VM: pass one left an index of every frame and, per
// external channel, of every message, each entry with its time mapped. The
// reloader merges these sources by time, has each entry decoded into events,
// and after every entry lets the SPE data catch up and the queue release what
// no later entry can precede. At the end it drains the queue and closes what
// is still open at the last written time.

#include <cstdint>
#include <list>
#include <memory>
#include <optional>

#include "core/executors/cancellation_view.hpp"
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
    std::size_t source_count() const noexcept { return sources_.size(); }

private:
    bool replay();
    void remove(std::list<std::unique_ptr<reload_source_t>>::iterator source);
    void finish_opencl_generator();

    capture::ozqformat_progress_monitor_t* progress_;
    cancellation_view_t cancellation_;
    vm_pass_two_state_t* state_;
    std::list<std::unique_ptr<reload_source_t>> sources_;
    std::uint64_t total_entries_ = 0;
};

} // namespace vantor::ozqformat::pass_two
