/*
 * Reduces what a channel does to lines of text that tests can compare or count by prefix.
 * channel_run_t does all its work in its constructor: it gives a processor a recording_output_t,
 * feeds the bytes, finishes the processor and then the generator, and copies the recording out
 * while the processor that owns it is still alive. Tests then read the copies.
 */
#pragma once

// What the Dulra channel tests share: an output that records everything a
// channel produces, the capture's counters of the example channel, and one
// channel run through its processor.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ozqformat/external/dulra_output.hpp"
#include "ozqformat/external/estate_dulra_uds_data.hpp"

namespace vantor::ozqformat::external::test {

using bytes_t = std::vector<std::uint8_t>;

// Everything a Dulra channel produces, one line each, in order.
class recording_output_t final : public dulra_output_t {
public:
    // Only the category is in hex. Each dependency is followed by a comma, so 1 and 6 give
    // "deps=1,6," and none gives "deps=".
    void note_job(const capture::timestamp_tuple_t& start, events::cam_job_event_t&& e) override
    {
        std::ostringstream line;
        line << "job t=" << start.value << " track=" << e.track << " job=" << e.job << " duration=" << e.duration
             << " category=" << std::hex << e.colour << std::dec << " parent=" << e.aux_value << " " << e.name
             << " deps=";
        for (const auto d : e.dependencies) {
            line << d << ",";
        }
        lines.push_back(line.str());
    }
    void define_track(bool& view_defined, cam_track_uid_t, std::uint32_t parent, cam_track_uid_t track,
                      std::string_view name) override
    {
        // Tells the caller that the view is defined; no line is written for the view itself. The
        // signed cast below prints a parent of 0xFFFFFFFF as -1.
        view_defined = true;
        std::ostringstream line;
        line << "track " << static_cast<std::int32_t>(parent) << " " << static_cast<std::uint32_t>(track) << " "
             << name;
        lines.push_back(line.str());
    }
    // Kept apart from lines, so count() does not see warnings and their position among the events
    // is not recorded.
    void add_warning(warning_t warning) override { warnings.push_back(warning.title + ": " + warning.text); }
    void enqueue(const capture::timestamp_tuple_t& time, events::activity_switch_event_t&& e) override
    {
        std::ostringstream line;
        line << "activity t=" << time.value << " key=" << e.key << " tid=" << (e.task ? e.task->tid : 0)
             << " slot=" << e.slot << " value=" << e.value;
        lines.push_back(line.str());
    }
    // The event must carry a task here, while the activity overload prints 0 for a missing one.
    void enqueue(const capture::timestamp_tuple_t& time, events::counter_event_t&& e) override
    {
        std::ostringstream line;
        line << "counter t=" << time.value << " key=" << e.key << " tid=" << e.task->tid << " value=" << e.value;
        lines.push_back(line.str());
    }
    void enqueue(const capture::timestamp_tuple_t& time, events::annotation_visual_event_t&& e) override
    {
        std::ostringstream line;
        // min() keeps the range inside an image shorter than four bytes.
        line << "image t=" << time.value << " tid=" << e.task.tid << " bytes=" << e.image.size() << " "
             << std::string(e.image.begin(), e.image.begin() + std::min<std::size_t>(4, e.image.size()));
        lines.push_back(line.str());
    }

    // A plain prefix match: "track 1" also counts "track 10", so a prefix needs its closing space
    // to pin a number.
    std::size_t count(std::string_view prefix) const
    {
        return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
    }

    std::vector<std::string> lines;
    std::vector<std::string> warnings;
};

inline capture::detail::capture_counters_t example_counters()
{
    capture::detail::capture_counters_t counters;
    const std::pair<const char*, std::uint32_t> table[] = {
        {"KOV_Dulra-GPU_ACTIVE", 0x100},     {"KOV_Dulra-JS0_ACTIVE", 0x101},     {"KOV_Dulra-Tolbrin_fragment", 0x102},
        {"KOV_Dulra-Tolbrin_vertex", 0x103}, {"KOV_Dulra-Tolbrin_opencl", 0x104}, {"ARM_Cortex-A76_cnt0", 0x105},
    };
    for (const auto& [name, key] : table) {
        auto& description = counters[counter_key_t{key}];
        description.counter.common.counter_name = name;
        description.counter.key = counter_key_t{key};
    }
    return counters;
}

// One channel through its processor, in frames of the given size (0: whole),
// then the end of the VM's channels.
struct channel_run_t {
    explicit channel_run_t(const bytes_t& channel, std::size_t frame = 0)
    {
        auto out = std::make_unique<recording_output_t>();
        // Taken before the move, which hands the ownership to the processor.
        output = out.get();
        estate_dulra_uds_data_t processor(std::move(out), counters, generator);
        // With 10 bytes and a frame of 4 the pieces are 4, 4 and 2. An empty channel makes the
        // step 0, but then the loop does not run and only the finishing calls remain.
        const std::size_t step = frame == 0 ? channel.size() : frame;
        for (std::size_t at = 0; at < channel.size(); at += step) {
            processor.consume(channel.data() + at, std::min(step, channel.size() - at));
        }
        processor.finish();
        // Needs the processor still in scope, as it owns the output that receives what the
        // generator adds here. Those lines belong in the copy below.
        generator->finish_channels(*output);
        lines = output->lines;
        warnings = output->warnings;
        output = nullptr; // gone with the processor
    }

    std::size_t count(std::string_view prefix) const
    {
        return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
    }

    capture::detail::capture_counters_t counters = example_counters();
    std::shared_ptr<opencl::opencl_cam_generator_t> generator = std::make_shared<opencl::opencl_cam_generator_t>();
    recording_output_t* output = nullptr;
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
};

} // namespace vantor::ozqformat::external::test
