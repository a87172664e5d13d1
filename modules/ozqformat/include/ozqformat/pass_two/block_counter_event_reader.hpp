#pragma once

// The records of a block_counter frame (or of an indexed part of one) as
// pass two reads them: keys 0 and -1 set the time, key 1 the thread the
// following values belong to (or, with -1, none), key 2 the CPU; every other
// key is a counter value, queued as a static counter event.

#include <cstdint>

#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/pass_two/vm_event_enqueuer.hpp"

namespace vantor::ozqformat::pass_two {

class block_counter_event_reader_t {
public:
    static constexpr std::int32_t key_delta_time = 0;
    static constexpr std::int32_t key_daemon_time = -1;
    static constexpr std::int32_t key_thread = 1;
    static constexpr std::int32_t key_cpu = 2;

    block_counter_event_reader_t(vm_event_enqueuer_t& enqueuer, std::uint32_t cpu) noexcept
        : enqueuer_(&enqueuer), cpu_(cpu)
    {}

    void consume(std::int32_t key, std::int64_t value);

private:
    vm_event_enqueuer_t* enqueuer_;
    std::uint32_t cpu_;
    std::uint32_t thread_ = 0; // 0: none
    bool no_attribution_ = false;
    capture::timestamp_tuple_t timestamp_;
};

} // namespace vantor::ozqformat::pass_two
