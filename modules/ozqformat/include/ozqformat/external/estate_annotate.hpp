#pragma once

// The "ANNOTATE 1" to "ANNOTATE 5" channels: the annotations one thread of
// an application sends. A header names the thread (tid, pid; versions 3 to 5
// add a reserved byte), then records follow, each decoded into one event of
// that thread (annotation_records.hpp). The stream is read byte by byte, so
// any field may be split across calls. Pass one cuts after the header and
// after every record; pass two queues the events and registers the counter
// definitions with the VM's database writer, the first definition of an id
// winning. A record type outside 1 to 16 warns once and silences the rest of
// the channel.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/types/ids.hpp"
#include "core/types/task_id.hpp"
#include "core/warning.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/external/annotation_records.hpp"
#include "ozqformat/external/external_protocol.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"

namespace vantor::ozqformat::external {

// Pass two keeps an application's counter definitions with the VM's
// database writer; pass one has nowhere to keep them.
template <typename state_t>
void register_annotation_counter(state_t& state, annotation_counter_definition_t&& definition)
{
    if constexpr (requires { state.writer().counter_key_registry().dynamic_counter_definitions; }) {
        state.writer().counter_key_registry().dynamic_counter_definitions.try_emplace(
            {definition.key, events::counter_key_kind_t::userspace_annotation_counter},
            std::move(definition.attributes));
    }
}

template <typename state_t, external_event_sink sink_t>
class estate_annotate_t final : public external_protocol_processor_t, public construct_in_place_t {
public:
    estate_annotate_t(state_t& state, sink_t& sink, state::external_protocol_t protocol)
        : state_(&state), sink_(&sink), version_(version_of(protocol))
    {}

    void consume(const std::uint8_t* data, std::size_t size) override
    {
        std::size_t at = 0;
        while (at < size && state_number_ != dead) {
            switch (state_number_) {
            case 0:
            case 1:
            case 2:
            case 3:
                tid_ |= std::uint32_t{data[at++]} << (8 * state_number_);
                ++state_number_;
                break;
            case 4:
            case 5:
            case 6:
            case 7:
                pid_ |= std::uint32_t{data[at++]} << (8 * (state_number_ - 4));
                if (++state_number_ == 8) {
                    if (version_ < 3) {
                        header_read(at);
                    }
                }
                break;
            case 8:
                ++at;
                header_read(at);
                break;
            case 9:
                type_ = data[at++];
                if (type_ < first_annotation_record_type || type_ > last_annotation_record_type) {
                    sink_->add_warning(annotation_warning_title, annotation_warning_text, warning_category_t::annotate,
                                       warning_severity_t::high);
                    state_number_ = dead;
                    return;
                }
                length_ = 0;
                state_number_ = 10;
                break;
            case 10:
            case 11:
            case 12:
            case 13:
                length_ |= std::uint32_t{data[at++]} << (8 * (state_number_ - 10));
                if (++state_number_ == 14) {
                    const auto length = static_cast<std::int32_t>(length_);
                    if (length <= 0) {
                        record(std::span<const std::uint8_t>(), at);
                    } else if (static_cast<std::size_t>(length) <= size - at) {
                        at += static_cast<std::size_t>(length);
                        record(
                            std::span(data + at - static_cast<std::size_t>(length), static_cast<std::size_t>(length)),
                            at);
                    } else {
                        remaining_ = static_cast<std::size_t>(length);
                        buffer_.clear();
                        // Grown as the bytes arrive: a declared length says
                        // nothing about what will come.
                        buffer_.reserve(std::min(remaining_, initial_reservation));
                    }
                }
                break;
            case 14: {
                const std::size_t taken = std::min(remaining_, size - at);
                buffer_.insert(buffer_.end(), data + at, data + at + taken);
                at += taken;
                remaining_ -= taken;
                if (remaining_ == 0) {
                    record(buffer_, at);
                }
                break;
            }
            default:
                return;
            }
        }
    }

    // Bytes of an unfinished header or record are dropped.
    void finish() override {}

    // What the channel's state machine holds of a record split over calls;
    // for tests of the buffer's growth.
    std::size_t buffered_bytes() const noexcept { return buffer_.size(); }
    std::size_t buffer_capacity() const noexcept { return buffer_.capacity(); }

private:
    static constexpr std::uint32_t dead = 15;
    static constexpr std::size_t initial_reservation = 64 * 1024;

    static std::uint32_t version_of(state::external_protocol_t protocol)
    {
        const auto value = static_cast<std::uint32_t>(protocol);
        if (value < static_cast<std::uint32_t>(state::external_protocol_t::annotate_1) ||
            value > static_cast<std::uint32_t>(state::external_protocol_t::annotate_5)) {
            throw std::invalid_argument("unexpected external_protocol_t");
        }
        return value - 1;
    }

    void header_read(std::size_t offset)
    {
        state_number_ = 9;
        cut_piece(*sink_, offset, std::optional<capture::timestamp_tuple_t>());
    }

    // Decodes the record that ended just before offset.
    void record(std::span<const std::uint8_t> payload, std::size_t offset)
    {
        const std::uint8_t type = type_;
        decoded_annotation_t decoded = decode_annotation_record(type, payload, task_id_t{pid_, tid_}, latest_);
        std::visit(
            [&](auto& record) {
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(record)>, annotation_counter_definition_t>) {
                    register_annotation_counter(*state_, std::move(record));
                } else {
                    enqueue_at(*sink_, decoded.time, std::move(record));
                }
            },
            decoded.record);
        buffer_.clear();
        remaining_ = 0;
        type_ = 0;
        state_number_ = 9;
        cut_piece(*sink_, offset,
                  annotation_record_is_definition(type) ? std::optional(capture::timestamp_tuple_t{})
                                                        : std::optional<capture::timestamp_tuple_t>());
    }

    state_t* state_;
    sink_t* sink_;
    std::uint32_t version_;
    std::uint32_t state_number_ = 0;
    std::uint32_t tid_ = 0;
    std::uint32_t pid_ = 0;
    std::uint8_t type_ = 0;
    std::uint32_t length_ = 0;
    std::size_t remaining_ = 0;
    std::vector<std::uint8_t> buffer_;
    capture::timestamp_tuple_t latest_;
};

} // namespace vantor::ozqformat::external
