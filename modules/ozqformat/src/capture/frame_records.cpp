/*
 * Decodes the records of a capture frame, field by field, by moving one frame iterator forward.
 * The order of the reads is the layout of the record, so moving, adding or dropping a read shifts
 * every field after it. Layout differences between protocol versions are settled once, in the
 * format gates, which the summary and comm readers then consult. Broken input is reported by
 * exceptions, so a caller gets either a whole record or none.
 */
#include "ozqformat/capture/frame_records.hpp"

#include <algorithm>
#include <cstring>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "data-source/perf/codec/read_format_le.hpp"
#include "ozqformat/capture/capture_version_code.hpp"

namespace vantor::ozqformat::capture::perfprotocol {

using codec::frame_iterator_t;
using codec::read_packed_int;

namespace {

std::int32_t read_i32(codec::field_label_t label, frame_iterator_t& it)
{
    // Values wider than 32 bits are cut to their low 32 bits, not rejected.
    return static_cast<std::int32_t>(read_packed_int(label, it));
}

std::uint32_t read_u32(codec::field_label_t label, frame_iterator_t& it)
{
    return static_cast<std::uint32_t>(read_packed_int(label, it));
}

// The low 20 bits of a cpuid field: the implementer and part number.
constexpr std::uint32_t cpuid_mask = 0xFFFFF;

} // namespace

frame_format_gates_t make_frame_format_gates(const xml::captured_protocol_t& protocol)
{
    const capture_version_code_t code = make_capture_version_code(protocol.protocol);
    const bool perf = protocol.type == xml::capture_protocol_type_t::perf;
    frame_format_gates_t gates;
    // This gate depends on the version alone, while the two comm gates also need the perf protocol
    // type. For perf, version 8.2.0 sets just comm_name_in_image, 9.1.0 just the summary gate, and
    // 9.6.0 both the summary gate and comm_has_ppid.
    gates.summary_has_clock_monotonic_start = code.compare(9, 1, 0) >= 0;
    gates.comm_has_ppid = perf && code.compare(9, 6, 0) >= 0;
    gates.comm_name_in_image = perf && code.compare(8, 1, 0) >= 0 && code.compare(8, 3, 0) < 0;
    return gates;
}

std::optional<block_counter_record_t> block_counter_reader_t::next()
{
    // The end of the frame is a normal end only here, between two records.
    if (it_->remaining() == 0) {
        return std::nullopt;
    }
    block_counter_record_t record;
    // Taken before the key is read, so that it points at the start of the record.
    record.offset = it_->offset();
    record.key = read_i32("block_counter.record.key", *it_);
    record.value = read_packed_int("block_counter.record.value", *it_);
    return record;
}

summary_message_t read_summary_message(frame_iterator_t& it, const frame_format_gates_t& gates)
{
    const std::string canary = codec::read_length_prefixed_string("summary.record.smessage.canary", it);
    // Checked before any other field, since the rest means nothing if the frame is not a summary.
    if (canary != summary_canary) {
        throw codec_exception_t(codec_error_t::invalid_summary_canary, canary);
    }
    summary_message_t message;
    message.wallclock_time = read_packed_int("summary.record.smessage.wallclock_time", it);
    message.boot_time = read_packed_int("summary.record.smessage.boot_time", it);
    message.monotonic_time = read_packed_int("summary.record.smessage.monotonic_time", it);
    if (gates.summary_has_clock_monotonic_start) {
        message.clock_monotonic_start = read_packed_int("summary.record.smessage.clock_monotonic_start", it);
    }
    // The attribute list has no count. It ends with the frame or at an empty key, and no value is
    // read after that empty key.
    while (it.remaining() > 0) {
        std::string key = codec::read_length_prefixed_string("summary.record.smessage.attribute.key", it);
        if (key.empty()) {
            break;
        }
        std::string value = codec::read_length_prefixed_string("summary.record.smessage.attribute.value", it);
        message.attributes.emplace_back(std::move(key), std::move(value));
    }
    return message;
}

summary_core_t read_summary_core(frame_iterator_t& it)
{
    summary_core_t core;
    core.no = read_u32("summary.record.core.no", it);
    // For example, 0x1ABCDE becomes 0xABCDE.
    core.cpuid = read_u32("summary.record.core.cpuid", it) & cpuid_mask;
    core.name = codec::read_length_prefixed_string("summary.record.core.name", it);
    return core;
}

std::pair<std::int32_t, ds::perf::perf_event_attr_t> read_pea_record(frame_iterator_t& it)
{
    ds::perf::perf_event_attr_t attr;
    attr.type = codec::read_u32_le("proc.record.pea.type", it);
    attr.size = codec::read_u32_le("proc.record.pea.size", it);
    // The body is as long as the size says less type and size; a size below
    // 8 wraps around and reads whatever the frame holds.
    std::uint32_t budget = attr.size - 8;
    // The three readers share the cursor and the budget. A field that lies beyond the recorded
    // size yields no value and becomes 0, so attributes from older kernels decode with zeros at
    // their end.
    const auto u64 = [&](codec::field_label_t label) { return codec::read_attr_u64(it, budget, label).value_or(0); };
    const auto u32 = [&](codec::field_label_t label) { return codec::read_attr_u32(it, budget, label).value_or(0); };
    const auto u16 = [&](codec::field_label_t label) { return codec::read_attr_u16(it, budget, label).value_or(0); };
    // The calls follow the layout of the attribute. A size of 64 leaves a budget of 56, which
    // config through config1 use up exactly; config2 and later fields are then 0.
    attr.config = u64("proc.record.pea.config");
    attr.sample_period = u64("proc.record.pea.sample_period");
    attr.sample_type = u64("proc.record.pea.sample_type");
    attr.read_format = u64("proc.record.pea.read_format");
    attr.flag_bits = u64("proc.record.pea.flag_bits");
    attr.wakeup_watermark = u32("proc.record.pea.wakeup_watermark");
    attr.bp_type = u32("proc.record.pea.bp_type");
    attr.config1 = u64("proc.record.pea.config1");
    attr.config2 = u64("proc.record.pea.config2");
    attr.branch_sample_type = u64("proc.record.pea.branch_sample_type");
    attr.sample_regs_user = u64("proc.record.pea.sample_regs_user");
    attr.sample_stack_user = u32("proc.record.pea.sample_stack_user");
    attr.clockid = static_cast<std::int32_t>(u32("proc.record.pea.clockid"));
    attr.sample_regs_intr = u64("proc.record.pea.sample_regs_intr");
    attr.aux_watermark = u32("proc.record.pea.aux_watermark");
    attr.sample_max_stack = u16("proc.record.pea.sample_max_stack");
    attr.reserved2 = u16("proc.record.pea.reserved2");
    attr.aux_sample_size = u32("proc.record.pea.aux_sample_size");
    attr.reserved3 = u32("proc.record.pea.reserved3");
    // Fields of newer kernels are stepped over.
    if (budget > it.remaining()) {
        // Moving to the end first leaves nothing in the frame that could be decoded from a wrong
        // position.
        it.cursor = it.end;
        throw codec_exception_t(codec_error_t::invalid_perf_event_attr, "proc.record.pea");
    }
    // The fields above cover 120 bytes, type and size included. A size of 128 therefore leaves 8
    // bytes to skip, and without that the key would be read from inside the attribute.
    it.cursor += budget;
    const std::int32_t key = read_i32("proc.record.pea.key", it);
    return {key, attr};
}

std::vector<std::pair<std::int64_t, std::int32_t>> read_keys_record(frame_iterator_t& it)
{
    const std::uint32_t count = read_u32("proc.record.keys.count", it);
    std::vector<std::pair<std::int64_t, std::int32_t>> pairs;
    // A pair takes at least two bytes: reserve no more than the frame holds.
    pairs.reserve(std::min<std::size_t>(count, it.remaining() / 2));
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::int64_t id = read_packed_int("proc.record.keys.id", it);
        const std::int32_t key = read_i32("proc.record.keys.key", it);
        pairs.emplace_back(id, key);
    }
    return pairs;
}

