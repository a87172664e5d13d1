#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One Perfetto TracePacket as the "PERFETTO" channel reads it: the fields of
// our trimmed schema (protos/perfetto_trace.proto), in plain types, so that
// the processor and its tests need no protobuf header. Every field keeps the
// proto2 presence of the wire: an absent field is an empty optional.
namespace vantor::ds::perfetto {

// TracePacket.sequence_flags bits.
inline constexpr std::uint32_t seq_incremental_state_cleared = 1;
inline constexpr std::uint32_t seq_needs_incremental_state = 2;

// BuiltinClock values of timestamp_clock_id.
inline constexpr std::uint32_t builtin_clock_monotonic_raw = 5;
inline constexpr std::uint32_t builtin_clock_boottime = 6;

// InternedGraphicsContext.api values.
inline constexpr std::int32_t graphics_api_open_gl = 1;
inline constexpr std::int32_t graphics_api_vulkan = 2;
inline constexpr std::int32_t graphics_api_open_cl = 3;

// The category an interned render stage of a compute queue carries.
inline constexpr std::int32_t render_stage_category_compute = 2;

struct interned_graphics_context_t {
    std::optional<std::uint64_t> iid;
    std::optional<std::int32_t> pid;
    std::optional<std::int32_t> api;

    friend bool operator==(const interned_graphics_context_t&, const interned_graphics_context_t&) = default;
};

struct interned_render_stage_t {
    std::optional<std::uint64_t> iid;
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::int32_t> category;

    friend bool operator==(const interned_render_stage_t&, const interned_render_stage_t&) = default;
};

struct interned_data_t {
    std::vector<interned_graphics_context_t> graphics_contexts;
    std::vector<interned_render_stage_t> render_stages;

    friend bool operator==(const interned_data_t&, const interned_data_t&) = default;
};

struct render_stage_extra_data_t {
    std::optional<std::string> name;
    std::optional<std::string> value;

    friend bool operator==(const render_stage_extra_data_t&, const render_stage_extra_data_t&) = default;
};

struct gpu_render_stage_event_t {
    std::optional<std::uint64_t> event_id;
    std::optional<std::uint64_t> duration;
    std::optional<std::uint64_t> context;
    std::vector<render_stage_extra_data_t> extra_data;
    std::optional<std::uint64_t> render_target_handle;
    std::optional<std::uint64_t> render_pass_handle;
    std::optional<std::uint32_t> submission_id;
    std::optional<std::int32_t> gpu_id;
    std::optional<std::uint64_t> command_buffer_handle;
    std::optional<std::uint64_t> hw_queue_iid;
    std::optional<std::uint64_t> stage_iid;

    friend bool operator==(const gpu_render_stage_event_t&, const gpu_render_stage_event_t&) = default;
};

struct trace_packet_defaults_t {
    std::optional<std::uint32_t> timestamp_clock_id;

    friend bool operator==(const trace_packet_defaults_t&, const trace_packet_defaults_t&) = default;
};

struct trace_packet_t {
    std::optional<std::uint64_t> timestamp;
    std::optional<std::uint32_t> trusted_packet_sequence_id;
    std::optional<interned_data_t> interned_data;
    std::optional<std::uint32_t> sequence_flags;
    std::optional<bool> incremental_state_cleared;
    std::optional<bool> previous_packet_dropped;
    std::optional<gpu_render_stage_event_t> gpu_render_stage_event;
    std::optional<std::uint32_t> timestamp_clock_id;
    std::optional<trace_packet_defaults_t> trace_packet_defaults;

    friend bool operator==(const trace_packet_t&, const trace_packet_t&) = default;
};

} // namespace vantor::ds::perfetto
