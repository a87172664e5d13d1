#pragma once

// The capture's documents folded into one record, so that neither pass reads
// them again: captured.xml (protocol, target, GPUs, counters, SPE sources),
// events.xml (the counter definitions and SPE descriptions) and the capture's
// counters.xml (warnings, clusters and cores). Pass one builds a second record
// from it with the sanitised CPU clusters; pass two works with that one.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "analysis/db/device_metadata.hpp"
#include "analysis/db/write/counters/counter_consumer_description.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "core/xml/counters_xml.hpp"
#include "core/xml/events_xml.hpp"
#include "core/xml/spe_target_description.hpp"
#include "ozqformat/xml/captured_xml.hpp"

namespace vantor::ozqformat::capture::detail {

// Every counter of the capture with its ftrace expression compiled once;
// copies share the expression. By key: what is made from them (stream
// registrations, the GPU counter slots) follows this order.
using capture_counters_t = std::map<counter_key_t, analysis::db::write::counter_consumer_description_t>;

struct capture_xml_properties_t {
    xml::captured_protocol_t protocol;
    // One record per distinct key; the first counter of a key wins.
    capture_counters_t counters;
    // By SPE key.
    input_map_t<std::uint32_t, spe_target_description_t> spe_descriptions;
    // The full ftrace tracepoint name ("group/event") and its event part, of
    // each counter that names one; the last counter of a name wins.
    std::map<std::string, counter_key_t, std::less<>> tracepoints_by_name;
    std::map<std::string, counter_key_t, std::less<>> tracepoints_by_event;
    analysis::db::cluster_names_t cluster_names;
    // For a sanitised cluster that replaced exactly one counters.xml cluster,
    // that cluster's name; empty in the full record.
    analysis::db::cluster_names_t source_cluster_names;
    std::map<std::uint32_t, cluster_no_t> core_to_cluster;
    std::uint32_t core_count = 0;
    std::string target_name;
    std::set<vantor::xml::warning_entry_t> other_warnings;
    // The largest GPU generation of the capture's GPUs and counters; 0 for none.
    std::int32_t gpu_generation = 0;
    bool off_cpu_profiling = false;
    // Unless captured.xml says backtrace_processing="none".
    bool backtraces_enabled = true;
};

// The full record. Takes other_warnings and the cores' clusters out of the
// counters.xml model. Fails with codec_exception_t code 7 for a tracepoint
// name that is not "group/event" ("Invalid ftrace 'tracepoint' field expects
// full name for event"), code 6 for an SPE source without a description in
// events.xml ("References SPE description that is missing from events.xml"),
// and the assertion "inserted" for two SPE sources with one key.
capture_xml_properties_t make_capture_xml_properties(const xml::captured_xml_t& captured,
                                                     vantor::xml::counters_xml_t& counters,
                                                     const vantor::xml::events_xml_t& events);

// The record pass two works with: the clusters replaced by the sanitised
// ones, which are moved in, and every counter's cluster looked up again.
capture_xml_properties_t make_pass_one_properties(const capture_xml_properties_t& full,
                                                  analysis::db::cluster_names_t cluster_names,
                                                  std::map<std::uint32_t, cluster_no_t> core_to_cluster);

// The name of the CPU cluster a counter counts on, from its counter-set name;
// none for a counter without one.
std::optional<std::string> cluster_name_of_counter(const capture_counter_attributes_t& counter);

// The cluster whose name is the counter's cluster name; the lowest number of
// a name that two clusters share.
std::optional<cluster_no_t> cluster_of_counter(const analysis::db::cluster_names_t& clusters,
                                               const capture_counter_attributes_t& counter);

} // namespace vantor::ozqformat::capture::detail
