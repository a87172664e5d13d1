#pragma once

// The "PERFETTO" channel: the trace packets a Perfetto tracing service writes
// for the capture. Only the GPU render stages are used: each becomes one
// hardware timeline event on a queue, and the GPUs, graphics contexts and
// hardware queues those run on become hw device, context and queue records
// of the database. Interned names and contexts are kept per packet sequence
// and trusted only while the sequence's incremental state is known to be
// complete.
//
// Pass two writes the definition records straight into the database, not
// through the time-ordered queue, so that each precedes every event that
// refers to it; pass one writes nothing and marks the piece instead, so the
// frame that defines something always reaches pass two.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"
#include "core/warning.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "data-source/perfetto/render_stage_names.hpp"
#include "data-source/perfetto/trace_packet.hpp"
#include "data-source/perfetto/trace_packet_parser.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"
#include "ozqformat/external/perfetto_definition_records.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::external {

namespace perfetto_detail {

struct graphics_context_t {
    std::int32_t pid = 0;
    std::int32_t api = 0;
};

struct queue_kind_t {
    ds::perfetto::queue_type_t kind = ds::perfetto::queue_type_t::other;
    std::string name;
};

struct stage_command_t {
    ds::perfetto::render_stage_command_kind_t kind = ds::perfetto::render_stage_command_kind_t::unrecognised;
    std::string name;
};

} // namespace perfetto_detail

// The interning state of one packet sequence.
struct perfetto_sequence_state_t {
    // Keyed by the interning ids the packets name.
    input_map_t<std::uint64_t, perfetto_detail::graphics_context_t> graphics_contexts;
    input_map_t<std::uint64_t, perfetto_detail::queue_kind_t> queue_kinds;
    input_map_t<std::uint64_t, perfetto_detail::stage_command_t> stage_commands;
    std::uint32_t default_clock = ds::perfetto::builtin_clock_boottime;
    std::uint32_t sequence_id = 0;
    bool valid = false;

    // Fresh tables, not cleared ones: a cleared table keeps every bucket it
    // grew to and walks them all at its next clear, so a sequence that once
    // interned many entries would pay for them again at each later clear
    // (85,000 stages, then 150,000 clears: over 10 s from 1.2 MB).
    void reset()
    {
        renew(graphics_contexts);
        renew(queue_kinds);
        renew(stage_commands);
        default_clock = ds::perfetto::builtin_clock_boottime;
        valid = true;
    }

private:
    // Move-assigned from an empty table, which frees the buckets; an empty
    // braced list would pick the assignment that keeps them.
    template <class table_t>
    static void renew(table_t& table)
    {
        table = table_t();
    }
};

inline constexpr const char* perfetto_warning_title = "Dulra Timeline Error";
inline constexpr const char* perfetto_data_missing_text =
    "Some data was missing from Perfetto traced. Timeline view may be missing or contain corrupted data.";
inline constexpr const char* perfetto_no_data_text = "No Dulra Timeline data was captured, please check if the "
                                                     "captured processes support GPU render stage events.";
inline constexpr const char* perfetto_long_name_text = "Render stage names longer than 256 bytes were cut.";

// The most bytes of an interned render stage name kept: real ones are a
// word or two, and every hardware queue defined from one copies its name
// into the database, so queues of many contexts naming one long stage would
// otherwise cost queues times its length (32,000 queues over one 600 KB
// name: over a minute and 1.3 GB from 1.2 MB).
inline constexpr std::size_t max_render_stage_name = 256;

// The work on each packet, the same in both passes but for what the sink
// does with events and definitions.
template <external_event_sink sink_t>
class estate_perfetto_packet_processor_t {
public:
    estate_perfetto_packet_processor_t(sink_t& sink, std::int32_t gpu_family) noexcept
        : sink_(sink), gpu_family_(gpu_family)
    {}

