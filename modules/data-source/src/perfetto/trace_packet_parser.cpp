/*
 * Reads a Perfetto trace as a stream of length-prefixed packets that may arrive in pieces of any
 * size. A state machine takes the field header byte, then the length, then the message bytes, and
 * keeps its place between calls. A complete message is parsed by the protobuf runtime and copied
 * into plain structs, where optional values keep the difference between an unset field and a zero
 * one. Each call returns at most one packet along with the input not yet used, so the caller goes
 * on calling with the rest.
 */
#include "data-source/perfetto/trace_packet_parser.hpp"

#include <algorithm>
#include <limits>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "protos/perfetto_trace.pb.h"

namespace vantor::ds::perfetto {
namespace {

namespace pb = ::perfetto::protos;

// Field 1 (packet) of Trace with wire type 2 (length-delimited).
constexpr std::uint8_t packet_field_header = 0x0A;
// A 32-bit length takes at most five 7-bit groups.
constexpr std::uint32_t max_length_bytes = 5;
// The protobuf runtime takes a message size as a signed 32-bit value.
constexpr std::uint64_t max_message_size = std::numeric_limits<std::int32_t>::max();

// Shared by the length checks and the protobuf parse, so both report the same error.
[[noreturn]] void throw_failed_to_parse()
{
    throw codec_exception_t(codec_error_t::invalid_perfetto_message, "failed to parse message");
}

// A proto2 field with its presence.
template <typename value_t>
std::optional<value_t> if_present(bool present, const value_t& value)
{
    return present ? std::optional<value_t>(value) : std::nullopt;
}

// Copies the interning tables used here, graphics contexts and GPU specifications, the latter
// under the name render_stages. Entries keep their order, and an entry without an iid is still
// copied, with that field empty.
interned_data_t to_interned_data(const pb::InternedData& in)
{
    interned_data_t out;
    out.graphics_contexts.reserve(static_cast<std::size_t>(in.graphics_contexts_size()));
    for (const auto& context : in.graphics_contexts()) {
        out.graphics_contexts.push_back({
            if_present(context.has_iid(), context.iid()),
            if_present(context.has_pid(), context.pid()),
            if_present(context.has_api(), context.api()),
        });
    }
    out.render_stages.reserve(static_cast<std::size_t>(in.gpu_specifications_size()));
    for (const auto& stage : in.gpu_specifications()) {
        out.render_stages.push_back({
            if_present(stage.has_iid(), stage.iid()),
            if_present(stage.has_name(), stage.name()),
            if_present(stage.has_description(), stage.description()),
            if_present(stage.has_category(), stage.category()),
        });
    }
    return out;
}

// Reading an unset proto2 field would give its default, so every single field passes through
// if_present. The repeated extra data needs no such flag, as none simply means an empty list.
gpu_render_stage_event_t to_render_stage_event(const pb::GpuRenderStageEvent& in)
{
    gpu_render_stage_event_t out;
    out.event_id = if_present(in.has_event_id(), in.event_id());
    out.duration = if_present(in.has_duration(), in.duration());
    out.context = if_present(in.has_context(), in.context());
    out.extra_data.reserve(static_cast<std::size_t>(in.extra_data_size()));
    for (const auto& extra : in.extra_data()) {
        out.extra_data.push_back({
            if_present(extra.has_name(), extra.name()),
            if_present(extra.has_value(), extra.value()),
        });
    }
    out.render_target_handle = if_present(in.has_render_target_handle(), in.render_target_handle());
    out.render_pass_handle = if_present(in.has_render_pass_handle(), in.render_pass_handle());
    out.submission_id = if_present(in.has_submission_id(), in.submission_id());
    out.gpu_id = if_present(in.has_gpu_id(), in.gpu_id());
    out.command_buffer_handle = if_present(in.has_command_buffer_handle(), in.command_buffer_handle());
    out.hw_queue_iid = if_present(in.has_hw_queue_iid(), in.hw_queue_iid());
    out.stage_iid = if_present(in.has_stage_iid(), in.stage_iid());
    return out;
}

trace_packet_t to_trace_packet(const pb::TracePacket& in)
{
    trace_packet_t out;
    out.timestamp = if_present(in.has_timestamp(), in.timestamp());
    out.trusted_packet_sequence_id = if_present(in.has_trusted_packet_sequence_id(), in.trusted_packet_sequence_id());
    // The nested message is converted only when present, so a packet without interned data differs
    // from one with empty tables.
    if (in.has_interned_data()) {
        out.interned_data = to_interned_data(in.interned_data());
    }
    out.sequence_flags = if_present(in.has_sequence_flags(), in.sequence_flags());
    out.incremental_state_cleared = if_present(in.has_incremental_state_cleared(), in.incremental_state_cleared());
    out.previous_packet_dropped = if_present(in.has_previous_packet_dropped(), in.previous_packet_dropped());
    if (in.has_gpu_render_stage_event()) {
        out.gpu_render_stage_event = to_render_stage_event(in.gpu_render_stage_event());
    }
    out.timestamp_clock_id = if_present(in.has_timestamp_clock_id(), in.timestamp_clock_id());
    if (in.has_trace_packet_defaults()) {
        // The defaults can be present while their clock id is unset: the outer optional is then
        // filled and the inner one empty.
        out.trace_packet_defaults = trace_packet_defaults_t{if_present(
            in.trace_packet_defaults().has_timestamp_clock_id(), in.trace_packet_defaults().timestamp_clock_id())};
    }
    return out;
}

} // namespace

// Wraps the protobuf type so that the class can hold it through a pointer to an incomplete type.
// The one message object is reused for each packet.
struct trace_packet_parser_t::message_t {
    pb::TracePacket packet;
};

// The constructor, the moves and the destructor are defined here because the unique_ptr needs the
// complete message_t to delete it.
trace_packet_parser_t::trace_packet_parser_t() : message_(std::make_unique<message_t>())
{}
trace_packet_parser_t::trace_packet_parser_t(trace_packet_parser_t&&) noexcept = default;
trace_packet_parser_t& trace_packet_parser_t::operator=(trace_packet_parser_t&&) noexcept = default;
trace_packet_parser_t::~trace_packet_parser_t() = default;

// Returns as soon as one packet is complete, with the remaining input. An empty optional means
// that all input was used up and the packet goes on in the next call.
trace_packet_parser_t::result_t trace_packet_parser_t::parse(std::span<const std::uint8_t> input)
{
    while (!input.empty()) {
        switch (state_) {
        case state_t::field_header:
            // Only packet fields are accepted at the top level of the trace; another field throws
            // and is not skipped.
            if (input.front() != packet_field_header) {
                throw codec_exception_t(codec_error_t::invalid_perfetto_message, "invalid field header byte");
            }
            input = input.subspan(1);
            // Both are reset here, because the length is built up bit by bit and may be spread
            // over several calls.
            length_ = 0;
            length_bytes_ = 0;
            state_ = state_t::length;
            break;
        case state_t::length: {
            // Checked before the next byte is taken, so a sixth length byte is refused whatever
            // its value.
            if (length_bytes_ == max_length_bytes) {
                throw_failed_to_parse();
            }
            const std::uint8_t byte = input.front();
            input = input.subspan(1);
            // Groups of seven bits come lowest first: the bytes AC 02 give 0x2C plus 2 shifted
            // left by 7, that is 44 + 256 = 300.
            length_ |= std::uint64_t{byte & 0x7Fu} << (7 * length_bytes_);
            ++length_bytes_;
            // A set top bit says that another length byte follows, so the state stays the same.
            if ((byte & 0x80) != 0) {
                break;
            }
            // Five groups can hold 35 bits, so the byte count alone does not keep the length
            // within the runtime's limit.
            if (length_ > max_message_size) {
                throw_failed_to_parse();
            }
            state_ = state_t::message_bytes;
            // Emptied before each message, so that an empty buffer in read_message means no part
            // of this message has been stored yet.
            buffer_.clear();
            // An empty message has to be finished here. With no input left the loop would end, and
            // the packet would be held back until more bytes came.
            if (length_ == 0) {
                return {input, parse_message({})};
            }
            break;
        }
        case state_t::message_bytes:
            return read_message(input);
        default:
            VANTOR_FAIL("Invalid state_t");
        }
    }
    return {input, std::nullopt};
}

// Completes the current message, or stores what has come of it. Bytes after the message stay in
// the returned input for the next packet.
trace_packet_parser_t::result_t trace_packet_parser_t::read_message(std::span<const std::uint8_t> input)
{
    // A message that lies whole in the input is parsed in place, without a copy into the buffer.
    if (buffer_.empty() && input.size() >= length_) {
        const auto message = input.first(static_cast<std::size_t>(length_));
        return {input.subspan(message.size()), parse_message(message)};
    }
    // The buffer grows with the bytes that came, never to the length
    // announced.
    const auto taken = input.first(static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), length_)));
    buffer_.insert(buffer_.end(), taken.begin(), taken.end());
    // From here on the length counts the bytes still missing: of 10 announced, 4 received leave 6,
    // and the next call takes at most 6.
    length_ -= taken.size();
    input = input.subspan(taken.size());
    if (length_ != 0) {
        return {input, std::nullopt};
    }
    return {input, parse_message(buffer_)};
}

// Parses one whole message and, only after success, sets the state back so that the next byte is
// read as a field header.
trace_packet_t trace_packet_parser_t::parse_message(std::span<const std::uint8_t> bytes)
{
    VANTOR_ASSERT_MSG(bytes.size() <= max_message_size, "msg_bytes.size() <= 2147483647");
    static constexpr std::uint8_t no_bytes = 0;
    // An empty span may have a null data pointer, so the runtime is given the address of a real
    // byte with size 0.
    const void* data = bytes.empty() ? &no_bytes : bytes.data();
    // ParseFromArray clears the message before it reads, so nothing from the packet before is left
    // in the reused object.
    if (!message_->packet.ParseFromArray(data, static_cast<int>(bytes.size()))) {
        throw_failed_to_parse();
    }
    state_ = state_t::field_header;
    return to_trace_packet(message_->packet);
}

} // namespace vantor::ds::perfetto
