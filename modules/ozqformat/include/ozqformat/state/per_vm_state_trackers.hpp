#pragma once

// What pass one learns of one VM, and what pass two reads of it: its clocks,
// kernel symbols, perf attributes (with the one map of sample ids to
// attribute keys), tracepoint formats and ftrace headers, kernel release and
// perf capabilities.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "data-source/ftrace/tracepoint_format.hpp"
#include "ozqformat/capture/uname_version.hpp"
#include "ozqformat/state/kallsyms_tracker.hpp"
#include "ozqformat/state/perf_state_tracker.hpp"
#include "ozqformat/state/timestamp_tracker.hpp"

namespace vantor::ozqformat::state {

struct per_vm_state_trackers_t {
    per_vm_state_trackers_t(frame_index_t& frame_index, vm_uid_t uid) : timestamp_tracker(frame_index), vm_uid(uid) {}
    per_vm_state_trackers_t(const per_vm_state_trackers_t&) = delete;
    per_vm_state_trackers_t& operator=(const per_vm_state_trackers_t&) = delete;

    timestamp_tracker_t timestamp_tracker;
    vm_uid_t vm_uid;
    kallsyms_tracker_t kallsyms_tracker;
    // Its key_for_id is the VM's one map of sample ids to attribute keys.
    perf_state_tracker_t perf_state;
    // By tracepoint id; the first format of an id stays.
    input_map_t<std::uint64_t, ds::ftrace::tracepoint_format_t> tracepoint_formats;
    // By the part of the name after its last '/'; the first id of a name stays.
    std::map<std::string, std::uint64_t, std::less<>> tracepoint_ids;
    // The latest of each header record, absent until one arrives.
    std::optional<std::vector<ds::ftrace::tracepoint_field_t>> ftrace_header_page;
    std::optional<ds::ftrace::tracepoint_header_event_t> ftrace_header_event;
    // From the summary's "uname"; not valid without one.
    capture::perfprotocol::uname_version_t kernel_version;
    // The summary says perf could record system-wide, read tracepoints or
    // see context switches.
    bool any_perf_capability = false;
};

} // namespace vantor::ozqformat::state
