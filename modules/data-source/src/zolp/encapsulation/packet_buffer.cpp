#include "data-source/zolp/encapsulation/packet_buffer.hpp"

#include <cstring>

#include "core/assertion_failure.hpp"

namespace vantor::ds::zolp::encapsulation {

std::span<const std::uint8_t> consume_packets(packet_buffer_t& buffer, std::span<const std::uint8_t> bytes,
                                              zolp_packet_consumer_t& consumer)
{
    while (!buffer.stopped() && !bytes.empty()) {
        const auto parsed = parse_header(bytes, consumer.get_byte_order());
        if (!parsed) {
            return bytes;
        }
        const auto& [header, after_header] = *parsed;
        const std::uint32_t data_length = header.get_data_length();
        if (after_header.size() < data_length) {
            return bytes; // the packet waits for the rest of itself
        }
        if (consumer.consume_packet(header, after_header.first(data_length))) {
            buffer.set_stopped();
        }
        bytes = after_header.subspan(data_length);
    }
    return {};
}

void packet_buffer_t::consume(std::span<const std::uint8_t> frame, zolp_packet_consumer_t& consumer)
{
    if (stopped_) {
        return;
    }
    retain(consume_packets(*this, join(frame), consumer));
}

std::span<const std::uint8_t> packet_buffer_t::join(std::span<const std::uint8_t> frame)
{
    if (pending_.empty()) {
        return frame;
    }
    // insert() grows the capacity geometrically, unlike a resize to the exact
    // size, which would copy a packet spread over k frames k times.
    pending_.insert(pending_.end(), frame.begin(), frame.end());
    return pending_;
}

void packet_buffer_t::retain(std::span<const std::uint8_t> rest)
{
    if (pending_.empty()) {
        if (!rest.empty()) {
            pending_.reserve(rest.size());
            pending_.assign(rest.begin(), rest.end());
        }
        return;
    }
    VANTOR_ASSERT_MSG(rest.size() <= pending_.size(), "bytes.size() <= buffer.size()");
    if (rest.size() == pending_.size()) {
        return;
    }
    // rest is a tail of the pending bytes.
    std::memmove(pending_.data(), pending_.data() + (pending_.size() - rest.size()), rest.size());
    pending_.resize(rest.size());
}

} // namespace vantor::ds::zolp::encapsulation
