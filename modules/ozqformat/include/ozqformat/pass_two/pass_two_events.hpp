#pragma once

// The events of pass two. Every item decoded from a capture (a proc record, a
// perf record, an SPE record, an ftrace or atrace line, an annotation, a
// record of an external channel) becomes one of these plain values; the
// time-ordered queue keeps its time beside it and hands it on in time order.
// Events own their texts and vectors, so an event may outlive the frame it
// came from, and a consumer may move them out.
//
// The kind of an event is its index in event_variant_t. The queue stores it
// and the dispatch is indexed by it, so the order of the variant is fixed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/container/flat_map.hpp>

#include "core/types/build_id.hpp"
#include "core/types/task_id.hpp"
#include "core/warning.hpp"
#include "data-source/perf/codec/perf_record_parsers.hpp"
#include "ozqformat/pass_two/flat_event_codec.hpp"

namespace vantor::ozqformat::events {

// Counter series key kinds.
enum class counter_key_kind_t : std::uint8_t {
    userspace_annotation_counter = 0,
    atrace_counter = 1,
    static_counter = 2,
    metric = 3,
    kernel_annotation_counter = 4,
};

// The colour producers give when the source names none: opaque light grey.
inline constexpr std::uint32_t default_annotation_colour = 0xFFD0D0D0;
// The invalid CAM view, track or job identifier; a track whose parent is it is
// a top-level track.
inline constexpr std::uint32_t invalid_cam_uid = 0xFFFFFFFF;

// 0
struct activity_stop_event_t {
    std::optional<std::uint32_t> device_no;
    std::optional<task_id_t> task;
    std::int32_t key = 0;
    counter_key_kind_t key_kind{};
    std::uint32_t slot = 0;
};

// 1
struct activity_switch_event_t {
    std::optional<std::uint32_t> device_no;
    std::optional<task_id_t> task;
    std::int32_t key = 0;
    counter_key_kind_t key_kind{};
    // The index of the activity in the series' list; the writer clamps it.
    std::uint32_t slot = 0;
    std::int32_t value = 0;
};

// 2
struct annotation_bookmark_event_t {
    std::optional<task_id_t> task;
    std::uint32_t colour = 0;
    std::string text;
};

// 3
struct annotation_text_event_t {
    task_id_t task;
    std::uint64_t channel_set = 0;
    std::int32_t channel = 0;
    std::uint32_t colour = 0;
    std::string text;
};

// 4: the group comes before the channel here; the record puts the channel
// first.
struct annotation_text_name_channel_event_t {
    task_id_t task;
    std::uint64_t channel_set = 0;
    std::uint32_t group = 0;
    std::int32_t channel = 0;
    std::string name;
};

// 5
struct annotation_text_name_group_event_t {
    task_id_t task;
    std::uint64_t channel_set = 0;
    std::uint32_t group = 0;
    std::string name;
};

// 6: cookie pairs a begin with its end.
struct annotation_text_async_begin_event_t {
    task_id_t task;
    std::uint32_t cookie = 0;
    std::uint32_t colour = 0;
    std::string channel_name;
    std::string name;
};

// 7
struct annotation_text_async_end_event_t {
    task_id_t task;
    std::uint32_t cookie = 0;
    std::string channel_name;
};

// 8
struct annotation_text_flame_push_event_t {
    task_id_t task;
    std::uint32_t colour = 0;
    std::string channel_name;
    std::string name;
};

// 9
struct annotation_text_flame_pop_event_t {
    task_id_t task;
    std::string channel_name;
};

// 10: the image as the source sent it.
struct annotation_visual_event_t {
    task_id_t task;
    std::string text;
    std::vector<std::uint8_t> image;
};

// 11
struct cam_job_dependencies_event_t {
    std::uint32_t view = 0;
    std::uint32_t job = 0;
    std::uint32_t track = 0;
    std::optional<task_id_t> task;
    std::vector<std::uint32_t> dependencies;
};

// 12: the event's time is the job's start.
struct cam_job_event_t {
    std::uint32_t view = 0;
    std::uint32_t job = 0;
    std::uint32_t track = 0;
    std::uint64_t duration = 0; // ns
    std::uint32_t colour = 0;
    std::int32_t aux_value = -1; // carried into the record unchanged; -1 for none
    std::optional<task_id_t> task;
    std::string name;
    std::string second_text;
    std::vector<std::uint32_t> dependencies;
};

// 13
struct cam_job_start_event_t {
    std::uint32_t view = 0;
    std::uint32_t job = 0;
    std::uint32_t track = 0;
    std::uint32_t colour = 0;
    std::optional<task_id_t> task;
    std::string name;
    std::string second_text;
};

// 14
struct cam_job_stop_event_t {
    std::uint32_t view = 0;
    std::uint32_t job = 0;
    std::optional<task_id_t> task;
};

// 15
struct cam_track_definition_event_t {
    task_id_t task;
    std::uint32_t view = 0;
    std::uint32_t track = 0;
    std::uint32_t parent_track = invalid_cam_uid;
    std::string name;
};

// 16
struct cam_view_definition_event_t {
    task_id_t task;
    std::uint32_t view = 0;
    std::string name;
};

// 17
struct counter_event_t {
    std::optional<std::uint32_t> device_no;
    std::optional<task_id_t> task;
    std::int32_t key = 0;
    counter_key_kind_t key_kind{};
    std::int64_t value = 0;
};

// 18: online is true when the core leaves idle or comes online.
struct idle_event_t {
    std::uint32_t core = 0;
    bool online = false;
};

// 19
struct spe_record_event_t {
    using counters_t = boost::container::flat_map<std::uint8_t, std::uint16_t>;

