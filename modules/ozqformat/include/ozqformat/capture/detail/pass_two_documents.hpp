#pragma once

// The metadata documents of a capture database, written from what pass two
// and pass one left: devices.xml, counters.xml, executable_paths.xml,
// applications.xml, kernel-symbols.xml, warnings.xml, virtual-machines.xml
// and summary.txt, in this order, each complete before the next. state.xml
// marks a complete database: it is written on its own, last, once the
// database files are closed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "analysis/capture_summary.hpp"
#include "analysis/kallsyms_entry.hpp"
#include "core/types/ids.hpp"
#include "ozqformat/capture/core_cluster_map.hpp"
#include "ozqformat/capture/detail/atrace_counter_key_mapper.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"
#include "ozqformat/capture/detail/single_vm_spe_target_description_mapper.hpp"
#include "ozqformat/capture/detail/static_counter_series_mapper.hpp"
#include "ozqformat/capture/detail/unique_thread_id_allocator.hpp"
#include "ozqformat/pass_two/vm_pass_two_state.hpp"
#include "ozqformat/state/per_vm_state_trackers.hpp"

namespace vantor::ozqformat::capture::detail {

struct pass_two_document_inputs_t {
    pass_two::vm_pass_two_state_t& state;
    const capture_xml_properties_t& properties;
    const state::per_vm_state_trackers_t& vm;
    const static_counter_series_mapper_t& static_counters;
    const single_vm_spe_target_description_mapper_t& spe_targets;
    const atrace_counter_key_mapper_t& atrace_counter_keys;
    const pass_two::executable_path_pool_t& pool;
    const pass_two::referenced_executable_paths_t& referenced_paths;
    unique_thread_id_allocator_t& allocator;
    std::span<const ds::lnx::kallsyms_entry_t> kernel_symbols;
    const perfprotocol::core_cluster_map_t& cores;
    const std::optional<pass_one::first_summary_t>& first_summary;
    const pass_one::summary_attributes_t& summary_attributes;
    const pass_one::metadata_records_t& metadata;
    const std::set<vm_uid_t>& application_mode_vms;
    // Called once devices.xml, the first document, is complete.
    std::function<void()> first_document_written = {};
};

// What state.xml says of the database.
struct pass_two_state_document_t {
    std::string capture_name;
    std::int64_t stop_time = 0; // the VM's duration
    bool application_mode = false;
    bool backtraces_enabled = true;
};

// Refuses, before anything is replayed, a capture whose counters.xml could
// not be written: codec_exception_t code 16 "metric has no period-sampled
// cycles event: key <key>" for the first such metric by key.
void check_metric_sampling_events(const state::perf_state_tracker_t& perf_state);

// Writes every document but state.xml into directory and returns what
// state.xml is to say. Failures, each an exception that leaves the later
// documents unwritten:
// - a document that cannot be written: codec_exception_t code 0;
// - counters.xml: a metric whose events hold no period-sampled cycles
//   event, codec_exception_t code 16 "metric has no period-sampled cycles
//   event: key <key>"; the broken invariants of counters that got streams
//   without definitions, or devices that their two streams disagree on;
// - a negative VM duration: "vm_duration >= delta_timestamp_t::zero".
pass_two_state_document_t write_pass_two_documents(const std::filesystem::path& directory,
                                                   const pass_two_document_inputs_t& inputs);

// state.xml, with time unit nanoseconds.
void write_pass_two_state_document(const std::filesystem::path& directory, std::string_view edition,
                                   const pass_two_state_document_t& document);

} // namespace vantor::ozqformat::capture::detail
