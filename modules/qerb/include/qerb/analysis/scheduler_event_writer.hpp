#pragma once

// Where the process tree collector puts the scheduling it reads from a
// trace: one scheduler record per event, in the order given. The database
// generator implements it over the capture's scheduler streams (which also
// feed the counter streams' scheduler monitors).

#include <cstdint>

#include "core/types/ids.hpp"

namespace vantor::qerb::analysis {

// The scheduler record states a qerb trace gives.
inline constexpr std::uint32_t scheduler_state_running = 0;
inline constexpr std::uint32_t scheduler_state_idle = 6;

class scheduler_event_writer_t {
public:
    virtual ~scheduler_event_writer_t() = default;

    // The thread runs on the core from time on (state 0), or the core is
    // idle (thread 0, state 6).
    virtual void write_scheduler_event(std::uint64_t time, device_no_t core, unique_thread_id_t thread,
                                       std::uint32_t state) = 0;

protected:
    scheduler_event_writer_t() = default;
    scheduler_event_writer_t(const scheduler_event_writer_t&) = default;
    scheduler_event_writer_t& operator=(const scheduler_event_writer_t&) = default;
};

} // namespace vantor::qerb::analysis
