#pragma once

// The GPU hardware definitions of one VM's Perfetto trace stream, and the
// consumer through which the track hierarchy writes the "Dulra Timeline"
// view and its tracks into the CAM report stream. Definitions may refer to
// ones stored after them, so queues are resolved only once all are read;
// references that do not resolve are warnings, and what they concern is
// left out.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/cam/hw_records.hpp"
#include "core/assertion_failure.hpp"
#include "core/span_utils.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "core/warning_tracker.hpp"
#include "data-source/perfetto/renderstages/cam_hierarchy_manager.hpp"

namespace vantor::analysis::cam {

inline constexpr std::string_view dulra_timeline_warning_title = "Dulra Timeline";
inline constexpr std::int64_t no_process_utid = -1;

// One keyed record of the Perfetto trace stream: its key and its bytes.
struct hw_metadata_record_t {
    std::uint64_t token = 0;
    byte_span_t bytes;
};

// Where the jobs of a render stage go.
struct hw_event_target_t {
    std::uint32_t track_uid = 0;
    const hw_context_record_t* context = nullptr;
};

// writer_t writes the view and track definitions of the report stream:
// write_view(view uid, vm uid, name, process utid) and
// write_track(track uid, parent track uid, name).
template <class writer_t>
class perfetto_metadata_tracker_t final
    : public ::vantor::ds::perfetto::renderstages::renderstage_cam_track_event_consumer_t {
public:
    perfetto_metadata_tracker_t(vm_uid_t vm_uid, writer_t& writer, warning_tracker_t& warnings) noexcept
        : vm_uid_(vm_uid), report_stream_writer_(&writer), warnings_(&warnings)
    {}

    void define_view(std::uint32_t view_uid, std::string name) override
    {
        report_stream_writer_->write_view(view_uid, static_cast<std::int64_t>(vm_uid_), name, no_process_utid);
    }

    // A track under the view has the parent -1, which the report stores as
    // all ones.
    void define_track(std::uint32_t /*view_uid*/, std::int32_t parent_track_uid, std::uint32_t track_uid,
                      std::string name) override
    {
        report_stream_writer_->write_track(track_uid, static_cast<std::uint32_t>(parent_track_uid), name);
    }

    void add_definition(const hw_metadata_record_t& record)
    {
        switch (static_cast<hw_metadata_token_t>(record.token)) {
        case hw_metadata_token_t::hw_queue:
            pending_queues_.push_back(decode_hw_queue(record.bytes));
            return;
        case hw_metadata_token_t::hw_context: {
            const hw_context_record_t context = decode_hw_context(record.bytes);
            const bool inserted = contexts_.emplace(context.uid, context).second;
            VANTOR_ASSERT(inserted);
            return;
        }
        case hw_metadata_token_t::hw_device: {
            const hw_device_record_t device = decode_hw_device(record.bytes);
            // A later device of the stream shares the first one's manager
            // (and so its GPU family): the tracks of both go into one view.
            if (!cam_hierarchy_manager_) {
                cam_hierarchy_manager_ =
                    std::make_unique<::vantor::ds::perfetto::renderstages::cam_hierarchy_manager_t>(*this,
                                                                                                    device.gpu_family);
            }
            devices_.emplace(device.uid, device);
            return;
        }
        }
        VANTOR_FAIL("Unexpected metadata token");
    }

    // Places every queue on its track, in the order of their types; queues
    // of one type keep their stored order.
    void resolve_queues()
    {
        std::stable_sort(
            pending_queues_.begin(), pending_queues_.end(),
            [](const hw_queue_record_t& a, const hw_queue_record_t& b) { return a.queue_type < b.queue_type; });
        for (hw_queue_record_t& queue : pending_queues_) {
            const auto context = contexts_.find(queue.context_uid);
            if (context == contexts_.end()) {
                warn("hw queue #" + std::to_string(queue.uid) + " has a reference to undefined hw context #" +
                     std::to_string(queue.context_uid));
                continue;
            }
            const auto device = devices_.find(context->second.device_uid);
            if (device == devices_.end()) {
                warn("hw context #" + std::to_string(context->second.uid) +
                     " has a reference to undefined hw device #" + std::to_string(context->second.device_uid));
                continue;
            }
            // A device defined at all means the manager exists.
            const std::uint32_t track_uid = cam_hierarchy_manager_->get_queue_track(
                static_cast<std::uint64_t>(device->second.gpu_id), context->second.pid, context->second.context,
                queue.hw_queue_iid, static_cast<::vantor::ds::perfetto::queue_type_t>(queue.queue_type), queue.name);
            const std::uint64_t uid = queue.uid;
            const bool inserted = queues_.emplace(uid, placed_queue_t{std::move(queue), track_uid}).second;
            VANTOR_ASSERT(inserted);
        }
        pending_queues_.clear();
    }

    // The track and context of the event's queue; none, with a warning, when
    // either is undefined.
    std::optional<hw_event_target_t> target_of(const hw_event_record_t& event)
    {
        if (const auto queue = queues_.find(event.queue_uid); queue != queues_.end()) {
            if (const auto context = contexts_.find(queue->second.record.context_uid); context != contexts_.end()) {
                return hw_event_target_t{queue->second.track_uid, &context->second};
            }
        }
        warn("hw event #" + std::to_string(event.event_id) + " has references to undefined resources");
        return std::nullopt;
    }

private:
    struct placed_queue_t {
        hw_queue_record_t record;
        std::uint32_t track_uid = 0;
    };

    void warn(std::string text)
    {
        warnings_->add_warning(std::string(dulra_timeline_warning_title), std::move(text), warning_severity_t::low,
                               warning_category_t::cam);
    }

    vm_uid_t vm_uid_;
    writer_t* report_stream_writer_;
    warning_tracker_t* warnings_;
    std::unique_ptr<::vantor::ds::perfetto::renderstages::cam_hierarchy_manager_t> cam_hierarchy_manager_;
    input_map_t<std::uint64_t, hw_device_record_t> devices_;
    input_map_t<std::uint64_t, hw_context_record_t> contexts_;
    input_map_t<std::uint64_t, placed_queue_t> queues_;
    std::vector<hw_queue_record_t> pending_queues_;
};

} // namespace vantor::analysis::cam