    std::uint32_t cpu = 0;
    task_id_t task; // the task active on that CPU
    std::uint64_t pc = 0;
    counters_t counters;
    std::uint64_t events = 0;
    std::uint16_t data_source = 0;
    std::uint8_t operation_class = 0;
    std::uint8_t operation_subclass = 0;
    // 1 events present, 2 data source present, 4 operation type present.
    std::uint8_t operation_field_bits = 0;
    std::int64_t delta = 0; // since the previous record of the thread on the CPU
    bool has_delta = false;
};

struct perf_counter_value_t {
    std::uint32_t key = 0;
    std::uint64_t value = 0;

    friend bool operator==(const perf_counter_value_t&, const perf_counter_value_t&) = default;
};

// What a sample was taken for.
enum class sample_classification_t : std::uint32_t {
    // A tick of the cpu-clock or task-clock software event.
    clock = 0,
    // A sample that produced counter values.
    counter = 1,
    // A context switch: the software context-switches event, or a scheduler
    // switch tracepoint.
    context_switch = 2,
    // A sample of a metric's event.
    metric = 3,
};

// 20
struct thread_backtrace_event_t {
    std::uint32_t classification = 0; // sample_classification_t
    std::uint32_t switch_state = 0;
    std::uint32_t cpu = 0;
    task_id_t task;
    // Begins with a perf context marker; never empty.
    std::vector<std::uint64_t> call_chain;
    ds::perf::perf_register_values_t registers;
    std::vector<perf_counter_value_t> counter_values;
};

// 21: task runs on the CPU from this time on.
struct thread_context_switch_event_t {
    task_id_t task;
    std::uint32_t cpu = 0;
    std::uint32_t state = 0;
};

// 22
struct thread_exit_event_t {
    task_id_t task;
};

// 23
struct thread_fork_event_t {
    std::optional<task_id_t> parent;
    task_id_t child;
};

// 24: the /proc/<pid>/maps text of the process; the task has its pid.
struct thread_linux_maps_event_t {
    task_id_t task;
    std::string maps;
};

// 25
struct thread_mmap_event_t {
    task_id_t task;
    std::uint64_t page_offset = 0;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::string file_name;
    build_id_t build_id;
};

// 26: the task has its pid.
struct thread_properties_event_t {
    std::optional<task_id_t> parent;
    task_id_t task;
    std::string name;
    std::string executable;
    std::string maps;
};

// 27: exec is the comm-exec flag of the perf record.
struct thread_rename_event_t {
    task_id_t task;
    std::string name;
    bool exec = false;
};

// 28 (over void) and 29 (over an optional task).
template <class task_t>
struct warning_event_t {
    task_t task;
    warning_t warning;
};

template <>
struct warning_event_t<void> {
    warning_t warning;
};

// 30: the third field is the frame's raw GPU timestamp.
struct frame_event_t {
    std::int64_t frame_id = 0;
    std::int64_t value = 0;
    std::int64_t gpu_timestamp = 0;
};

// 31: the third field is the submission's raw GPU timestamp.
struct submit_event_t {
    std::int64_t value = 0;
    std::int64_t submit_id = 0;
    std::int64_t gpu_timestamp = 0;
};

// The channel's 64-bit attachment value: its low 32 bits are the attachment
// type (RenderpassAttachmentType), bits 32-39, 40-47 and 48-55 the three
// one-byte values. Stored as it came, never re-mapped.
struct render_pass_attachment_t {
    std::uint32_t type = 0;
    std::array<std::uint8_t, 3> values{};

