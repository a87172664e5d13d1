/*
 * Writes CAM events, GPU layer timeline events and render stages into three of the consumer's
 * stream sets. A write_cam overload builds the codec record for its event and sends it to the CAM
 * streams. GPU layer events are reduced by layer_fields to a tuple of references, which
 * write_layer writes under a tag derived from the event kind, while render stages go to the
 * Perfetto trace streams untagged. define_opencl_track works apart from the class and writes the
 * definitions of the OpenCL view and its tracks.
 */
#include "ozqformat/db/cam_stream_family.hpp"

#include <tuple>
#include <utility>

#include "analysis/db/codec/cam_capture_record.hpp"
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"

namespace vantor::ozqformat::db {
namespace {

namespace codec = ::vantor::db::codec;

// The frame event therefore gets tag 0, and the other layer events count up from it.
constexpr std::size_t first_gpu_layer_timeline_kind = events::event_kind_v<events::frame_event_t>;

// The GPU layer timeline records, one line per tag: the tag is the event's
// kind less 30, the fields follow it in this order.
auto layer_fields(const events::frame_event_t& e)
{
    // std::tie keeps references, so the tuple is usable only while the event lives; write_layer
    // uses it within one expression. The order here is the order of the fields in the record, so
    // swapping two of them changes the stored layout.
    return std::tie(e.frame_id, e.value, e.gpu_timestamp);
}
auto layer_fields(const events::submit_event_t& e)
{
    return std::tie(e.value, e.submit_id, e.gpu_timestamp);
}
auto layer_fields(const events::render_pass_event_t& e)
{
    // The values are listed one by one, so their number is fixed by this line: four for a render
    // pass, three for a dispatch or trace rays event.
    return std::tie(e.tag_id, e.values[0], e.values[1], e.values[2], e.values[3], e.debug_labels, e.attachments);
}
auto layer_fields(const events::dispatch_event_t& e)
{
    return std::tie(e.tag_id, e.values[0], e.values[1], e.values[2], e.debug_labels);
}
auto layer_fields(const events::trace_rays_event_t& e)
{
    return std::tie(e.tag_id, e.values[0], e.values[1], e.values[2], e.debug_labels);
}
// This overload and the three after it list the same four fields, so it is the tag that tells
// their records apart.
auto layer_fields(const events::image_transfer_event_t& e)
{
    return std::tie(e.tag_id, e.value, e.type, e.debug_labels);
}
auto layer_fields(const events::buffer_transfer_event_t& e)
{
    return std::tie(e.tag_id, e.value, e.type, e.debug_labels);
}
auto layer_fields(const events::acceleration_structure_build_event_t& e)
{
    return std::tie(e.tag_id, e.value, e.type, e.debug_labels);
}
auto layer_fields(const events::acceleration_structure_transfer_event_t& e)
{
    return std::tie(e.tag_id, e.value, e.type, e.debug_labels);
}

// A render stage: five values, three optional values, the labels, the
// optional command kind.
auto render_stage_fields(const events::timeline_hw_event_t& e)
{
    // The optional members are tied as they are, so whether one is set remains visible to
    // write_timeline_hw.
    return std::tie(e.duration, e.queue_uid, e.submission_id, e.sequence_id, e.event_id, e.render_target, e.render_pass,
                    e.command_buffer, e.labels, e.command_kind);
}

class db_cam_stream_family_t final : public cam_stream_family_t {
public:
    // Keeps pointers into the stream sets and owns none of them, so the sets have to outlive this
    // object.
    explicit db_cam_stream_family_t(pass_two_stream_sets_t& sets)
        : cam_(&sets.cam), layer_timeline_(&sets.gpu_layer_timeline), perfetto_trace_(&sets.perfetto_trace)
    {}

    // The job uid, then the event's third uid, which its producers fill
    // with the job it links to.
    void write_cam(std::int64_t timestamp, events::cam_job_dependencies_event_t& e,
                   std::optional<unique_thread_id_t> thread) override
    {
        // The dependencies are moved out of the event, which is why it is taken by non-const
        // reference. Nothing after this call should read them, and the same event cannot be
        // written a second time; cam_job_event_t is treated alike.
        cam_->write(timestamp, e.view, thread,
                    codec::cam_job_dependencies_record_t{e.job, e.track, std::move(e.dependencies)});
    }

    void write_cam(std::int64_t timestamp, events::cam_job_event_t& e,
                   std::optional<unique_thread_id_t> thread) override
    {
        // This event brings its own duration, so one record describes the whole job, where the
        // start and stop overloads below write two.
        cam_->write(timestamp, e.view, thread,
                    codec::cam_job_record_t{e.track, e.job, static_cast<std::int64_t>(e.duration), e.colour,
                                            static_cast<std::uint32_t>(e.aux_value), std::move(e.dependencies), e.name,
                                            e.second_text});
    }

    void write_cam(std::int64_t timestamp, events::cam_job_start_event_t& e,
                   std::optional<unique_thread_id_t> thread) override
    {
        cam_->write(timestamp, e.view, thread,
                    codec::cam_job_start_record_t{e.track, e.job, e.colour, e.name, e.second_text});
    }

