/*
 * Feeds zolp packets one at a time to the decoder that their header selects and counts what comes
 * out, so that a test can compare totals. Stream info and counter name packets leave state behind
 * that later timeline and counter packets use, so the order of arrival matters. A rejected stream
 * info packet turns the return value to true.
 */
#include "testing/zolp_decoding_consumer.hpp"

#include "data-source/zolp/encapsulation/packets.hpp"

namespace vantor::testing {

using namespace ds::zolp;

zolp_decoding_consumer_t::zolp_decoding_consumer_t() = default;

void zolp_decoding_consumer_t::add_configured_counter(std::string_view name, std::uint32_t key)
{
    bindings_.add_configured_counter(name, key);
}

bool zolp_decoding_consumer_t::consume_packet(const encapsulation::header_t& header,
                                              std::span<const std::uint8_t> payload)
{
    ++counts_.packets;
    const packet_routing_t routing = route_packet(header);
    switch (routing.route) {
    case packet_route_t::drop:
        break;
    case packet_route_t::stream_info:
        if (const auto info = encapsulation::decode_stream_info_packet(header, payload)) {
            ++counts_.stream_infos;
            order_ = info->header.get_byte_order();
            const compatibility_t verdict = check_compatibility(*info);
            if (verdict.accepted) {
                tiebreak_ = verdict.tiebreak;
            } else {
                ++counts_.warnings;
                // Nothing in this function clears the flag, so each later call returns true as
                // well.
                discarding_ = true;
            }
        }
        break;
    case packet_route_t::counter_names:
        if (const auto names = encapsulation::decode_counter_names_packet(header, payload)) {
            bindings_.apply(*names);
        }
        break;
    case packet_route_t::timeline: {
        auto& stream = streams_[routing.stream_slot];
        // The processor is made on the slot's first piece and kept, since one session spans many
        // pieces. It takes the tiebreak known at that moment, so a later stream info packet
        // doesn't change it.
        if (!stream) {
            stream = std::make_unique<swtrace_processor_t>(mapping_level(tiebreak_), factory_);
        }
        ++counts_.timeline_pieces;
        stream->consume(payload, visitor_);
        break;
    }
    case packet_route_t::unrecognized_timeline:
        ++counts_.warnings;
        break;
    case packet_route_t::hw_counters:
        if (const auto values = encapsulation::decode_hw_counter_packet(header, payload)) {
            for (const auto& [id, value] : values->values) {
                // Adds 1 when the bindings yield a sample for the id and 0 when they don't.
                counts_.counter_samples += bindings_.sample(id, value).has_value();
            }
        }
        break;
    case packet_route_t::huge:
        if (const auto huge = encapsulation::decode_huge_packet(header, payload)) {
            ++counts_.images;
            counts_.image_bytes += gpu1_image(*huge).size();
        }
        break;
    }
    return discarding_;
}

} // namespace vantor::testing
