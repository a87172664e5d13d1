#pragma once

// The perf attributes a VM's capture announced (pea records), the sample ids
// of each (keys records) and the metric events, with the checks that keep
// every record's id findable.

#include <cstdint>
#include <optional>
#include <set>

#include "core/types/input_hash.hpp"
#include "data-source/perf/perf_attribute_lookup.hpp"
#include "data-source/perf/perf_event_attr.hpp"

namespace vantor::ozqformat::state {

using ds::perf::perf_event_attr_t;

// An event that feeds metrics: the metric keys using it, its code and type.
struct metric_event_t {
    std::set<std::uint32_t> metric_keys;
    std::uint64_t event_code = 0;
    std::uint32_t type = 0; // 0 to 2

    friend bool operator==(const metric_event_t&, const metric_event_t&) = default;
};

class perf_state_tracker_t final : public ds::perf::perf_attribute_lookup_t {
public:
    // Every attribute announced, by attribute key.
    input_map_t<std::uint32_t, perf_event_attr_t> attributes;
    // Sample id to attribute key, from keys records.
    input_map_t<std::uint64_t, std::uint32_t> key_for_id;
    input_map_t<std::uint32_t, metric_event_t> metric_event_keys;
    // The sample_type bits that place the id in every record of the VM (the
    // common sample_type): IDENTIFIER alone, or the first attribute's bits
    // among IP, TID, TIME, ADDR, ID, CPU, STREAM_ID and IDENTIFIER.
    std::uint64_t id_bits = 0;
    // The only attribute's key when its records carry no id.
    std::optional<std::uint32_t> default_key;
    bool has_context_switch = false;

    // The key of a sample id; id 0 falls back to the default key. No allocation.
    std::optional<std::uint32_t> attr_index_for_id(std::uint64_t id) const override;
    const perf_event_attr_t* find_attribute(std::uint32_t key) const override;
};

// Adds a pea record's attribute under its key, or confirms it when the key is
// known. Failures are codec_exception_t code 16 with "no sample_id_all", "key
// reused for different attribs" or "invalid sample_type combination for id
// bits"; after the last one the new attribute stays stored.
void check_perf_attr_key(perf_state_tracker_t& tracker, std::uint32_t key, const perf_event_attr_t& attr);

// Notes that metric_key uses the event event_key; an event key known with
// another code or type fails with code 16 "metric event key mismatched".
void add_metric_event_key(perf_state_tracker_t& tracker, std::uint32_t metric_key, std::uint64_t event_code,
                          std::uint32_t event_key, std::uint32_t type);

std::optional<std::uint32_t> attr_index_for_id(const perf_state_tracker_t& tracker, std::uint64_t id);

const metric_event_t* find_metric_event(const perf_state_tracker_t& tracker, std::uint32_t event_key);

// The keys of the attributes that sample threads: sample_type has TID, and the
// attribute does not set inherit without inherit_stat.
std::set<std::uint32_t> sampled_thread_keys(const perf_state_tracker_t& tracker);

} // namespace vantor::ozqformat::state
