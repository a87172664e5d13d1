/*
 * Writes system call events as two timeline views, one with a track per core and one with threads
 * grouped under their processes. Core tracks come from the model up front, whether or not a core
 * has events, while process and thread tracks are defined when an event first needs them. An event
 * appears once in each view under the same job number. Without events, not even the views are
 * defined.
 */
#include "qerb/analysis/syscall_timeline.hpp"

#include <string>

#include "core/types/input_hash.hpp"
#include "qerb/analysis/qerb_trace_xml.hpp"
#include "qerb/analysis/syscall_names.hpp"

namespace vantor::qerb::analysis {

namespace {

constexpr auto per_core = cam_timeline_view_uid_t::qerb_syscall_events_timeline_per_core;
constexpr auto per_thread = cam_timeline_view_uid_t::qerb_syscall_events_timeline_per_thread;

std::string_view name_or_unknown(const pid_tid_entry_t* entry) noexcept
{
    // The mapping file reader adds processes that have no line of their own with an empty name, so
    // an entry can exist and still need the fallback.
    return entry != nullptr && !entry->name.empty() ? std::string_view(entry->name) : std::string_view("Unknown");
}

} // namespace

void write_syscall_timeline(cam_timeline_writer_t& writer, const qerb_trace_xml_t& model,
                            const syscall_events_t& events, const syscall_timeline_threads_t& threads)
{
    if (events.empty()) {
        return;
    }
    define_cam_view(writer, per_core, "Linux Syscalls (per core)");
    define_cam_view(writer, per_thread, "Linux Syscalls (per thread)");

    for (const auto& [core_id, core] : model.cores) {
        define_cam_track(writer, per_core, cam_no_track, core_id,
                         "Cluster " + std::to_string(static_cast<std::uint32_t>(core.cluster_id)) + " - #" +
                             std::to_string(core.relativeid));
    }

    // The tracks defined so far; the tracks are defined in event order.
    input_set_t<std::uint32_t> process_tracks;
    input_set_t<std::uint32_t> thread_tracks;
    std::uint32_t job = 0;
    for (const auto& event : events) {
        const std::string_view call = syscall_name(event.number);
        writer.write_job(per_core, event.start_time, event.core, job, call);

        const auto* entry = find_pid_tid_entry(threads.thread_id_map, event.thread_identifier);
        std::uint32_t parent = cam_no_track;
        if (entry != nullptr) {
            // Thread tracks use the plain thread id, so process tracks are moved above the highest
            // one. With a highest id of 900, process 100 gets track 1001 and cannot clash with
            // thread 100.
            parent = static_cast<std::uint32_t>(entry->process_identifier + threads.highest_thread_unique_id + 1);
            if (process_tracks.insert(parent).second) {
                // A process is named after the thread whose id equals the process id, found in the
                // same map.
                const auto* process = find_pid_tid_entry(threads.thread_id_map, entry->process_identifier);
                define_cam_track(writer, per_thread, cam_no_track, parent,
                                 std::string(name_or_unknown(process)) + " #" +
                                     std::to_string(entry->process_identifier));
            }
        }
        const auto thread_track = static_cast<std::uint32_t>(event.thread_identifier);
        // A thread absent from the map still gets a track, without a parent and labelled like
        // "Unknown #42".
        if (thread_tracks.insert(thread_track).second) {
            define_cam_track(writer, per_thread, parent, thread_track,
                             std::string(name_or_unknown(entry)) + " #" + std::to_string(event.thread_identifier));
        }
        writer.write_job(per_thread, event.start_time, thread_track, job, call);
        ++job;
    }
}

} // namespace vantor::qerb::analysis
