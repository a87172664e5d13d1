#pragma once

// The kovnn timeline's drawing surface in a capture: every call of the
// entity model becomes one CAM event of the "Kov NN timeline" view, queued
// at once through the pass's sink. Both passes draw the same events; pass
// one only observes their times, pass two files them.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/task_id.hpp"
#include "data-source/kovnn/camrenderer/i_cam_renderer.hpp"
#include "data-source/opencl/cam_timeline_view_uid.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::external {

inline constexpr auto kovnn_view = cam_timeline_view_uid_t::kovnn_timeline;
inline constexpr std::string_view kovnn_view_name = "Kov NN timeline";

// The VM's pair of CAM uid counters for one pass, shared by all its kovnn
// channels: each allocation adds one to its counter and returns the new
// value, so the first uid of each kind is 1.
template <typename counters_t>
concept cam_uid_counters = requires(counters_t& counters)
{
    static_cast<std::uint32_t>(counters.next_track_uid());
    static_cast<std::uint32_t>(counters.next_job_uid());
};

// A sink that takes an event at a capture timestamp.
template <typename sink_t>
concept timed_event_sink = requires(sink_t& sink, const capture::timestamp_tuple_t& timestamp)
{
    sink.enqueue(timestamp, events::cam_job_stop_event_t{});
};

template <timed_event_sink sink_t, cam_uid_counters counters_t>
class cam_renderer_t final : public ds::kovnn::camrenderer::i_cam_renderer_t {
public:
    using cam_track_uid_t = ds::kovnn::camrenderer::cam_track_uid_t;
    using cam_job_uid_t = ds::kovnn::camrenderer::cam_job_uid_t;

    // Neither the counters nor the sink are owned.
    cam_renderer_t(counters_t& counters, sink_t& sink) noexcept : counters_(&counters), sink_(&sink) {}
    cam_renderer_t(const cam_renderer_t&) = delete;
    cam_renderer_t& operator=(const cam_renderer_t&) = delete;

    cam_track_uid_t next_track_uid() override
    {
        return cam_track_uid_t{static_cast<std::uint32_t>(counters_->next_track_uid())};
    }
    cam_job_uid_t next_job_uid() override
    {
        return cam_job_uid_t{static_cast<std::uint32_t>(counters_->next_job_uid())};
    }

    void define_view(std::uint32_t tid, std::uint64_t time) override
    {
        enqueue(time, events::cam_view_definition_event_t{task(tid), view(), std::string(kovnn_view_name)});
    }

    void define_track(std::uint32_t tid, std::uint64_t time, cam_track_uid_t parent, cam_track_uid_t track,
                      const std::string& name) override
    {
        enqueue(time, events::cam_track_definition_event_t{task(tid), view(), uid(track), uid(parent), name});
    }

    void start_job(std::uint32_t tid, std::uint64_t time, cam_track_uid_t track, cam_job_uid_t job,
                   const std::string& name) override
    {
        enqueue(time, events::cam_job_start_event_t{view(), uid(job), uid(track), 0, task(tid), name, {}});
    }

    void stop_job(std::uint32_t tid, std::uint64_t time, cam_job_uid_t job) override
    {
        enqueue(time, events::cam_job_stop_event_t{view(), uid(job), task(tid)});
    }

    // The event's third uid carries the job depended on; its list stays empty.
    void add_job_dependency(std::uint32_t tid, std::uint64_t time, cam_job_uid_t job, cam_job_uid_t dependency) override
    {
        enqueue(time, events::cam_job_dependencies_event_t{view(), uid(job), uid(dependency), task(tid), {}});
    }

    // Queued at the start; the duration is the unsigned difference, so an end
    // before the start is carried as the runtime sent it.
    void add_job(std::uint32_t tid, std::uint64_t start, std::uint64_t end, cam_track_uid_t track, cam_job_uid_t job,
                 std::string name, std::vector<std::uint32_t> dependencies) override
    {
        events::cam_job_event_t event;
        event.view = view();
        event.job = uid(job);
        event.track = uid(track);
        event.duration = end - start;
        event.task = task(tid);
        event.name = std::move(name);
        event.dependencies = std::move(dependencies);
        enqueue(start, std::move(event));
    }

private:
    static constexpr std::uint32_t view() noexcept { return static_cast<std::uint32_t>(kovnn_view); }
    static task_id_t task(std::uint32_t tid) noexcept { return task_id_t{std::nullopt, tid}; }
    template <typename uid_t>
    static constexpr std::uint32_t uid(uid_t value) noexcept
    {
        return static_cast<std::uint32_t>(value);
    }

    template <typename event_t>
    void enqueue(std::uint64_t time, event_t&& event)
    {
        sink_->enqueue(capture::timestamp_tuple_t{capture::clock_source_t::monotonic, time},
                       std::forward<event_t>(event));
    }

    counters_t* counters_;
    sink_t* sink_;
};

} // namespace vantor::ozqformat::external