    static constexpr render_pass_attachment_t from_value(std::uint64_t value) noexcept
    {
        return {static_cast<std::uint32_t>(value),
                {static_cast<std::uint8_t>(value >> 32), static_cast<std::uint8_t>(value >> 40),
                 static_cast<std::uint8_t>(value >> 48)}};
    }

    // As the GPU layer timeline stream stores it: the type packed, then the
    // three bytes raw.
    auto fields() const { return std::tie(type, values[0], values[1], values[2]); }
    auto fields() { return std::tie(type, values[0], values[1], values[2]); }
    friend bool operator==(const render_pass_attachment_t&, const render_pass_attachment_t&) = default;
};

// 32
struct render_pass_event_t {
    std::int64_t tag_id = 0;
    std::array<std::uint32_t, 4> values{};
    std::vector<std::string> debug_labels;
    std::vector<render_pass_attachment_t> attachments;
};

// 33, 34
struct dispatch_event_t {
    std::int64_t tag_id = 0;
    std::array<std::int64_t, 3> values{};
    std::vector<std::string> debug_labels;
};

struct trace_rays_event_t {
    std::int64_t tag_id = 0;
    std::array<std::int64_t, 3> values{};
    std::vector<std::string> debug_labels;
};

// 35 to 38: type is the channel's transfer or build type code.
struct image_transfer_event_t {
    std::int64_t tag_id = 0;
    std::int64_t value = 0;
    std::uint32_t type = 0;
    std::vector<std::string> debug_labels;
};

struct buffer_transfer_event_t {
    std::int64_t tag_id = 0;
    std::int64_t value = 0;
    std::uint32_t type = 0;
    std::vector<std::string> debug_labels;
};

struct acceleration_structure_build_event_t {
    std::int64_t tag_id = 0;
    std::int64_t value = 0;
    std::uint32_t type = 0;
    std::vector<std::string> debug_labels;
};

struct acceleration_structure_transfer_event_t {
    std::int64_t tag_id = 0;
    std::int64_t value = 0;
    std::uint32_t type = 0;
    std::vector<std::string> debug_labels;
};

// 39: one GPU render stage of the Perfetto channel.
struct timeline_hw_event_t {
    std::int64_t duration = 0;
    std::int64_t queue_uid = 0;
    std::int64_t submission_id = 0;
    std::int64_t sequence_id = 0;
    std::int64_t event_id = 0;
    std::optional<std::int64_t> render_target;
    std::optional<std::int64_t> render_pass;
    std::optional<std::int64_t> command_buffer;
    std::vector<std::string> labels;
    std::optional<std::uint32_t> command_kind;
};

using event_variant_t =
    std::variant<activity_stop_event_t, activity_switch_event_t, annotation_bookmark_event_t, annotation_text_event_t,
                 annotation_text_name_channel_event_t, annotation_text_name_group_event_t,
                 annotation_text_async_begin_event_t, annotation_text_async_end_event_t,
                 annotation_text_flame_push_event_t, annotation_text_flame_pop_event_t, annotation_visual_event_t,
                 cam_job_dependencies_event_t, cam_job_event_t, cam_job_start_event_t, cam_job_stop_event_t,
                 cam_track_definition_event_t, cam_view_definition_event_t, counter_event_t, idle_event_t,
                 spe_record_event_t, thread_backtrace_event_t, thread_context_switch_event_t, thread_exit_event_t,
                 thread_fork_event_t, thread_linux_maps_event_t, thread_mmap_event_t, thread_properties_event_t,
                 thread_rename_event_t, warning_event_t<void>, warning_event_t<std::optional<task_id_t>>, frame_event_t,
                 submit_event_t, render_pass_event_t, dispatch_event_t, trace_rays_event_t, image_transfer_event_t,
                 buffer_transfer_event_t, acceleration_structure_build_event_t, acceleration_structure_transfer_event_t,
                 timeline_hw_event_t>;

inline constexpr std::size_t event_kind_count = std::variant_size_v<event_variant_t>;

namespace detail {

template <class event_t, class variant_t>
struct kind_of_t;

template <class event_t, class... events_t>
struct kind_of_t<event_t, std::variant<events_t...>> {
    static constexpr std::size_t value = [] {
        constexpr std::array<bool, sizeof...(events_t)> matches{std::is_same_v<event_t, events_t>...};
        std::size_t found = sizeof...(events_t);
        for (std::size_t i = 0; i < matches.size(); ++i) {
            if (matches[i]) {
                found = i;
            }
        }
        return found;
    }();
    static_assert(value < sizeof...(events_t), "not a pass-two event type");
};

} // namespace detail

// The kind of an event type: its index in event_variant_t.
template <class event_t>
inline constexpr std::size_t event_kind_v = detail::kind_of_t<std::remove_cvref_t<event_t>, event_variant_t>::value;

static_assert(event_kind_count == 40);
static_assert(event_kind_v<activity_stop_event_t> == 0);
static_assert(event_kind_v<activity_switch_event_t> == 1);
static_assert(event_kind_v<annotation_bookmark_event_t> == 2);
static_assert(event_kind_v<annotation_text_event_t> == 3);
static_assert(event_kind_v<annotation_text_name_channel_event_t> == 4);
static_assert(event_kind_v<annotation_text_name_group_event_t> == 5);
static_assert(event_kind_v<annotation_text_async_begin_event_t> == 6);
static_assert(event_kind_v<annotation_text_async_end_event_t> == 7);
static_assert(event_kind_v<annotation_text_flame_push_event_t> == 8);
static_assert(event_kind_v<annotation_text_flame_pop_event_t> == 9);
static_assert(event_kind_v<annotation_visual_event_t> == 10);
static_assert(event_kind_v<cam_job_dependencies_event_t> == 11);
static_assert(event_kind_v<cam_job_event_t> == 12);
static_assert(event_kind_v<cam_job_start_event_t> == 13);
static_assert(event_kind_v<cam_job_stop_event_t> == 14);
static_assert(event_kind_v<cam_track_definition_event_t> == 15);
static_assert(event_kind_v<cam_view_definition_event_t> == 16);
static_assert(event_kind_v<counter_event_t> == 17);
static_assert(event_kind_v<idle_event_t> == 18);
static_assert(event_kind_v<spe_record_event_t> == 19);
static_assert(event_kind_v<thread_backtrace_event_t> == 20);
static_assert(event_kind_v<thread_context_switch_event_t> == 21);
static_assert(event_kind_v<thread_exit_event_t> == 22);
static_assert(event_kind_v<thread_fork_event_t> == 23);
static_assert(event_kind_v<thread_linux_maps_event_t> == 24);
static_assert(event_kind_v<thread_mmap_event_t> == 25);
static_assert(event_kind_v<thread_properties_event_t> == 26);
static_assert(event_kind_v<thread_rename_event_t> == 27);
static_assert(event_kind_v<warning_event_t<void>> == 28);
static_assert(event_kind_v<warning_event_t<std::optional<task_id_t>>> == 29);
static_assert(event_kind_v<frame_event_t> == 30);
static_assert(event_kind_v<submit_event_t> == 31);
static_assert(event_kind_v<render_pass_event_t> == 32);
static_assert(event_kind_v<dispatch_event_t> == 33);
static_assert(event_kind_v<trace_rays_event_t> == 34);
static_assert(event_kind_v<image_transfer_event_t> == 35);
static_assert(event_kind_v<buffer_transfer_event_t> == 36);
static_assert(event_kind_v<acceleration_structure_build_event_t> == 37);
static_assert(event_kind_v<acceleration_structure_transfer_event_t> == 38);
static_assert(event_kind_v<timeline_hw_event_t> == 39);

} // namespace vantor::ozqformat::events

