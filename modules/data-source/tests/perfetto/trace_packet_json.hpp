/*
 * Converts a parsed packet into a JSON object that tests can compare with a listing or print.
 * to_json walks the packet, put and put_list add a key when there is something to add, and nested
 * messages are built as objects of their own before being stored under their key. PrintTo dumps
 * the same object, so a failed comparison shows the form that the listing uses.
 */
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <ostream>
#include <string_view>

#include "data-source/perfetto/trace_packet.hpp"

// A packet as the fields it has, keyed by their schema names: the form in
// which the service-trace generator lists what it wrote, and a readable
// print of a packet in a failed expectation. Absent fields and empty
// repeated fields are left out, as python-protobuf's ListFields does.
namespace vantor::ds::perfetto {

namespace json_detail {

template <typename value_t>
void put(nlohmann::json& out, std::string_view name, const std::optional<value_t>& value)
{
    // Tests presence, not the value: an optional holding 0 or false still gets its key.
    if (value) {
        out[std::string(name)] = *value;
    }
}

template <typename element_t, typename convert_t>
void put_list(nlohmann::json& out, std::string_view name, const std::vector<element_t>& values, convert_t convert)
{
    if (values.empty()) {
        return;
    }
    // The reference is to the array already stored in out, so the loop fills it in place. Nothing
    // else may be added to out while it is in use.
    auto& list = out[std::string(name)] = nlohmann::json::array();
    for (const auto& value : values) {
        list.push_back(convert(value));
    }
}

} // namespace json_detail

inline nlohmann::json to_json(const trace_packet_t& packet)
{
    using json_detail::put;
    using json_detail::put_list;
    // A default-constructed json is null. Starting from an object makes a packet without fields
    // come out as {}.
    nlohmann::json out = nlohmann::json::object();
    put(out, "timestamp", packet.timestamp);
    put(out, "trusted_packet_sequence_id", packet.trusted_packet_sequence_id);
    if (packet.interned_data) {
        nlohmann::json interned = nlohmann::json::object();
        put_list(interned, "graphics_contexts", packet.interned_data->graphics_contexts, [](const auto& context) {
            nlohmann::json entry = nlohmann::json::object();
            put(entry, "iid", context.iid);
            put(entry, "pid", context.pid);
            put(entry, "api", context.api);
            return entry;
        });
        // The key differs from the member name render_stages. It has to match the listing, so
        // renaming the member must not change it.
        put_list(interned, "gpu_specifications", packet.interned_data->render_stages, [](const auto& render_stage) {
            nlohmann::json entry = nlohmann::json::object();
            put(entry, "iid", render_stage.iid);
            put(entry, "name", render_stage.name);
            put(entry, "description", render_stage.description);
            put(entry, "category", render_stage.category);
            return entry;
        });
        // Stored without going through put, even when the object is empty, so that a message
        // present without fields stays distinct from an absent one.
        out["interned_data"] = interned;
    }
    put(out, "sequence_flags", packet.sequence_flags);
    put(out, "incremental_state_cleared", packet.incremental_state_cleared);
    put(out, "previous_packet_dropped", packet.previous_packet_dropped);
    // The name event refers to the optional itself, so nothing is copied and the block is skipped
    // when the packet has no event.
    if (const auto& event = packet.gpu_render_stage_event) {
        nlohmann::json stage = nlohmann::json::object();
        put(stage, "event_id", event->event_id);
        put(stage, "duration", event->duration);
        put(stage, "context", event->context);
        put_list(stage, "extra_data", event->extra_data, [](const auto& extra) {
            nlohmann::json entry = nlohmann::json::object();
            put(entry, "name", extra.name);
            put(entry, "value", extra.value);
            return entry;
        });
        put(stage, "render_target_handle", event->render_target_handle);
        put(stage, "render_pass_handle", event->render_pass_handle);
        put(stage, "submission_id", event->submission_id);
        put(stage, "gpu_id", event->gpu_id);
        put(stage, "command_buffer_handle", event->command_buffer_handle);
        put(stage, "hw_queue_iid", event->hw_queue_iid);
        put(stage, "stage_iid", event->stage_iid);
        out["gpu_render_stage_event"] = stage;
    }
    put(out, "timestamp_clock_id", packet.timestamp_clock_id);
    if (packet.trace_packet_defaults) {
        nlohmann::json defaults = nlohmann::json::object();
        put(defaults, "timestamp_clock_id", packet.trace_packet_defaults->timestamp_clock_id);
        out["trace_packet_defaults"] = defaults;
    }
    return out;
}

// gtest's printer for packets.
inline void PrintTo(const trace_packet_t& packet, std::ostream* out)
{
    *out << to_json(packet).dump();
}

} // namespace vantor::ds::perfetto
