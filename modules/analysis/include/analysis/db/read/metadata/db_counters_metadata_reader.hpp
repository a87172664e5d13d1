#pragma once

// The counters of a database as counters.xml records them. Read once when the
// metadata is loaded, then only read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analysis/db/metric_event_type.hpp"
#include "core/types/input_hash.hpp"
#include "core/xml/counter_attributes.hpp"
#include "core/xml/spe_target_description.hpp"

namespace vantor::analysis::db::read {

// A counter's description for one VM; every VM entry read from one element
// shares the description.
template <typename counter_t>
struct counter_vm_entry_t {
    std::shared_ptr<const counter_t> counter;
    std::uint32_t max_device_no = 0;
};

// Counter key -> VM id -> entry.
template <typename counter_t>
using counter_vm_map_t = input_map_t<std::uint32_t, input_map_t<std::uint64_t, counter_vm_entry_t<counter_t>>>;

struct metric_event_t {
    std::string name;
    std::uint32_t key = 0;
    metric_event_type_t type = metric_event_type_t::none;

    friend bool operator==(const metric_event_t&, const metric_event_t&) = default;
};

// A metric's events by PMU event code, iterated in document order.
class metric_event_map_t {
public:
    using value_type = std::pair<std::uint32_t, metric_event_t>;

    // False (and no change) when code is present already.
    bool insert(std::uint32_t code, metric_event_t event);

    [[nodiscard]] const metric_event_t* find(std::uint32_t code) const noexcept;
    [[nodiscard]] bool contains(std::uint32_t code) const noexcept { return index_.contains(code); }
    [[nodiscard]] std::size_t size() const noexcept { return events_.size(); }
    [[nodiscard]] bool empty() const noexcept { return events_.empty(); }
    [[nodiscard]] auto begin() const noexcept { return events_.begin(); }
    [[nodiscard]] auto end() const noexcept { return events_.end(); }

    friend bool operator==(const metric_event_map_t& a, const metric_event_map_t& b) { return a.events_ == b.events_; }

private:
    std::vector<value_type> events_;
    input_map_t<std::uint32_t, std::size_t> index_;
};

struct metric_vm_properties_t {
    metric_event_map_t events;
    std::uint32_t key = 0;
    std::uint32_t sampling_event_key = 0;
    std::uint64_t sample_period = 0;
    std::uint64_t strobe_period = 0;
    bool ebs_based = false;

    friend bool operator==(const metric_vm_properties_t&, const metric_vm_properties_t&) = default;
};

struct metric_record_t {
    capture_counter_attributes_t counter;
    input_map_t<std::uint64_t, metric_vm_properties_t> per_vm;
};

struct counters_metadata_t {
    counter_vm_map_t<std::string> atrace_counters;
    counter_vm_map_t<capture_counter_attributes_t> static_counters;
    counter_vm_map_t<counter_basic_properties_t> kernel_annotation_counters;
    counter_vm_map_t<counter_basic_properties_t> userspace_annotation_counters;
    // VM id -> device number -> description.
    input_map_t<std::uint64_t, input_map_t<std::uint32_t, std::shared_ptr<const spe_target_description_t>>> spe_targets;
    // In document order.
    std::vector<metric_record_t> metrics;
};

// The counters of directory / "counters.xml"; empty when the file is missing,
// malformed or lacks its `counters` root. Every entry must belong to VM 0,
// device numbers must fit the counter's core count, and no counter key, metric
// VM, event code or SPE device may repeat: a violation throws
// assertion_failure_t with the reader's text ("Unexpected VM field in
// counters.xml", "vm_inserted", "Unexpected type attribute value in metric
// defintion", "inserted", "Unexpected max_device_no field in counters.xml",
// "Duplicate counter in counters.xml: (...", "Missing SPE description element
// in counters.xml", "Duplicate SPE in counters.xml"). Invalid counter and SPE
// attributes throw the counter and SPE parsers' codec errors.
counters_metadata_t read_counters_metadata(const std::filesystem::path& directory);

} // namespace vantor::analysis::db::read
