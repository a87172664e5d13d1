#pragma once

// The records of the agent's store. Every body starts with a common header,
// {u32 record type, u32 core, u64 timestamp in agent ticks}; the rest depends
// on the type and on the capture header (tasks, series, pointer width, the
// core's PMU events). Decoded records are small views: their texts and value
// lists point into the capture or into the codec, and live until the next
// record is decoded.

#include <cstdint>
#include <span>
#include <string_view>

#include "analysis/report/cpu_names.hpp"

namespace vantor::hoskel::codec::v1 {

enum class hoskel_record_type_t : std::uint32_t {
    counter_sample = 1,
    counter_sample_with_pc = 2,
    context_switch = 3,
    custom_counter_sample = 4,
    annotation = 5,
    idle = 6,
    pc_sample = 7,
    pmu_event_value = 8,
    warning = 9,
};

inline constexpr std::size_t record_header_size = 4 + 4 + 8;

enum class hoskel_timestamp_t : std::uint64_t {
    // The timestamp of the record before this one in the store.
    use_last_timestamp = ~std::uint64_t{0},
};

enum class hoskel_task_id_t : std::uint32_t {
    dflt = 0,
};

// The database's reason for a thread's state change; the agent reports
// scheduled and wait_io.
using context_switch_reason_t = ::vantor::analysis::profile::context_switch_reason_t;

struct series_value_t {
    std::uint32_t series = 0;
    std::uint64_t value = 0;

    friend bool operator==(const series_value_t&, const series_value_t&) = default;
};

// Types 1, 2 and 4. PMU values are the difference to the core's previous
// raw value of the slot; custom values are as read.
struct record_sample_t {
    // Series id and value, each series once, in the record's order.
    std::span<const series_value_t> values;
    std::uint64_t time = 0;
    // 0 for types 1 and 4.
    std::uint64_t pc = 0;
    std::uint32_t core = 0;
    std::uint32_t task_id = 0;
    context_switch_reason_t reason = context_switch_reason_t::scheduled;
};

struct record_context_switch_t {
    std::uint64_t time = 0;
    std::uint32_t core = 0;
    std::uint32_t task_id = 0;
    context_switch_reason_t reason = context_switch_reason_t::scheduled;
};

struct record_annotation_t {
    // Without the trailing zero bytes the agent pads with.
    std::string_view text;
    std::uint64_t time = 0;
    std::uint32_t task_id = 0;
    std::uint32_t channel = 0;
    std::uint32_t group = 0;
    std::uint32_t color = 0;
    std::uint8_t type = 0;
};

struct record_idle_t {
    std::uint64_t time = 0;
    std::uint32_t core = 0;
    std::uint32_t task_id = 0;
    context_switch_reason_t reason = context_switch_reason_t::scheduled;
    // True: the core went idle; false: it runs its task again.
    bool idle = false;
};

struct record_pc_sample_t {
    std::uint64_t time = 0;
    std::uint64_t pc = 0;
    std::uint32_t core = 0;
    std::uint32_t task_id = 0;
    context_switch_reason_t reason = context_switch_reason_t::scheduled;
};

// Type 8: a core's PMU event value, passed on as read.
struct record_counter_t {
    std::uint64_t time = 0;
    std::uint32_t core = 0;
    std::uint32_t series = 0;
    std::uint64_t value = 0;
};

struct record_warning_t {
    std::uint64_t time = 0;
    std::uint32_t core = 0;
    std::uint32_t type = 0;
};

} // namespace vantor::hoskel::codec::v1
