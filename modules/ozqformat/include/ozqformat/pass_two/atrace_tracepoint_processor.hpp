#pragma once

// Android trace markers (atrace) in pass two: the text a process wrote to
// the kernel's trace_marker, as a "print" tracepoint carried it, becomes
// flame-chart slices on "Android Flamechart", asynchronous slices on
// "Android Async" and values of atrace counters:
//
//   B|<pid>|<name>             begin a slice (the name keeps further bars)
//   E  or  E|...               end the task's innermost slice
//   C|<pid>|<name>|<value>     an atrace counter's value
//   S|<pid>|<name>|<cookie>    begin an asynchronous slice
//   F|<pid>|<name>|<cookie>    end it
//
// The pid must be decimal but the events carry the caller's task. Slices are
// paired by the database writer's trackers, not here.

#include <cstdint>
#include <string_view>

#include "core/types/task_id.hpp"
#include "ozqformat/capture/detail/atrace_counter_key_mapper.hpp"
#include "ozqformat/pass_two/vm_event_enqueuer.hpp"

namespace vantor::ozqformat::pass_two {

inline constexpr std::string_view atrace_flame_channel = "Android Flamechart";
inline constexpr std::string_view atrace_async_channel = "Android Async";

// One of 0x1000000 to 0x4000000 from the 64-bit FNV-1a hash of the name.
std::uint32_t atrace_name_colour(std::string_view name) noexcept;

class atrace_tracepoint_processor_t {
public:
    atrace_tracepoint_processor_t(vm_event_enqueuer_t& enqueuer, capture::detail::atrace_counter_key_mapper_t& keys,
                                  bool enabled) noexcept
        : enqueuer_(&enqueuer), keys_(&keys), enabled_(enabled)
    {}

    // text: without its trailing newlines. Malformed texts are ignored.
    void process_marker(std::int64_t timestamp, const task_id_t& task, std::string_view text);

    bool enabled() const noexcept { return enabled_; }

private:
    vm_event_enqueuer_t* enqueuer_;
    capture::detail::atrace_counter_key_mapper_t* keys_;
    bool enabled_;
};

} // namespace vantor::ozqformat::pass_two
