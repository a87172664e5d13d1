#pragma once

// The external channels of an ozq capture: byte streams that other producers
// on the target hand to the capture daemon, each named by its first line.

#include <cstdint>
#include <string_view>

namespace vantor::ozqformat::state {

enum class external_protocol_t : std::uint32_t {
    none = 0, // any other name: the channel is ignored
    dulra_graphics_1 = 1,
    annotate_1 = 2,
    annotate_2 = 3,
    annotate_3 = 4,
    annotate_4 = 5,
    annotate_5 = 6,
    kovnn_v1 = 7,
    ftrace_1 = 8,
    ftrace_2 = 9,
    perfetto = 10,
    dulra_gpu_timeline = 11,
};

// The channel name line that selects the protocol ("ANNOTATE 1"); empty for
// none and for values outside the enumeration.
std::string_view external_protocol_name(external_protocol_t protocol) noexcept;

// The protocol a channel's first line (without its newline) selects. The
// comparison is exact: a trailing carriage return or blank selects none.
external_protocol_t external_protocol_from_name(std::string_view name_line) noexcept;

// Whether the channel is made of self-contained messages that may be
// interleaved with other sources piece by piece (annotations and ftrace);
// the others are replayed whole frame by whole frame.
constexpr bool external_protocol_is_reorderable(external_protocol_t protocol) noexcept
{
    constexpr std::uint32_t reorderable_mask = 0x37C;
    const auto value = static_cast<std::uint32_t>(protocol);
    return value < 10 && ((reorderable_mask >> value) & 1) != 0;
}

} // namespace vantor::ozqformat::state
