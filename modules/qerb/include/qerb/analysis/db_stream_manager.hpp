#pragma once

// The database streams of a qerb generation over its root writer: the
// scheduler stream, the counter streams (with their scheduler monitors) and
// the registry of the trace's two counters. It is the scheduler event
// writer of the process tree collector: each event becomes a scheduler
// record and is told to the counter streams, so that per-thread counter
// values are spread over the stretches their thread ran.

#include <cstdint>

#include "analysis/db/write/counters/counter_event_streams.hpp"
#include "analysis/db/write/scheduler_event_streams.hpp"
#include "qerb/analysis/qerb_counters.hpp"
#include "qerb/analysis/scheduler_event_writer.hpp"

namespace vantor::qerb::analysis {

template <class root_t>
class db_stream_manager_t final : public scheduler_event_writer_t {
public:
    using counter_streams_t = vantor::analysis::db::write::db_counter_event_streams_t<root_t>;
    using scheduler_streams_t = vantor::analysis::db::write::db_scheduler_event_streams_t<root_t>;

    // A qerb database holds one VM, uid 0. A switch to thread 0 is the core
    // going idle. counter_budget: the run's budget of the counter consumers'
    // stretches.
    db_stream_manager_t(root_t& root, vantor::analysis::db::write::counter_split_budget_t counter_budget)
        : scheduler_(root, qerb_vm), counters_(root, qerb_vm, /*idle_mode=*/true, std::move(counter_budget))
    {}

    // The counter stream consumer of a kind: its key is given on first use
    // and its definition kept for the counters document.
    vantor::analysis::db::write::counter_event_stream_consumer_t* counter_stream(qerb_counter_kind_t kind)
    {
        const auto key = registry_.key_for(kind);
        return counters_.get_or_create(key, registry_.definitions());
    }

    void write_scheduler_event(std::uint64_t time, device_no_t core, unique_thread_id_t thread,
                               std::uint32_t state) override
    {
        const auto timestamp = static_cast<std::int64_t>(time);
        scheduler_.write_context_switch(timestamp, core, thread, state);
        counters_.on_context_switch(timestamp, core, thread, state);
    }

    // Completes every stream; write failures reach the caller. The counter
    // consumers own their streams, so they close as the manager is destroyed.
    void close_scheduler_stream() { scheduler_.close(); }

    const qerb_counter_registry_t& registry() const noexcept { return registry_; }
    counter_streams_t& counter_streams() noexcept { return counters_; }
    scheduler_streams_t& scheduler_streams() noexcept { return scheduler_; }

    static constexpr vm_uid_t qerb_vm{0};

private:
    qerb_counter_registry_t registry_;
    scheduler_streams_t scheduler_;
    counter_streams_t counters_;
};

} // namespace vantor::qerb::analysis
