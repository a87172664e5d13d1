#pragma once

// Cuts an SPE aux byte stream into packets. The stream may arrive in pieces
// of any size: a packet that straddles two pieces is finished with the next
// one. Payloads that lie wholly inside the current piece are read in place;
// only a payload cut by the end of a piece is gathered byte by byte.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "data-source/spe/spe_packet.hpp"

namespace vantor::ds::spe {

class spe_raw_decoder_t {
public:
    // Decodes bytes and hands each finished packet to on_packet, which
    // returns true to stop right after that packet. Returns the number of
    // bytes consumed: all of them, or up to the end of the packet that
    // stopped it. A second header byte in 0x20..0x3F fails with code 23.
    template <class packet_sink_t>
    std::size_t feed(std::span<const std::uint8_t> bytes, packet_sink_t&& on_packet);

    // True between packets, false inside one.
    bool at_packet_boundary() const noexcept { return current_state_ == expecting_header; }

private:
    // States: a header byte, the second header byte of an extended header,
    // or a payload with n bytes outstanding (n = 1..8), held as
    // gathering_payload + n.
    static constexpr std::uint8_t expecting_header = 0;
    static constexpr std::uint8_t expecting_second_header = 1;
    static constexpr std::uint8_t gathering_payload = 1;
    static constexpr std::uint8_t last_state = gathering_payload + 8;

    static std::uint64_t read_payload_in_place(const std::uint8_t* at, unsigned width) noexcept
    {
        switch (width) {
        case 1:
            return *at;
        case 2: {
            std::uint16_t value;
            std::memcpy(&value, at, sizeof value);
            return value;
        }
        case 4: {
            std::uint32_t value;
            std::memcpy(&value, at, sizeof value);
            return value;
        }
        default: {
            std::uint64_t value;
            std::memcpy(&value, at, sizeof value);
            return value;
        }
        }
    }

    std::uint8_t current_state_ = expecting_header;
    spe_packet_t packet_;
};

template <class packet_sink_t>
std::size_t spe_raw_decoder_t::feed(std::span<const std::uint8_t> bytes, packet_sink_t&& on_packet)
{
    const std::uint8_t* const begin = bytes.data();
    const std::uint8_t* const end = begin + bytes.size();
    const std::uint8_t* at = begin;
    while (at != end) {
        if (current_state_ == expecting_header || current_state_ == expecting_second_header) {
            const std::uint8_t byte = *at++;
            if (current_state_ == expecting_header) {
                packet_ = spe_packet_t{};
                packet_.header0 = byte;
                if (byte >= header::first_with_payload_bits && byte < header::first_normal_with_payload) {
                    packet_.header_type = spe_header_type_t::extended;
                    current_state_ = expecting_second_header;
                    continue;
                }
            } else {
                packet_.header1 = byte;
                if (byte >= header::first_with_payload_bits && byte < header::first_normal_with_payload) {
                    throw codec_exception_t(codec_error_t::invalid_spe_bytes);
                }
            }
            if (byte >= header::first_with_payload_bits) {
                packet_.payload_type = payload_type_of_header(byte);
                const unsigned width = payload_width_of(packet_.payload_type);
                const auto available = static_cast<std::size_t>(end - at);
                if (available < width) {
                    for (std::size_t i = 0; i < available; ++i) {
                        packet_.payload |= std::uint64_t{at[i]} << (8 * i);
                    }
                    at = end;
                    current_state_ = static_cast<std::uint8_t>(gathering_payload + width - available);
                    continue;
                }
                packet_.payload = read_payload_in_place(at, width);
                at += width;
            }
        } else if (current_state_ <= last_state) {
            const unsigned width = payload_width_of(packet_.payload_type);
            unsigned outstanding = current_state_ - gathering_payload;
            for (; outstanding != 0 && at != end; --outstanding) {
                packet_.payload |= std::uint64_t{*at++} << (8 * (width - outstanding));
            }
            current_state_ = static_cast<std::uint8_t>(gathering_payload + outstanding);
            if (outstanding != 0) {
                continue;
            }
        } else {
            VANTOR_FAIL("invalid current_state");
        }
        current_state_ = expecting_header;
        if (on_packet(static_cast<const spe_packet_t&>(packet_))) {
            return static_cast<std::size_t>(at - begin);
        }
    }
    return bytes.size();
}

} // namespace vantor::ds::spe
