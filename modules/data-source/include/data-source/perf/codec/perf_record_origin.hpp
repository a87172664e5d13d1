#pragma once

// Which CPU and task a perf record belongs to, from its attribute and the
// fields of its sample or trailer.

#include <cstdint>
#include <optional>

#include "core/types/task_id.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "data-source/perf/perf_event_attr.hpp"

namespace vantor::ds::perf {

// The record's own cpu field when its attribute is known and samples CPU;
// otherwise the device of the frame block that holds the record.
constexpr std::uint32_t perf_record_cpu(const perf_event_attr_t* attribute, std::uint32_t sampled_cpu,
                                        std::uint32_t frame_device_no) noexcept
{
    return attribute != nullptr && (attribute->sample_type & perf_sample_cpu) != 0 ? sampled_cpu : frame_device_no;
}

// The record's task, known only when its attribute is known and samples TID.
// A negative pid or tid (perf's -1) is the idle task {0, 0}; tid 0 stands for
// the process's main thread. The pid is always present.
inline std::optional<task_id_t> perf_record_task(const perf_event_attr_t* attribute, std::uint32_t pid,
                                                 std::uint32_t tid)
{
    if (attribute == nullptr || (attribute->sample_type & perf_sample_tid) == 0) {
        return std::nullopt;
    }
    if (static_cast<std::int32_t>(pid) < 0 || static_cast<std::int32_t>(tid) < 0) {
        return task_id_t{0, 0};
    }
    return task_id_t{pid, tid != 0 ? tid : pid};
}

} // namespace vantor::ds::perf
