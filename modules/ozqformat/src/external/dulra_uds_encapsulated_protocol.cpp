/*
 * Splits an encapsulated channel into packets and routes each by its header to counter samples,
 * images or one of several embedded timeline streams. A stream info packet sets the thread id and
 * protocol details that later packets rely on, so it has to precede them. Timeline payloads feed a
 * swtrace decoder per slot, created on first use, and all slots share one activity parser and one
 * OpenCL generator.
 */
#include "ozqformat/external/dulra_uds_encapsulated_protocol.hpp"

#include <algorithm>

#include "data-source/zolp/encapsulation/packets.hpp"

namespace vantor::ozqformat::external {

namespace encapsulation = ds::zolp::encapsulation;
using ds::zolp::packet_route_t;

// Lists the counters as name and key pairs. The names are views that own no text, so the strings
// behind them must outlive the result.
std::vector<std::pair<std::string_view, std::uint32_t>>
configured_counters(const capture::detail::capture_counters_t& counters)
{
    std::vector<std::pair<std::string_view, std::uint32_t>> walk;
    walk.reserve(counters.size());
    for (const auto& [key, description] : counters) {
        walk.emplace_back(description.counter.common.counter_name, static_cast<std::uint32_t>(key));
    }
    // Sorting by key makes the order independent of how the container iterates: keys 5, 2, 9 are
    // registered as 2, 5, 9.
    std::sort(walk.begin(), walk.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
    return walk;
}

dulra_uds_zolp_packet_visitor_t::dulra_uds_zolp_packet_visitor_t(
    dulra_output_t& out, const capture::detail::capture_counters_t& counters,
    std::shared_ptr<opencl::opencl_cam_generator_t> generator)
    : out_(&out), counters_(configured_counters(counters)), generator_(std::move(generator))
{
    // Registered before any packet is read, so the counter names packets have something to bind
    // to. The list is kept because feed_stream registers it again with the activity parser.
    for (const auto& [name, key] : counters_) {
        bindings_.add_configured_counter(name, key);
    }
}

// Returns true once a stream info packet has been rejected, and keeps doing so, since nothing here
// clears discarding_. A packet that fails to decode is skipped and leaves the state as it was.
bool dulra_uds_zolp_packet_visitor_t::visit(const encapsulation::header_t& header,
                                            std::span<const std::uint8_t> payload)
{
    const ds::zolp::packet_routing_t routing = ds::zolp::route_packet(header);
    switch (routing.route) {
    case packet_route_t::drop:
        break;
    case packet_route_t::stream_info:
        if (const auto info = encapsulation::decode_stream_info_packet(header, payload)) {
            apply(*info);
        }
        break;
    case packet_route_t::counter_names:
        if (const auto names = encapsulation::decode_counter_names_packet(header, payload)) {
            bindings_.apply(*names);
        }
        break;
    case packet_route_t::timeline:
        feed_stream(routing.stream_slot, payload);
        break;
    case packet_route_t::unrecognized_timeline:
        out_->add_warning(ds::zolp::unrecognized_streams_warning());
        break;
    case packet_route_t::hw_counters:
        if (const auto values = encapsulation::decode_hw_counter_packet(header, payload)) {
            // Ids in order, so that equal times queue alike in both passes
            // and on every run.
            std::vector<std::pair<std::uint16_t, std::uint32_t>> samples(values->values.begin(), values->values.end());
            std::sort(samples.begin(), samples.end());
            for (const auto& [id, raw_value] : samples) {
                // An id without a usable binding yields no sample and is passed over without a
                // warning; the rest of the packet still counts.
                const auto sample = bindings_.sample(id, raw_value);
                if (!sample) {
                    continue;
                }
                out_->enqueue({capture::clock_source_t::monotonic, values->timestamp},
                              events::counter_event_t{.device_no = std::nullopt,
                                                      .task = task_id_t{std::nullopt, stream_tid_},
                                                      .key = static_cast<std::int32_t>(sample->counter_key),
                                                      .key_kind = events::counter_key_kind_t::static_counter,
                                                      .value = sample->value});
            }
        }
        break;
    case packet_route_t::huge:
        if (const auto huge = encapsulation::decode_huge_packet(header, payload)) {
            out_->enqueue({capture::clock_source_t::monotonic, huge->timestamp},
                          events::annotation_visual_event_t{.task = task_id_t{std::nullopt, stream_tid_},
                                                            .text = {},
                                                            .image = ds::zolp::gpu1_image(*huge)});
        }
        break;
    }
    return discarding_;
}

// Byte order and thread id are taken over even when the version is rejected, but tiebreak_ changes
// only on acceptance.
void dulra_uds_zolp_packet_visitor_t::apply(const encapsulation::stream_info_packet_t& info)
{
    byte_order_ = info.header.get_byte_order();
    stream_tid_ = info.info_word_2;
    const ds::zolp::compatibility_t verdict = ds::zolp::check_compatibility(info);
    if (verdict.accepted) {
        tiebreak_ = verdict.tiebreak;
        return;
    }
    discarding_ = true;
    out_->add_warning(ds::zolp::discard_warning(verdict.supported, verdict.received));
}

// The slot indexes streams_ directly and must be in range. Thread id and tiebreak_ are read when
// the parser and the stream are created, so a later stream info packet does not alter those
// already built.
void dulra_uds_zolp_packet_visitor_t::feed_stream(unsigned slot, std::span<const std::uint8_t> payload)
{
    // A reference to the slot itself, so that the assignment below fills it for the next payload.
    std::unique_ptr<dulra_uds_swtrace_protocol_t>& stream = streams_[slot];
    if (!stream) {
        // Whichever slot comes first creates the parser, and the counters are registered just
        // once. Later slots join the same parser so that both kinds of event meet in one
        // processor.
        if (!activity_parser_) {
            activity_parser_ = std::make_shared<dulra_uds_tolbrin_activity_parser_t>(*out_, stream_tid_);
            for (const auto& [name, key] : counters_) {
                activity_parser_->processor().add_configured_counter(name, key);
            }
        }
        // A stream that starts after the tracking gave up waiting for it is
        // accepted; the tracking drops its events.
        if (slot == ds::zolp::cinstr_stream_slot) {
            activity_parser_->processor().set_cinstr_present();
        } else if (slot == ds::zolp::kvirn_stream_slot) {
            activity_parser_->processor().set_kvirn_present();
        }
        stream = std::make_unique<dulra_uds_swtrace_protocol_t>(*out_, activity_parser_, generator_,
                                                                ds::zolp::mapping_level(tiebreak_));
        // The generator is shared, and the visitor reads this flag for every relation message, so
        // it must be set before the first bytes are consumed below.
        generator_->newer_protocol = ds::zolp::is_newer_protocol(tiebreak_);
    }
    stream->consume(payload.data(), payload.size());
}

// Slots that never received a payload are empty. The streams share one parser, so with two of them
// its processor is flushed twice.
void dulra_uds_zolp_packet_visitor_t::finish_streams()
{
    for (const auto& stream : streams_) {
        if (stream) {
            stream->finish();
        }
    }
}

// consumer_ is built from visitor_, so visitor_ has to be declared before it in the class.
dulra_uds_encapsulated_protocol_t::dulra_uds_encapsulated_protocol_t(
    dulra_output_t& out, const capture::detail::capture_counters_t& counters,
    std::shared_ptr<opencl::opencl_cam_generator_t> generator)
    : visitor_(out, counters, std::move(generator)), consumer_(visitor_)
{}

void dulra_uds_encapsulated_protocol_t::consume(const std::uint8_t* data, std::size_t size)
{
    buffer_.consume({data, size}, consumer_);
}

void dulra_uds_encapsulated_protocol_t::finish()
{
    visitor_.finish_streams();
}

} // namespace vantor::ozqformat::external