namespace vantor::ozqformat::pass_two {

// A replay hands the queue's consumer thread one backtrace per sample,
// millions of them: they travel as words.
// Words: classification and switch state; CPU and thread; whether a
// process is named, and it; the call chain's length and addresses; the
// register ABI, the kernel width and the registers' count, then number and
// value of each; the counter values' count, then key and value of each.
template <>
struct flat_event_codec_t<events::thread_backtrace_event_t> {
    static void write(std::vector<std::uint64_t>& words, const events::thread_backtrace_event_t& event)
    {
        // Appended word by word: the batch's vector keeps its capacity, and
        // nothing is zeroed only to be overwritten.
        const auto& registers = event.registers.registers;
        words.push_back(pair(event.classification, event.switch_state));
        words.push_back(pair(event.cpu, event.task.tid));
        words.push_back(pair(event.task.pid.has_value() ? 1 : 0, event.task.pid.value_or(0)));
        words.push_back(event.call_chain.size());
        words.insert(words.end(), event.call_chain.begin(), event.call_chain.end());
        words.push_back(static_cast<std::uint64_t>(event.registers.abi));
        words.push_back(pair(event.registers.host_is_64_bit ? 1 : 0, static_cast<std::uint32_t>(registers.size())));
        for (const auto& reg : registers) {
            words.push_back(reg.number);
            words.push_back(reg.value);
        }
        words.push_back(event.counter_values.size());
        for (const events::perf_counter_value_t& value : event.counter_values) {
            words.push_back(value.key);
            words.push_back(value.value);
        }
    }

