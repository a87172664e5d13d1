/*
 * Maps external protocol values to their channel names and back through one table, where the
 * position of a name is the protocol's value.
 */
#include "ozqformat/external/external_protocol.hpp"

#include <array>

namespace vantor::ozqformat::state {

namespace {

// Indexed by protocol value.
constexpr std::array<std::string_view, 12> channel_names = {
    "",           "DULRA_GRAPHICS 1", "ANNOTATE 1", "ANNOTATE 2", "ANNOTATE 3", "ANNOTATE 4",
    "ANNOTATE 5", "KOVNN_V1",         "FTRACE 1",   "FTRACE 2",   "PERFETTO",   "DULRA_GPU_TIMELINE",
};

} // namespace

// Values beyond the table give an empty view instead of reading past its end.
std::string_view external_protocol_name(external_protocol_t protocol) noexcept
{
    const auto value = static_cast<std::uint32_t>(protocol);
    return value < channel_names.size() ? channel_names[value] : std::string_view();
}

// Needs an exact match: "PERFETTO" gives value 10, and an unknown name gives none. The search
// starts at 1, so entry 0 is never compared.
external_protocol_t external_protocol_from_name(std::string_view name_line) noexcept
{
    for (std::uint32_t value = 1; value < channel_names.size(); ++value) {
        if (name_line == channel_names[value]) {
            return static_cast<external_protocol_t>(value);
        }
    }
    return external_protocol_t::none;
}

} // namespace vantor::ozqformat::state