    void process(ds::perfetto::trace_packet_t& packet)
    {
        using namespace ds::perfetto;
        const std::uint32_t sequence_id = packet.trusted_packet_sequence_id.value_or(0);
        auto [found, created] = sequences_.try_emplace(sequence_id);
        perfetto_sequence_state_t& sequence = found->second;
        if (created) {
            sequence.sequence_id = sequence_id;
        }

        const std::uint32_t flags = packet.sequence_flags.value_or(0);
        const bool needs_incremental_state =
            (packet.interned_data || packet.trace_packet_defaults) && (flags & seq_needs_incremental_state) != 0;
        if (packet.incremental_state_cleared.value_or(false) || (flags & seq_incremental_state_cleared) != 0) {
            sequence.reset();
        } else if (packet.previous_packet_dropped.value_or(false)) {
            sequence.valid = false;
        }

        if (needs_incremental_state && !sequence.valid) {
            if (!data_missing_warned_) {
                enqueue_at(
                    sink_, last_timestamp_,
                    events::warning_event_t<void>{warning_t{perfetto_warning_title, perfetto_data_missing_text,
                                                            warning_category_t::corruption, warning_severity_t::low}});
                data_missing_warned_ = true;
            }
            return;
        }
        data_missing_warned_ = false;

        if (packet.trace_packet_defaults && packet.trace_packet_defaults->timestamp_clock_id) {
            sequence.default_clock = *packet.trace_packet_defaults->timestamp_clock_id;
        }
        bool timed = false;
        if (packet.timestamp &&
            packet.timestamp_clock_id.value_or(sequence.default_clock) == builtin_clock_monotonic_raw) {
            last_timestamp_ = {capture::clock_source_t::monotonic, *packet.timestamp};
            timed = true;
        }
        if (packet.interned_data && absorb(sequence, *packet.interned_data) && !long_name_warned_) {
            sink_.add_warning(perfetto_warning_title, perfetto_long_name_text, warning_category_t::cam,
                              warning_severity_t::low);
            long_name_warned_ = true;
        }
        if (packet.gpu_render_stage_event) {
            if (!timed) {
                throw codec_exception_t(codec_error_t::invalid_perfetto_message, "missing timestamp");
            }
            process_render_stage(sequence, *packet.gpu_render_stage_event, last_timestamp_);
            render_stage_data_seen_ = true;
        }
    }

    void finish()
    {
        if (!render_stage_data_seen_) {
            sink_.add_warning(perfetto_warning_title, perfetto_no_data_text, warning_category_t::cam,
                              warning_severity_t::low);
        }
    }

private:
    // Whether a name was cut to max_render_stage_name bytes.
    static bool absorb(perfetto_sequence_state_t& sequence, ds::perfetto::interned_data_t& interned)
    {
        bool cut = false;
        using namespace ds::perfetto;
        for (const interned_graphics_context_t& context : interned.graphics_contexts) {
            const std::int32_t api = context.api.value_or(0);
            const bool known_api =
                api == graphics_api_open_gl || api == graphics_api_vulkan || api == graphics_api_open_cl;
            sequence.graphics_contexts[context.iid.value_or(0)] = {context.pid.value_or(0), known_api ? api : 0};
        }
        for (interned_render_stage_t& stage : interned.render_stages) {
            const std::uint64_t iid = stage.iid.value_or(0);
            std::string name = stage.name ? std::move(*stage.name) : std::string();
            const queue_type_t kind = stage.category.value_or(0) == render_stage_category_compute
                                          ? queue_type_t::compute
                                          : classify_render_stage(name);
            const auto command = classify_render_stage_command(name);
            if (name.size() > max_render_stage_name) {
                name.resize(max_render_stage_name);
                cut = true;
            }
            sequence.stage_commands[iid] = {command, name};
            sequence.queue_kinds[iid] = {kind, std::move(name)};
        }
        return cut;
    }