proc_comm_record_t read_comm_record(frame_iterator_t& it, const frame_format_gates_t& gates)
{
    proc_comm_record_t record;
    record.pid = read_i32("proc.record.comm.pid", it);
    record.tid = read_i32("proc.record.comm.tid", it);
    if (gates.comm_has_ppid) {
        record.ppid = read_i32("proc.record.comm.ppid", it);
    }
    record.image = read_text_view(it);
    record.comm = read_text_view(it);
    // In versions with this gate, a lone text is the command name although it stands in the image
    // position. When both texts are present they stay where they are.
    if (gates.comm_name_in_image && !record.image.empty() && record.comm.empty()) {
        record.comm = std::move(record.image);
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        record.image.clear();
    }
    return record;
}

std::vector<std::int32_t> read_legacy_keys(frame_iterator_t& it)
{
    const std::uint32_t count = read_u32("proc.record.legacy_keys.count", it);
    // Unlike in a keys record, an empty list is an error here.
    if (count == 0) {
        throw codec_exception_t(codec_error_t::invalid_perf_legacy_keys_count, "proc.record.legacy_keys");
    }
    std::vector<std::int32_t> keys;
    // A key takes at least one byte, so a huge count cannot reserve more entries than the frame
    // has bytes left.
    keys.reserve(std::min<std::size_t>(count, it.remaining()));
    for (std::uint32_t i = 0; i < count; ++i) {
        keys.push_back(read_i32("proc.record.legacy_keys.key", it));
    }
    return keys;
}

