/*
 * Lets a test drive a database writer, or a complete pass-two state, and then check the log lines
 * the stream families produced and the files left on disk. Events sent through a fixture go to the
 * consumer, which calls the families; the five recording families append to one shared log, so its
 * lines also show the order of calls across families. A fixture's members are declared in
 * dependency order, because construction follows declaration and destruction reverses it. The
 * files may be read only after the writer or state is gone and the root is closed, and the close
 * methods keep that order.
 */
#pragma once

// Test support of pass two: a capture database in a temporary directory,
// written through the real root and read back through the real reader, and
// recording stand-ins for the record writers of the stream families, which
// log one line per call.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/mapped_file.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/db/pass_two_stream_families.hpp"
#include "ozqformat/pass_two/linux_task_state_tracker.hpp"
#include "ozqformat/pass_two/vm_sorted_event_consumer.hpp"
#include "temporary_directory.hpp"

namespace vantor::ozqformat::test {

using bytes_t = std::vector<std::uint8_t>;

// Returns the whole file as bytes. A file that is missing or cannot be opened gives an empty
// vector, not an error, so a wrong path shows up only later, when the bytes are used.
inline bytes_t read_file_bytes(const std::filesystem::path& path)
{
    // Binary mode keeps platforms that translate line ends from changing the bytes.
    std::ifstream in(path, std::ios::binary);
    return bytes_t(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// index.db and data.db in a directory of their own.
class capture_db_files_t {
public:
    using read_root_t = ::vantor::db::read::db_root_base_t<::vantor::db::db_root_type_key_t>;

    // In a temporary directory of its own unless a directory is given.
    explicit capture_db_files_t(std::optional<std::filesystem::path> directory = std::nullopt)
        : directory_(std::move(directory))
    {}

    std::filesystem::path index_path() const { return directory() / "index.db"; }
    std::filesystem::path data_path() const { return directory() / "data.db"; }

    // The root owns both file sinks, so destroying the root also destroys them. Each call makes
    // new sinks on the same two paths, so use one root at a time per object.
    std::unique_ptr<db::capture_root_t> open_root(const ::vantor::db::dbgen_feature_flags_t& flags) const
    {
        return std::make_unique<db::capture_root_t>(flags, std::make_unique<binary_file_sink_t>(index_path()),
                                                    std::make_unique<binary_file_sink_t>(data_path()), 64);
    }

    // After the root was closed or destroyed.
    std::unique_ptr<read_root_t> read(const ::vantor::db::dbgen_feature_flags_t& flags) const
    {
        // The two files are taken differently: the index is loaded into memory and parsed under
        // the flags, while data.db is mapped. The writer fixture passes the same flags here that
        // it opened the root with.
        const bytes_t index = read_file_bytes(index_path());
        return std::make_unique<read_root_t>(::vantor::db::read::open_db_page_file(mapped_file_t(data_path())),
                                             ::vantor::db::read::parse_db_metadata_file(flags, index));
    }

    // Chosen on each call and not stored, so the object holds no reference into itself. The
    // temporary directory member is constructed even when a directory was given; it is then simply
    // not used for the paths.
    const std::filesystem::path& directory() const { return directory_ ? *directory_ : temporary_.path(); }

private:
    ::vantor::testing::temporary_directory_t temporary_;
    // Empty means that the paths lie in the temporary directory.
    std::optional<std::filesystem::path> directory_;
};

// The id of the child (key) of a parent in a children map, if any.
inline std::optional<std::uint64_t> find_child(const ::vantor::db::read::db_children_map_t& map, std::uint64_t parent,
                                               std::uint64_t key)
{
    // Works in two steps, parent first and then key. With a map of {1: {7: 12}}, parent 1 and key
    // 7 give 12, while (1, 8) and (2, 7) both give no value, so a caller cannot tell an unknown
    // parent from an unknown key.
    const auto children = map.find(parent);
    if (children == map.end()) {
        return std::nullopt;
    }
    // The optional is spelled out in the return below because nullopt and a plain integer have no
    // common type for the conditional operator.
    const auto found = children->second.find(key);
    return found == children->second.end() ? std::nullopt : std::optional<std::uint64_t>(found->second);
}

// Gives a missing thread a word of its own, so that it stays distinct from thread id 0, which is
// written as "0".
inline std::string thread_text(std::optional<unique_thread_id_t> thread)
{
    return thread ? std::to_string(static_cast<std::uint64_t>(*thread)) : std::string("none");
}

// Recording families: every call becomes one line of the shared log.
struct family_log_t {
    // In call order over all families that share this log, so a test can compare the sequence and
    // not only the content.
    std::vector<std::string> lines;

    // Streams the parts one after another and puts nothing between them, so callers write the
    // spaces and "name=" labels themselves: add("counters.finish ", 50) logs "counters.finish 50".
    // A bool appears as 0 or 1.
    template <class... parts_t>
    void add(const parts_t&... parts)
    {
        // A new stream per call, so no text or formatting carries over from one line to the next.
        std::ostringstream line;
        (line << ... << parts);
        lines.push_back(line.str());
    }
};

// Besides logging, this family has to answer a question, so its constructor takes the reply to
// give. Its lines start with "counters.".
class recording_counter_family_t final : public db::counter_stream_family_t {
public:
    recording_counter_family_t(family_log_t& log, std::optional<std::uint64_t> activity_core_count)
        : log_(&log), activity_core_count_(activity_core_count)
    {}

    void preregister_static_counter(counter_key_t key) override { log_->add("counters.preregister ", key); }
    // Gives the reply from the constructor whatever the kind and key are, and logs both so that a
    // test can check what was asked. The kind is logged as its underlying number.
    std::optional<std::uint64_t> find_activity_stream(events::counter_key_kind_t kind, std::int32_t key) override
    {
        log_->add("counters.find_activity_stream kind=", static_cast<int>(kind), " key=", key);
        return activity_core_count_;
    }
    void write_activity_switch(std::int64_t t, const events::activity_switch_event_t& e, device_no_t device,
                               std::optional<unique_thread_id_t> thread) override
    {
        log_->add("counters.activity_switch t=", t, " slot=", e.slot, " device=", device,
                  " thread=", thread_text(thread), " value=", e.value);
    }
    void write_activity_stop(std::int64_t t, const events::activity_stop_event_t& e,
                             std::optional<unique_thread_id_t> thread) override
    {
        log_->add("counters.activity_stop t=", t, " slot=", e.slot, " thread=", thread_text(thread));
    }
    // The line leaves out the event's key kind and device. Two counter events that differ only in
    // those produce the same line, so a test that cares about them needs another way to look.
    void write_counter(std::int64_t t, const events::counter_event_t& e,
                       std::optional<unique_thread_id_t> thread) override
    {
        log_->add("counters.counter t=", t, " key=", e.key, " thread=", thread_text(thread), " value=", e.value);
    }
    void write_idle(std::int64_t t, const events::idle_event_t& e) override
    {
        log_->add("counters.idle t=", t, " core=", e.core, " online=", e.online);
    }
    void finish(std::int64_t last_timestamp) override { log_->add("counters.finish ", last_timestamp); }

private:
    // Not owned. The log must outlive the family, which is why the fixtures declare it before the
    // member that owns the families.
    family_log_t* log_;
    std::optional<std::uint64_t> activity_core_count_;
};

// Event texts and names go into the log verbatim. The events arrive by non-const reference, but
// this family only reads them, so the caller's event is unchanged after the call.
class recording_annotation_family_t final : public db::annotation_stream_family_t {
public:
    explicit recording_annotation_family_t(family_log_t& log) : log_(&log) {}

    // The one annotation call here whose thread is optional, hence thread_text; the others receive
    // a definite thread id and stream it directly.
    void write_bookmark(std::int64_t t, events::annotation_bookmark_event_t& e,
                        std::optional<unique_thread_id_t> thread) override
    {
        log_->add("annotations.bookmark t=", t, " thread=", thread_text(thread), " text=", e.text);
    }
    void write_text(std::int64_t t, events::annotation_text_event_t& e, unique_thread_id_t thread) override
    {
        log_->add("annotations.text t=", t, " thread=", thread, " text=", e.text);
    }
    void write_channel_name(std::int64_t t, events::annotation_text_name_channel_event_t& e,
                            unique_thread_id_t thread) override
    {
        log_->add("annotations.channel_name t=", t, " thread=", thread, " name=", e.name);
    }
    void write_group_name(std::int64_t t, events::annotation_text_name_group_event_t& e,
                          unique_thread_id_t thread) override
    {
        log_->add("annotations.group_name t=", t, " thread=", thread, " name=", e.name);
    }
    void async_begin(std::int64_t t, events::annotation_text_async_begin_event_t& e, unique_thread_id_t thread) override
    {
        log_->add("annotations.async_begin t=", t, " thread=", thread, " cookie=", e.cookie);
    }
    void async_end(std::int64_t t, events::annotation_text_async_end_event_t& e, unique_thread_id_t thread) override
    {
        log_->add("annotations.async_end t=", t, " thread=", thread, " cookie=", e.cookie);
    }
    void flame_push(std::int64_t t, events::annotation_text_flame_push_event_t& e, unique_thread_id_t thread) override
    {
        log_->add("annotations.flame_push t=", t, " thread=", thread, " name=", e.name);
    }
    void flame_pop(std::int64_t t, events::annotation_text_flame_pop_event_t&, unique_thread_id_t thread) override
    {
        log_->add("annotations.flame_pop t=", t, " thread=", thread);
    }
    // Logs the size of the image and not its content, so images of equal size cannot be told apart
    // in the log.
    void write_visual(std::int64_t t, events::annotation_visual_event_t& e, unique_thread_id_t thread) override
    {
        log_->add("annotations.visual t=", t, " thread=", thread, " bytes=", e.image.size());
    }
    void finish(std::int64_t last_timestamp) override { log_->add("annotations.finish ", last_timestamp); }

private:
    family_log_t* log_;
};

// The overloads share two method names and differ by event type, so the logged prefix is what
// shows which overload was chosen. Lines starting with "cam." and lines starting with "gpu." both
// come from this family.
class recording_cam_family_t final : public db::cam_stream_family_t {
public:
    explicit recording_cam_family_t(family_log_t& log) : log_(&log) {}

    void write_cam(std::int64_t t, events::cam_job_dependencies_event_t&,
                   std::optional<unique_thread_id_t> thread) override
    {
        log_->add("cam.job_dependencies t=", t, " thread=", thread_text(thread));
    }
    void write_cam(std::int64_t t, events::cam_job_event_t& e, std::optional<unique_thread_id_t> thread) override
    {
        log_->add("cam.job t=", t, " duration=", e.duration, " thread=", thread_text(thread));
    }
    void write_cam(std::int64_t t, events::cam_job_start_event_t&, std::optional<unique_thread_id_t> thread) override
    {
        log_->add("cam.job_start t=", t, " thread=", thread_text(thread));
    }
    void write_cam(std::int64_t t, events::cam_job_stop_event_t&, std::optional<unique_thread_id_t> thread) override
    {
        log_->add("cam.job_stop t=", t, " thread=", thread_text(thread));
    }
    void write_cam(std::int64_t t, events::cam_track_definition_event_t& e,
                   std::optional<unique_thread_id_t> thread) override
    {
        log_->add("cam.track t=", t, " name=", e.name, " thread=", thread_text(thread));
    }
    void write_cam(std::int64_t t, events::cam_view_definition_event_t& e,
                   std::optional<unique_thread_id_t> thread) override
    {
        log_->add("cam.view t=", t, " name=", e.name, " thread=", thread_text(thread));
    }
    // The GPU timeline overloads receive no thread and log only the time. A test can check that an
    // event arrived, of which type and when, but none of its fields.
    void write_gpu_timeline(std::int64_t t, events::frame_event_t&) override { log_->add("gpu.frame t=", t); }
    void write_gpu_timeline(std::int64_t t, events::submit_event_t&) override { log_->add("gpu.submit t=", t); }
    void write_gpu_timeline(std::int64_t t, events::render_pass_event_t&) override
    {
        log_->add("gpu.render_pass t=", t);
    }
    void write_gpu_timeline(std::int64_t t, events::dispatch_event_t&) override { log_->add("gpu.dispatch t=", t); }
    void write_gpu_timeline(std::int64_t t, events::trace_rays_event_t&) override { log_->add("gpu.trace_rays t=", t); }
    void write_gpu_timeline(std::int64_t t, events::image_transfer_event_t&) override
    {
        log_->add("gpu.image_transfer t=", t);
    }
    void write_gpu_timeline(std::int64_t t, events::buffer_transfer_event_t&) override
    {
        log_->add("gpu.buffer_transfer t=", t);
    }
    void write_gpu_timeline(std::int64_t t, events::acceleration_structure_build_event_t&) override
    {
        log_->add("gpu.as_build t=", t);
    }
    void write_gpu_timeline(std::int64_t t, events::acceleration_structure_transfer_event_t&) override
    {
        log_->add("gpu.as_transfer t=", t);
    }
    void write_gpu_timeline(std::int64_t t, events::timeline_hw_event_t&) override
    {
        log_->add("gpu.timeline_hw t=", t);
    }

private:
    family_log_t* log_;
};

// Logs a record whether or not its write flag is set, and puts the flag on the line. A test can
// therefore see the records that were passed on without being meant for writing.
class recording_spe_family_t final : public db::spe_stream_family_t {
public:
    explicit recording_spe_family_t(family_log_t& log) : log_(&log) {}

    void on_spe_record(std::int64_t t, events::spe_record_event_t& e, pass_two::tracked_thread_t& thread,
                       bool write) override
    {
        // The pc is streamed as a plain number, so expected lines hold it in decimal: 0x1000
        // appears as 4096.
        log_->add("spe.record t=", t, " pc=", e.pc, " thread=", thread.utid, " write=", write);
    }
    void on_thread_exit(std::int64_t t, unique_thread_id_t thread) override
    {
        log_->add("spe.thread_exit t=", t, " thread=", thread);
    }

private:
    family_log_t* log_;
};

// Uses two prefixes: "backtraces." for samples and thread notices, "scheduler." for the context
// switch and thread exit writes. One thread exit can thus show up under either prefix, depending
// on which method was called.
class recording_backtrace_family_t final : public db::backtrace_stream_family_t {
public:
    explicit recording_backtrace_family_t(family_log_t& log) : log_(&log) {}

    void on_thread_backtrace(std::int64_t t, events::thread_backtrace_event_t& e, pass_two::tracked_thread_t& thread,
                             bool write) override
    {
        log_->add("backtraces.sample t=", t, " cpu=", e.cpu, " thread=", thread.utid, " write=", write);
    }
    void on_thread_switched_in(std::int64_t t, unique_thread_id_t thread) override
    {
        log_->add("backtraces.switched_in t=", t, " thread=", thread);
    }
    void on_thread_exit(std::int64_t t, unique_thread_id_t thread) override
    {
        log_->add("backtraces.thread_exit t=", t, " thread=", thread);
    }
    // The state is logged as the number received, with no translation to a name.
    void write_context_switch(std::int64_t t, std::uint32_t cpu, unique_thread_id_t thread,
                              std::uint32_t state) override
    {
        log_->add("scheduler.switch t=", t, " cpu=", cpu, " thread=", thread, " state=", state);
    }
    void write_thread_exit(std::int64_t t, unique_thread_id_t thread) override
    {
        log_->add("scheduler.thread_exit t=", t, " thread=", thread);
    }
    void end_of_capture(std::int64_t last_timestamp) override
    {
        log_->add("backtraces.end_of_capture ", last_timestamp);
    }

private:
    family_log_t* log_;
};

// A factory of recording families over one log.
inline db::pass_two_stream_family_factory_t
recording_families(family_log_t& log, std::optional<std::uint64_t> activity_core_count = std::nullopt)
{
    // The log is captured by reference and the count by value, so the log must outlive both the
    // factory and the families it makes. Each call builds a new set of families, and all sets
    // append to the same log. The consumer passed in is not used.
    return [&log, activity_core_count](db::db_writer_event_consumer_t&) {
        db::pass_two_stream_families_t families;
        families.counters = std::make_unique<recording_counter_family_t>(log, activity_core_count);
        families.annotations = std::make_unique<recording_annotation_family_t>(log);
        families.cam = std::make_unique<recording_cam_family_t>(log);
        families.spe = std::make_unique<recording_spe_family_t>(log);
        families.backtraces = std::make_unique<recording_backtrace_family_t>(log);
        return families;
    };
}

// A writer over a database in a temporary directory, with recording
// families unless others are given, and the sorted-event consumer in front
// of it.
struct writer_fixture_t {
    // Members are initialized in the order of their declaration, not of this list: the log already
    // exists when recording_families takes its address through a reference, although the list does
    // not mention it. An empty factory tests false and selects the recording families; when a
    // factory is given, activity_core_count has no effect.
    explicit writer_fixture_t(const ::vantor::db::dbgen_feature_flags_t& switches,
                              std::optional<std::uint64_t> activity_core_count = std::nullopt,
                              db::pass_two_stream_family_factory_t families = {})
        : flags(switches), root(files.open_root(flags)), tracker(vm_uid_t{0}, allocator, pool, referenced, {}),
          writer(std::make_unique<db::db_writer_event_consumer_t>(
              flags, vm_uid_t{0}, *root, tracker, false, false, input_set_t<counter_key_t>{},
              families ? std::move(families) : recording_families(log, activity_core_count))),
          dispatch(tracker, *writer)
    {}

    // Takes the event by value, so a test can pass a temporary while the consumer still gets a
    // modifiable object. Changes made on the way stay in this copy.
    template <class event_t>
    void send(std::int64_t timestamp, event_t event)
    {
        dispatch(timestamp, event);
    }

    // Completes the database and reads it back.
    std::unique_ptr<capture_db_files_t::read_root_t> close()
    {
        // The writer was built on *root, so it goes first, while the root is still open; reading
        // comes last, after the root and its sinks are gone. Call this once, and send nothing
        // afterwards, because dispatch was built on the writer destroyed here. The log stays
        // readable.
        writer.reset();
        root->close();
        root.reset();
        return files.read(flags);
    }

    ::vantor::db::dbgen_feature_flags_t flags;
    // Declared before root, whose sinks are opened on these paths.
    capture_db_files_t files;
    std::unique_ptr<db::capture_root_t> root;
    capture::detail::unique_thread_id_allocator_t allocator;
    pass_two::executable_path_pool_t pool;
    pass_two::referenced_executable_paths_t referenced;
    // Follows the allocator, pool and referenced paths, which its constructor takes.
    pass_two::linux_task_state_tracker_t tracker;
    // Declared before writer, so that the families owned through the writer are destroyed before
    // the log they point to, also when a test ends without calling close.
    family_log_t log;
    std::unique_ptr<db::db_writer_event_consumer_t> writer;
    // Last, because it is built from tracker and *writer.
    pass_two::vm_sorted_event_consumer_t dispatch;
};
} // namespace vantor::ozqformat::test

#include "ozqformat/pass_two/vm_pass_two_state.hpp"

namespace vantor::ozqformat::test {

// What a pass-two state refers to: a perf capture's properties (protocol
// 9.6.5 unless given), an empty VM state, the prebuilt objects, an
// identity-like time mapping (delta values are the times) and no kernel
// symbols.
struct pass_two_inputs_fixture_t {
    // The mappers are constructed from properties and timesync before the body runs, so the
    // protocol is filled in after they exist. Tests do the same with counter definitions, adding
    // them to properties once the fixture is complete.
    explicit pass_two_inputs_fixture_t(std::uint32_t protocol = 965)
        : vm_state(frame_index, vm_uid_t{0}), static_counters(properties), tracepoint_counters(properties),
          spe_targets(properties), timestamp_mapper(timesync), spe_timestamp_mapper(timesync),
          data_files(std::filesystem::temp_directory_path())
    {
        properties.protocol.type = xml::capture_protocol_type_t::perf;
        properties.protocol.protocol = protocol;
    }

    // Passes this fixture's own properties, VM state, data files and time mappings to inputs_over,
    // so the long list of inputs is written in one place only.
    pass_two::vm_pass_two_state_t::inputs_t inputs(const ::vantor::db::dbgen_feature_flags_t& flags,
                                                   db::capture_root_t& root,
                                                   db::pass_two_stream_family_factory_t families)
    {
        return inputs_over(flags, root, std::move(families), properties, vm_state, data_files, timestamp_mapper,
                           spe_timestamp_mapper);
    }

    // The same over a capture of its own: what pass one read of it and its
    // time mappings; the prebuilt objects are this fixture's.
    pass_two::vm_pass_two_state_t::inputs_t
    inputs_over(const ::vantor::db::dbgen_feature_flags_t& flags, db::capture_root_t& root,
                db::pass_two_stream_family_factory_t families,
                const capture::detail::capture_xml_properties_t& capture_properties,
                const state::per_vm_state_trackers_t& vm, capture::data_mapping_set_t& files,
                const capture::timestamp_mapper_t& mapper, const capture::spe_timestamp_mapper_t& spe_mapper)
    {
        // The values are matched by position. The two neighbouring false values have the same
        // type, so swapping them would still compile. The pool, referenced paths, allocator and
        // counter mappers are this fixture's members, so several states built from one fixture are
        // given the same objects.
        return pass_two::vm_pass_two_state_t::inputs_t{
            flags,
            vm_uid_t{0},
            root,
            pool,
            capture_properties,
            vm,
            static_counters,
            cpufreq_counters,
            tracepoint_counters,
            atrace_counter_keys,
            spe_targets,
            referenced,
            allocator,
            mapper,
            pass_two::spe_data_inputs_t{capture::detail::aux_data_loader_t(files, {}), {}, {}, spe_mapper},
            kernel_mappings,
            false,
            false,
            std::move(families),
            nullptr};
    }

    // First, because the static counter, tracepoint and SPE target mappers below are constructed
    // from it.
    capture::detail::capture_xml_properties_t properties;
    // Must precede vm_state, which is constructed over it.
    state::frame_index_t frame_index;
    state::per_vm_state_trackers_t vm_state;
    capture::detail::static_counter_series_mapper_t static_counters;
    capture::detail::cpufreq_counter_series_mapper_t cpufreq_counters;
    capture::detail::tracepoint_counter_series_mapper_t tracepoint_counters;
    capture::detail::atrace_counter_key_mapper_t atrace_counter_keys;
    capture::detail::single_vm_spe_target_description_mapper_t spe_targets;
    pass_two::executable_path_pool_t pool;
    pass_two::referenced_executable_paths_t referenced;
    capture::detail::unique_thread_id_allocator_t allocator;
    // Left at its default and declared before the two time mappers that are built from it.
    capture::timesync_info_t timesync;
    capture::timestamp_mapper_t timestamp_mapper;
    capture::spe_timestamp_mapper_t spe_timestamp_mapper;
    // Set up with the system's temporary directory, not with the directory that holds a test's
    // database.
    capture::data_mapping_set_t data_files;
    ds::lnx::kallsyms_module_mappings_t kernel_mappings;
};

// A pass-two state over a database in a temporary directory, with recording
// families unless others are given.
struct pass_two_state_fixture_t {
    // The recording families are made without an activity core count here, so find_activity_stream
    // replies with no value. A test that needs another reply passes its own factory.
    explicit pass_two_state_fixture_t(const ::vantor::db::dbgen_feature_flags_t& switches, std::uint32_t protocol = 965,
                                      db::pass_two_stream_family_factory_t families = {})
        : flags(switches), inputs(protocol), root(files.open_root(flags)),
          state(std::make_unique<pass_two::vm_pass_two_state_t>(
              inputs.inputs(flags, *root, families ? std::move(families) : recording_families(log))))
    {}

    // Completes the database.
    void close()
    {
        // The state was built on *root and therefore goes before it. Nothing is read back here: a
        // test that wants the content calls files.read(flags) afterwards. Both pointers are null
        // from then on, so neither a second close nor any use of the state is possible.
        state.reset();
        root->close();
        root.reset();
    }

    ::vantor::db::dbgen_feature_flags_t flags;
    capture_db_files_t files;
    // Precedes state, which is built from what this member hands out, and so also outlives it.
    pass_two_inputs_fixture_t inputs;
    std::unique_ptr<db::capture_root_t> root;
    // Declared before state for the same reason as in the writer fixture: the recording families
    // point to it until the state is destroyed.
    family_log_t log;
    std::unique_ptr<pass_two::vm_pass_two_state_t> state;
};

} // namespace vantor::ozqformat::test