    void process_render_stage(const perfetto_sequence_state_t& sequence, ds::perfetto::gpu_render_stage_event_t& stage,
                              const capture::timestamp_tuple_t& timestamp)
    {
        using namespace ds::perfetto;
        const std::int64_t gpu_id = stage.gpu_id.value_or(0);
        auto [device, new_device] = devices_.try_emplace(gpu_id, devices_.size() + 1);
        if (new_device) {
            define(hw_device_definition_t{device->second, gpu_id, gpu_family_});
        }

        const std::uint64_t context_handle = stage.context.value_or(0);
        auto [context, new_context] =
            contexts_.try_emplace(std::pair(device->second, context_handle), contexts_.size() + 1);
        if (new_context) {
            perfetto_detail::graphics_context_t interned;
            if (const auto found = sequence.graphics_contexts.find(context_handle);
                found != sequence.graphics_contexts.end()) {
                interned = found->second;
            }
            define(
                hw_context_definition_t{context->second, device->second, interned.pid, context_handle, interned.api});
        }

        const std::uint64_t hw_queue_iid = stage.hw_queue_iid.value_or(0);
        auto [queue, new_queue] = queues_.try_emplace(std::pair(context->second, hw_queue_iid), queues_.size() + 1);
        if (new_queue) {
            const auto found = sequence.queue_kinds.find(hw_queue_iid);
            const bool interned = found != sequence.queue_kinds.end();
            define(hw_queue_definition_t{queue->second, context->second, hw_queue_iid,
                                         static_cast<std::int32_t>(interned ? found->second.kind : queue_type_t::other),
                                         interned ? std::string_view(found->second.name) : std::string_view()});
        }

        events::timeline_hw_event_t event;
        const std::uint64_t duration = stage.duration.value_or(0);
        event.duration = static_cast<std::int64_t>(duration <= 1 ? 1 : duration);
        event.queue_uid = static_cast<std::int64_t>(queue->second);
        event.submission_id = stage.submission_id.value_or(0);
        event.sequence_id = sequence.sequence_id;
        event.event_id = static_cast<std::int64_t>(stage.event_id.value_or(0));
        if (stage.render_target_handle) {
            event.render_target = static_cast<std::int64_t>(*stage.render_target_handle);
        }
        if (stage.render_pass_handle) {
            constexpr std::uint64_t low_56_bits = (std::uint64_t{1} << 56) - 1;
            event.render_pass = static_cast<std::int64_t>(*stage.render_pass_handle & low_56_bits);
        }
        if (stage.command_buffer_handle) {
            event.command_buffer = static_cast<std::int64_t>(*stage.command_buffer_handle);
        }
        for (render_stage_extra_data_t& extra : stage.extra_data) {
            if (extra.name && extra.value && *extra.name == "Labels") {
                event.labels.push_back(std::move(*extra.value));
            }
        }
        if (stage.stage_iid) {
            if (const auto found = sequence.stage_commands.find(*stage.stage_iid);
                found != sequence.stage_commands.end()) {
                event.command_kind = static_cast<std::uint32_t>(found->second.kind);
            }
        }
        enqueue_at(sink_, timestamp, std::move(event));
    }

    template <class definition_t>
    void define(const definition_t& definition)
    {
        if constexpr (marking_external_event_sink<sink_t>) {
            sink_.mark_warning();
        } else {
            auto& writer = sink_.writer();
            if (writer.cam_enabled()) {
                write_definition_record(writer.perfetto_trace_stream(), definition);
            }
        }
    }

    sink_t& sink_;
    std::int32_t gpu_family_;
    // Keyed by the devices, producer handles and sequences the packets name.
    input_map_t<std::int64_t, std::uint64_t> devices_;
    input_map_t<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> contexts_;
    input_map_t<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> queues_;
    input_map_t<std::uint32_t, perfetto_sequence_state_t> sequences_;
    capture::timestamp_tuple_t last_timestamp_;
    bool render_stage_data_seen_ = false;
    bool data_missing_warned_ = false;
    bool long_name_warned_ = false;
};

// The processor of a "PERFETTO" channel over the pass's state, of which it
// reads the GPU generation, and sink.
template <class state_t, external_event_sink sink_t,
          class packet_processor_t = estate_perfetto_packet_processor_t<sink_t>>
class estate_perfetto_t final : public external_protocol_processor_t, public construct_in_place_t {
public:
    estate_perfetto_t(state_t& state, sink_t& sink) : processor_(sink, state.gpu_generation()) {}

    void consume(const std::uint8_t* data, std::size_t size) override
    {
        std::span<const std::uint8_t> input(data, size);
        while (!input.empty()) {
            auto result = parser_.parse(input);
            if (result.packet) {
                processor_.process(*result.packet);
            }
            input = result.rest;
        }
    }

    void finish() override { processor_.finish(); }

private:
    ds::perfetto::trace_packet_parser_t parser_;
    packet_processor_t processor_;
};

} // namespace vantor::ozqformat::external