ds::perf::perf_read_values_t read_legacy_keys_block(frame_iterator_t& it,
                                                    const ds::perf::perf_event_attr_t* first_key_attribute)
{
    // The layout of the values depends on the read_format of the first key's attribute, so without
    // that attribute the block cannot be parsed.
    if (first_key_attribute == nullptr) {
        throw codec_exception_t(codec_error_t::missing_perf_legacy_keys_attr, "proc.record.legacy_keys");
    }
    return ds::perf::parse_read_format_le("proc.record.legacy_keys.read_format", first_key_attribute->read_format, it);
}

proc_metric_event_key_record_t read_metric_event_key_record(frame_iterator_t& it)
{
    proc_metric_event_key_record_t record;
    record.metric_key = read_i32("proc.record.metric_event_key.metric_key", it);
    record.event_code = read_u32("proc.record.metric_event_key.event_code", it);
    record.event_key = read_i32("proc.record.metric_event_key.event_key", it);
    const std::uint32_t type = read_u32("proc.record.metric_event_key.type", it);
    // The range is checked before the cast, because the cast itself would accept any number.
    VANTOR_ASSERT_MSG(type <= static_cast<std::uint32_t>(proc_metric_event_key_record_t::type_t::return_),
                      "Unexpected proc_metric_event_key_record_t::type_t");
    record.type = static_cast<proc_metric_event_key_record_t::type_t>(type);
    return record;
}

build_id_t read_build_id(frame_iterator_t& it)
{
    const std::vector<std::uint8_t> data =
        codec::read_length_prefixed_bytes("proc.record.kernel_module_build_id.build_id", it);
    return build_id_t(std::span<const std::uint8_t>(data));
}

spe_aux_header_t read_spe_aux_header(frame_iterator_t& it)
{
    spe_aux_header_t header;
    header.device_no = read_i32("spe_aux.device_no", it);
    header.offset = read_packed_int("spe_aux.offset", it);
    header.length = read_u32("spe_aux.length", it);
    return header;
}

// The result points into the frame and must be copied if it is to outlive the frame's bytes. An
// exhausted frame gives an empty text, just as a lone terminator does.
std::string_view read_text_view(frame_iterator_t& it) noexcept
{
    const std::size_t available = it.remaining();
    if (available == 0) {
        return {};
    }
    const void* zero = std::memchr(it.cursor, 0, available);
    const std::size_t length =
        zero == nullptr ? available : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - it.cursor);
    const std::string_view text(reinterpret_cast<const char*>(it.cursor), length);
    // The terminator is consumed but not returned: from the bytes a, b, 0, c the text is "ab" and
    // the cursor moves by 3, to c. Without a zero byte the text takes the rest of the frame and
    // the cursor stops at its end.
    it.cursor += zero == nullptr ? length : length + 1;
    return text;
}

} // namespace vantor::ozqformat::capture::perfprotocol