    void write_cam(std::int64_t timestamp, events::cam_job_stop_event_t& e,
                   std::optional<unique_thread_id_t> thread) override
    {
        // Holds nothing but the job uid. The track, colour and texts are in the start record with
        // the same uid.
        cam_->write(timestamp, e.view, thread, codec::cam_job_stop_record_t{e.job});
    }

    void write_cam(std::int64_t timestamp, events::cam_track_definition_event_t& e,
                   std::optional<unique_thread_id_t> thread) override
    {
        cam_->write(timestamp, e.view, thread, codec::cam_track_definition_record_t{e.parent_track, e.track, e.name});
    }

    // The view's process: the pair's.
    void write_cam(std::int64_t timestamp, events::cam_view_definition_event_t& e,
                   std::optional<unique_thread_id_t> thread) override
    {
        // Looked up once and used both to choose where the record goes and to fill its process
        // field, so the two cannot differ.
        const unique_thread_id_t process = cam_->process_of(thread);
        cam_->write_to_process(timestamp, e.view, process,
                               codec::cam_view_definition_record_t{e.view, static_cast<std::int64_t>(process), e.name});
    }

    // A virtual method cannot be a template, so each layer event type has its own override that
    // forwards to write_layer. A new type needs such an override and a layer_fields overload as
    // well.
    void write_gpu_timeline(std::int64_t timestamp, events::frame_event_t& e) override { write_layer(timestamp, e); }
    void write_gpu_timeline(std::int64_t timestamp, events::submit_event_t& e) override { write_layer(timestamp, e); }
    void write_gpu_timeline(std::int64_t timestamp, events::render_pass_event_t& e) override
    {
        write_layer(timestamp, e);
    }
    void write_gpu_timeline(std::int64_t timestamp, events::dispatch_event_t& e) override { write_layer(timestamp, e); }
    void write_gpu_timeline(std::int64_t timestamp, events::trace_rays_event_t& e) override
    {
        write_layer(timestamp, e);
    }
    void write_gpu_timeline(std::int64_t timestamp, events::image_transfer_event_t& e) override
    {
        write_layer(timestamp, e);
    }
    void write_gpu_timeline(std::int64_t timestamp, events::buffer_transfer_event_t& e) override
    {
        write_layer(timestamp, e);
    }
    void write_gpu_timeline(std::int64_t timestamp, events::acceleration_structure_build_event_t& e) override
    {
        write_layer(timestamp, e);
    }
    void write_gpu_timeline(std::int64_t timestamp, events::acceleration_structure_transfer_event_t& e) override
    {
        write_layer(timestamp, e);
    }
    void write_gpu_timeline(std::int64_t timestamp, events::timeline_hw_event_t& e) override
    {
        perfetto_trace_->write_timeline_hw(timestamp, render_stage_fields(e));
    }

private:
    template <class event_t>
    void write_layer(std::int64_t timestamp, const event_t& e)
    {
        // Worked out at compile time: with the frame event at kind 30, an event of kind 33 gets
        // tag 3. The subtraction is unsigned, so a kind below the frame event's would wrap to a
        // huge number, and the cast to eight bits leaves room for tags up to 255. Renumbering the
        // event kinds changes the stored tags.
        constexpr std::size_t tag = events::event_kind_v<event_t> - first_gpu_layer_timeline_kind;
        layer_timeline_->write(timestamp, static_cast<std::uint8_t>(tag), layer_fields(e));
    }

    cam_stream_set_t* cam_;
    tessly_timeline_stream_set_t* layer_timeline_;
    perfetto_trace_stream_set_t* perfetto_trace_;
};

} // namespace

std::unique_ptr<cam_stream_family_t> make_cam_stream_family(db_writer_event_consumer_t& consumer)
{
    return std::make_unique<db_cam_stream_family_t>(consumer.stream_sets());
}

// Writes a track definition, preceded on the first call by those of the view and its host track.
// The caller keeps view_defined and has to pass the same flag for later tracks, or the view is
// defined again.
void define_opencl_track(bool& view_defined, std::uint32_t host_track, db_writer_event_consumer_t& consumer,
                         std::uint32_t parent_track, std::uint32_t track, std::string_view name)
{
    const bool write = consumer.cam_enabled();
    cam_stream_set_t& cam = consumer.stream_sets().cam;
    const auto view = static_cast<std::uint32_t>(opencl_view);
    // cam_definition_key takes the place of the timestamp, so definitions share one key however
    // late they are made, and they belong to the system-wide process rather than to a thread's.
    const auto put = [&](const codec::cam_capture_record_t& record) {
        cam.write_to_process(codec::cam_definition_key, view, unique_thread_id_t::system_wide, record);
    };
    if (!view_defined) {
        if (write) {
            put(codec::cam_view_definition_record_t{view, static_cast<std::int64_t>(unique_thread_id_t::system_wide),
                                                    opencl_view_name});
            // Has cam_invalid_uid in the parent's place. It is written ahead of the caller's
            // track, so a parent_track equal to host_track is already defined when that record
            // follows.
            put(codec::cam_track_definition_record_t{codec::cam_invalid_uid, host_track, opencl_host_track_name});
        }
        // Set whether or not anything was written, so the first branch is taken once per flag.
        view_defined = true;
    }
    if (write) {
        put(codec::cam_track_definition_record_t{parent_track, track, name});
    }
}

} // namespace vantor::ozqformat::db
