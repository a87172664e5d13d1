#pragma once

// The GPU hardware definitions and render-stage events of a VM's Perfetto
// trace stream in the capture database, as the CAM analysis reads them.
// Definitions are keyed records of the stream (the key says which); events
// are its records, a tag byte 0 then the fields, filed under their start.
//
// Decoding never reads past the bytes given: a packed field or a raw byte
// that runs past them fails "failed to unpack value; chunk too short", a
// packed field of more than ten bytes "failed to unpack value; invalid
// encoding"; a string cut short takes what remains; bytes after the last
// field of a definition are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/span_utils.hpp"

namespace vantor::analysis::cam {

enum class hw_metadata_token_t : std::uint32_t {
    hw_device = 0,
    hw_context = 1,
    hw_queue = 2,
};

struct hw_device_record_t {
    std::uint64_t uid = 0;
    std::int64_t gpu_id = 0; // sign-extended from 32 bits
    std::int32_t gpu_family = 0;
};

enum class graphics_api_t : std::uint32_t {
    undefined = 0,
    opengl = 1,
    vulkan = 2,
    opencl = 3,
};

struct hw_context_record_t {
    std::uint64_t uid = 0;
    std::uint64_t device_uid = 0;
    std::uint32_t pid = 0;
    std::uint64_t context = 0;
    graphics_api_t api = graphics_api_t::undefined;
};

struct hw_queue_record_t {
    std::uint64_t uid = 0;
    std::uint64_t context_uid = 0;
    std::uint64_t hw_queue_iid = 0;
    std::int32_t queue_type = 0;
    std::string name;
};

// One render stage; its start is the record's index key.
struct hw_event_record_t {
    std::int64_t duration = 0;
    std::uint64_t queue_uid = 0;
    std::uint64_t submission_id = 0;
    std::uint64_t sequence_id = 0;
    std::uint64_t event_id = 0;
    std::optional<std::uint64_t> render_target_handle;
    std::optional<std::uint64_t> render_pass_handle;
    std::optional<std::uint64_t> command_buffer_handle;
    std::vector<std::string> labels;
    std::optional<std::uint32_t> stage; // the render stage's command kind
};

hw_device_record_t decode_hw_device(byte_span_t bytes);
hw_context_record_t decode_hw_context(byte_span_t bytes);
hw_queue_record_t decode_hw_queue(byte_span_t bytes);
// The whole record, tag byte first: any tag but 0 fails "Invalid index for
// tag list".
hw_event_record_t decode_hw_event(byte_span_t bytes);

} // namespace vantor::analysis::cam