    static void read(const std::uint64_t* in, events::thread_backtrace_event_t& event)
    {
        event.classification = low(in[0]);
        event.switch_state = high(in[0]);
        event.cpu = low(in[1]);
        event.task.tid = high(in[1]);
        event.task.pid = low(in[2]) != 0 ? std::optional<std::uint32_t>(high(in[2])) : std::nullopt;
        in += 3;
        event.call_chain.assign(in + 1, in + 1 + *in);
        in += 1 + *in;
        event.registers.abi = static_cast<ds::perf::perf_sample_regs_abi_t>(*in++);
        event.registers.host_is_64_bit = low(*in) != 0;
        const std::uint32_t register_count = high(*in++);
        event.registers.registers.resize(register_count);
        for (auto& reg : event.registers.registers) {
            reg.number = *in++;
            reg.value = *in++;
        }
        event.counter_values.resize(*in++);
        for (events::perf_counter_value_t& value : event.counter_values) {
            value.key = static_cast<std::uint32_t>(*in++);
            value.value = *in++;
        }
    }

private:
    static std::uint64_t pair(std::uint32_t low, std::uint32_t high) noexcept
    {
        return std::uint64_t{low} | (std::uint64_t{high} << 32);
    }
    static std::uint32_t low(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word); }
    static std::uint32_t high(std::uint64_t word) noexcept { return static_cast<std::uint32_t>(word >> 32); }
};

static_assert(flat_event<events::thread_backtrace_event_t>);
// One counter value per sample, as its bytes.
static_assert(flat_event<events::counter_event_t>);

} // namespace vantor::ozqformat::pass_two
