#pragma once

// A zolp packet consumer that takes every packet through the data-source
// decoders and rules, as the Dulra channel does, and counts what comes out
// instead of producing events: the stand-in for the channel's packet
// visitor in decoder tests and benchmarks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "data-source/zolp/encapsulation/packet_buffer.hpp"
#include "data-source/zolp/message_mapper.hpp"
#include "data-source/zolp/stream_rules.hpp"
#include "data-source/zolp/swtrace_processor.hpp"
#include "testing/counting_message_visitor.hpp"

namespace vantor::testing {

class zolp_decoding_consumer_t final : public ds::zolp::encapsulation::zolp_packet_consumer_t {
public:
    struct counts_t {
        std::size_t packets = 0;
        std::size_t stream_infos = 0;
        std::size_t counter_samples = 0;
        std::size_t images = 0;
        std::size_t image_bytes = 0;
        std::size_t warnings = 0;
        std::size_t timeline_pieces = 0;
    };

    zolp_decoding_consumer_t();
    // A capture counter, as the channel's counter map would hold it.
    void add_configured_counter(std::string_view name, std::uint32_t key);

    byte_order_t get_byte_order() override { return order_; }
    bool consume_packet(const ds::zolp::encapsulation::header_t& header,
                        std::span<const std::uint8_t> payload) override;

    const counts_t& counts() const noexcept { return counts_; }
    std::size_t messages() const noexcept { return visitor_.calls; }
    bool discarding() const noexcept { return discarding_; }

private:
    byte_order_t order_ = byte_order_t::little_endian;
    bool discarding_ = false;
    std::uint32_t tiebreak_ = 0;
    ds::zolp::hw_counter_bindings_t bindings_;
    ds::zolp::dulra_message_mapper_factory_t factory_;
    counting_message_visitor_t visitor_;
    std::array<std::unique_ptr<ds::zolp::swtrace_processor_t>, ds::zolp::timeline_stream_slots> streams_;
    counts_t counts_;
};

} // namespace vantor::testing
