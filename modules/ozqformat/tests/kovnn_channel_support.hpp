#pragma once

// A sink and a per-VM state of either pass for the "KOVNN_V1" processor,
// standing in for the passes' own: the sink writes every event it is given
// as one line, the states hold the VM's CAM uid counters as each pass does.

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "core/warning.hpp"
#include "data-source/opencl/cam_uid_allocator.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"
#include "ozqformat/pass_two/vm_event_enqueuer.hpp"

namespace vantor::ozqformat::testing {

inline std::string task_text(const task_id_t& task)
{
    return (task.pid ? std::to_string(*task.pid) : std::string("-")) + "/" + std::to_string(task.tid);
}
inline std::string task_text(const std::optional<task_id_t>& task)
{
    return task ? task_text(*task) : std::string("none");
}

inline std::string list_text(const std::vector<std::uint32_t>& values)
{
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        out += (i == 0 ? "" : ", ") + std::to_string(values[i]);
    }
    return out + "]";
}

// One line per CAM event: its kind, the view, its uids and texts, the task.
inline std::string event_text(const events::cam_view_definition_event_t& e)
{
    return "view " + std::to_string(e.view) + " '" + e.name + "' task " + task_text(e.task);
}
inline std::string event_text(const events::cam_track_definition_event_t& e)
{
    return "track " + std::to_string(e.view) + " parent " + std::to_string(static_cast<std::int32_t>(e.parent_track)) +
           " track " + std::to_string(e.track) + " '" + e.name + "' task " + task_text(e.task);
}
inline std::string event_text(const events::cam_job_start_event_t& e)
{
    return "start " + std::to_string(e.view) + " track " + std::to_string(e.track) + " job " + std::to_string(e.job) +
           " colour " + std::to_string(e.colour) + " '" + e.name + "' '" + e.second_text + "' task " +
           task_text(e.task);
}
inline std::string event_text(const events::cam_job_stop_event_t& e)
{
    return "stop " + std::to_string(e.view) + " job " + std::to_string(e.job) + " task " + task_text(e.task);
}
inline std::string event_text(const events::cam_job_dependencies_event_t& e)
{
    return "dependency " + std::to_string(e.view) + " job " + std::to_string(e.job) + " on " + std::to_string(e.track) +
           " " + list_text(e.dependencies) + " task " + task_text(e.task);
}
inline std::string event_text(const events::cam_job_event_t& e)
{
    return "job " + std::to_string(e.view) + " track " + std::to_string(e.track) + " job " + std::to_string(e.job) +
           " duration " + std::to_string(e.duration) + " colour " + std::to_string(e.colour) + " parent " +
           std::to_string(e.aux_value) + " '" + e.name + "' '" + e.second_text + "' " + list_text(e.dependencies) +
           " task " + task_text(e.task);
}

// "@{4, 10} <event>" for each event, "warning <title>|<text>|<category>|<severity>"
// for each warning.
struct recording_sink_t {
    std::vector<std::string> lines;

    template <typename event_t>
    void enqueue(const capture::timestamp_tuple_t& timestamp, const event_t& event)
    {
        std::ostringstream line;
        line << '@' << timestamp << ' ' << event_text(event);
        lines.push_back(line.str());
    }
    void add_warning(const std::string& title, const std::string& text, warning_category_t category,
                     warning_severity_t severity)
    {
        lines.push_back("warning " + title + "|" + text + "|" + std::to_string(static_cast<int>(category)) + "|" +
                        std::to_string(static_cast<int>(severity)));
    }

    std::vector<std::string> take()
    {
        auto out = std::move(lines);
        lines.clear();
        return out;
    }
};

// The VM's state as pass one has it: the counters themselves.
struct pass_one_like_state_t {
    ds::opencl::cam_uid_allocator_t uids;
    ds::opencl::cam_uid_allocator_t& cam_uids() noexcept { return uids; }
};

// The VM's state as pass two has it: the counters in the VM's enqueuer.
struct pass_two_like_state_t {
    struct enqueuer_t {
        pass_two::cam_unique_id_counters_t counters;
        pass_two::cam_unique_id_counters_t& cam_unique_ids() noexcept { return counters; }
    } queue;
    enqueuer_t& enqueuer() noexcept { return queue; }
};

} // namespace vantor::ozqformat::testing
