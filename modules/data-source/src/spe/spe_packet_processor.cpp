/*
 * Decodes SPE packets one at a time and passes their contents to a record builder. The header
 * decides the kind of packet, the payload type is checked against what that kind requires, and
 * then the value is stored. An end or timestamp packet closes the record: the builder emits it and
 * the result is true. The processor adds no state of its own, so packets of one record have to
 * come in order with the same builder.
 */
#include "data-source/spe/spe_packet_processor.hpp"

#include <string>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"

namespace vantor::ds::spe {
namespace {

// The high digit is left out when it is zero: 0x05 is written as 0x5, and 0x42 stays 0x42.
std::string hex_of(std::uint8_t byte)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string text = "0x";
    if (byte >= 0x10) {
        text += digits[byte >> 4];
    }
    text += digits[byte & 0xF];
    return text;
}

// The failure functions are marked cold, so that building the message stays out of the path run
// for each packet.
[[noreturn, gnu::cold]] void fail_reserved(const char* message)
{
    throw codec_exception_t(codec_error_t::reserved_spe_value, message);
}

[[noreturn, gnu::cold]] void fail_normal_size(const spe_packet_t& packet)
{
    throw codec_exception_t(codec_error_t::invalid_spe_bytes, "Unexpected packet size for normal header " +
                                                                  hex_of(packet.header0) +
                                                                  "\n: " + std::string(name_of(packet.payload_type)));
}

[[noreturn, gnu::cold]] void fail_extended_size(const spe_packet_t& packet)
{
    throw codec_exception_t(codec_error_t::invalid_spe_bytes,
                            "Unexpected packet size for extended header " + hex_of(packet.header0) + "\n+" +
                                hex_of(packet.header1) + ": " + std::string(name_of(packet.payload_type)));
}

// Has to run before the payload is narrowed, since the casts that follow would silently drop the
// upper bits of a wider value.
void expect_normal(const spe_packet_t& packet, spe_payload_type_t expected)
{
    if (packet.payload_type != expected) [[unlikely]] {
        fail_normal_size(packet);
    }
}

void expect_extended(const spe_packet_t& packet, spe_payload_type_t expected)
{
    if (packet.payload_type != expected) [[unlikely]] {
        fail_extended_size(packet);
    }
}

// Index 0 is the sampled instruction's address; 5 and 8..15 are reserved;
// the others (branch target, data addresses, ...) are not kept.
void store_address(spe_record_builder_t& builder, unsigned index, std::uint64_t payload)
{
    // Normal headers can only give 0 to 7; higher numbers come from extended headers, up to 31.
    // Those from 16 on are dropped without an error.
    if (index == 0) {
        builder.set_pc(payload);
    } else if (index == 5 || (index >= 8 && index <= 15)) {
        fail_reserved("unexpected address packet");
    }
}

// Exact header values are tested before the masked groups. The result is true only when the packet
// closed a record; a header that matches nothing is ignored.
bool process_normal(spe_record_builder_t& builder, const spe_packet_t& packet)
{
    const std::uint8_t h = packet.header0;
    if (h == header::padding) {
        expect_normal(packet, spe_payload_type_t::none);
        return false;
    }
    // A record ends with either this packet or a timestamp. Here it is emitted without a timestamp
    // being set by this packet.
    if (h == header::end) {
        expect_normal(packet, spe_payload_type_t::none);
        builder.emit();
        return true;
    }
    if (h == header::timestamp) {
        expect_normal(packet, spe_payload_type_t::u64);
        // The time has to be set before the emit, or the record would go out without it.
        builder.set_timestamp(packet.payload);
        builder.emit();
        return true;
    }
    // The mask separates the kind of packet from the index in the low three bits.
    if ((h & header::index_mask) == header::address) {
        expect_normal(packet, spe_payload_type_t::u64);
        store_address(builder, h & 7u, packet.payload);
    } else if ((h & header::index_mask) == header::counter) {
        expect_normal(packet, spe_payload_type_t::u16);
        builder.add_counter(h & 7u, static_cast<std::uint16_t>(packet.payload));
    } else if ((h & header::events_mask) == header::events) {
        // The payload width is part of the header for events, so the expected type is derived from
        // it instead of being fixed.
        expect_normal(packet, payload_type_of_header(h));
        builder.set_events(packet.payload);
    } else if (h == header::data_source_u8 || h == header::data_source_u16) {
        expect_normal(packet, payload_type_of_header(h));
        // One-byte and two-byte sources are both passed on as 16 bits.
        builder.set_data_source(static_cast<std::uint16_t>(packet.payload));
    } else if ((h & header::operation_type_mask) == header::operation_type) {
        expect_normal(packet, spe_payload_type_t::u8);
        // The low two bits are the class; 0 to 2 are passed on and 3 is reserved.
        const auto operation_class = static_cast<std::uint8_t>(h & 3u);
        if (operation_class == 3) {
            fail_reserved("unexpected operation type class");
        }
        builder.set_operation_type(operation_class, static_cast<std::uint8_t>(packet.payload));
    } else if ((h & header::context_mask) == header::context) {
        expect_normal(packet, spe_payload_type_t::u32);
        // Index 0 belongs to EL1 and 1 to EL2; 2 and 3 are refused.
        switch (h & 3u) {
        case 0:
            builder.set_context(context_idr_source_t::el1, static_cast<std::uint32_t>(packet.payload));
            break;
        case 1:
            builder.set_context(context_idr_source_t::el2, static_cast<std::uint32_t>(packet.payload));
            break;
        default:
            fail_reserved("unexpected context index");
        }
    }
    return false;
}

// Handles counters and addresses whose index does not fit in a normal header. It has no result,
// because an extended packet does not close a record.
void process_extended(spe_record_builder_t& builder, const spe_packet_t& packet)
{
    const std::uint8_t prefix = packet.header0;
    const std::uint8_t second = packet.header1;
    // Larger prefixes are skipped before the size check, so their payload type does not matter.
    if (prefix > header::last_meaningful_extended_prefix) {
        return;
    }
    // Two bits of the prefix go above three bits of the second byte: 1 and 2 give 8 + 2 = 10. As a
    // counter that is accepted, as an address it is reserved.
    const unsigned index = ((prefix & 3u) << 3) | (second & 7u);
    if ((second & header::index_mask) == header::counter) {
        expect_extended(packet, spe_payload_type_t::u16);
        builder.add_counter(static_cast<std::uint8_t>(index), static_cast<std::uint16_t>(packet.payload));
    } else if ((second & header::index_mask) == header::address) {
        expect_extended(packet, spe_payload_type_t::u64);
        store_address(builder, index, packet.payload);
    }
}

} // namespace

// True tells the caller that the builder has just emitted a record; extended packets give false.
bool spe_packet_processor_t::process(spe_record_builder_t& builder, const spe_packet_t& packet) const
{
    switch (packet.header_type) {
    case spe_header_type_t::normal:
        return process_normal(builder, packet);
    case spe_header_type_t::extended:
        process_extended(builder, packet);
        return false;
    }
    VANTOR_FAIL("unexpected spe_header_type_t");
}

} // namespace vantor::ds::spe
