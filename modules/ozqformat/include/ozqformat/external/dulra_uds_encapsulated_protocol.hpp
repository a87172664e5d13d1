#pragma once

// A "DULRA_GRAPHICS 1" channel of zolp packets (first byte 0): hardware
// counter values, GPU1 images, and four software-trace timeline streams,
// under the compatibility rules of the stream information packets.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/byte_order.hpp"
#include "data-source/zolp/encapsulation/packet_buffer.hpp"
#include "data-source/zolp/stream_rules.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"
#include "ozqformat/external/dulra_uds_swtrace_protocol.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"

namespace vantor::ozqformat::external {

// The capture's counters as (name, key), in key order: where two share a
// name the later wins, so the walk must not depend on hashing.
std::vector<std::pair<std::string_view, std::uint32_t>>
configured_counters(const capture::detail::capture_counters_t& counters);

class dulra_uds_zolp_packet_visitor_t {
public:
    dulra_uds_zolp_packet_visitor_t(dulra_output_t& out, const capture::detail::capture_counters_t& counters,
                                    std::shared_ptr<opencl::opencl_cam_generator_t> generator);

    byte_order_t byte_order() const noexcept { return byte_order_; }
    // True stops the stream.
    bool visit(const ds::zolp::encapsulation::header_t& header, std::span<const std::uint8_t> payload);
    // The timeline streams that exist, in slot order.
    void finish_streams();

private:
    void apply(const ds::zolp::encapsulation::stream_info_packet_t& info);
    void feed_stream(unsigned slot, std::span<const std::uint8_t> payload);

    bool discarding_ = false;
    std::uint32_t stream_tid_ = 0;
    std::uint32_t tiebreak_ = 0;
    byte_order_t byte_order_{};
    dulra_output_t* out_;
    std::vector<std::pair<std::string_view, std::uint32_t>> counters_;
    std::shared_ptr<opencl::opencl_cam_generator_t> generator_;
    std::array<std::unique_ptr<dulra_uds_swtrace_protocol_t>, ds::zolp::timeline_stream_slots> streams_;
    std::shared_ptr<dulra_uds_tolbrin_activity_parser_t> activity_parser_;
    ds::zolp::hw_counter_bindings_t bindings_;
};

class dulra_uds_encapsulated_protocol_t final : public external_protocol_processor_t {
public:
    dulra_uds_encapsulated_protocol_t(dulra_output_t& out, const capture::detail::capture_counters_t& counters,
                                      std::shared_ptr<opencl::opencl_cam_generator_t> generator);

    void consume(const std::uint8_t* data, std::size_t size) override;
    // The timeline streams end; bytes of a packet cut short are dropped.
    void finish() override;

private:
    class consumer_t final : public ds::zolp::encapsulation::zolp_packet_consumer_t {
    public:
        explicit consumer_t(dulra_uds_zolp_packet_visitor_t& visitor) noexcept : visitor_(&visitor) {}
        byte_order_t get_byte_order() override { return visitor_->byte_order(); }
        bool consume_packet(const ds::zolp::encapsulation::header_t& header,
                            std::span<const std::uint8_t> payload) override
        {
            return visitor_->visit(header, payload);
        }

    private:
        dulra_uds_zolp_packet_visitor_t* visitor_;
    };

    ds::zolp::encapsulation::packet_buffer_t buffer_;
    dulra_uds_zolp_packet_visitor_t visitor_;
    consumer_t consumer_;
};

} // namespace vantor::ozqformat::external
