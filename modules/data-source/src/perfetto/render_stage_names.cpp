/*
 * Turns the stage and command names of a Perfetto trace into enum values. Each classifier walks
 * its own table from the top and returns the value of the first literal that equals the name
 * regardless of letter case. A name that matches nothing gets the fallback of that classifier.
 */
#include "data-source/perfetto/render_stage_names.hpp"

#include <array>
#include <utility>

#include "core/ascii_case.hpp"

namespace vantor::ds::perfetto {
namespace {

// Pairs one literal with the value it stands for; several literals may share a value.
template <typename value_t>
struct literal_t {
    std::string_view text;
    value_t value;
};

// The literals in the order they are tried.
constexpr auto queue_type_literals = std::to_array<literal_t<queue_type_t>>({
    {"compute", queue_type_t::compute},
    {"vertex", queue_type_t::vertex},
    {"non-fragment", queue_type_t::non_fragment},
    {"fragment", queue_type_t::fragment},
    {"binning", queue_type_t::binning},
    {"main", queue_type_t::main},
    {"transfer", queue_type_t::transfer},
});

using command_kind_t = render_stage_command_kind_t;

// Commands are grouped more coarsely than queues: "non-fragment" counts as vertex here, while the
// queue table keeps the two apart. Ray tracing is listed in two spellings, with an underscore and
// with a space.
constexpr auto command_kind_literals = std::to_array<literal_t<command_kind_t>>({
    {"clear image", command_kind_t::image_transfer},
    {"copy image", command_kind_t::image_transfer},
    {"blit image", command_kind_t::image_transfer},
    {"resolve image", command_kind_t::image_transfer},
    {"generate image", command_kind_t::image_transfer},
    {"generate mipmap", command_kind_t::image_transfer},
    {"copy buffer", command_kind_t::buffer_transfer},
    {"fill buffer", command_kind_t::buffer_transfer},
    {"copy query", command_kind_t::buffer_transfer},
    {"compute", command_kind_t::compute},
    {"trace_rays", command_kind_t::ray_tracing},
    {"trace rays", command_kind_t::ray_tracing},
    {"non-fragment", command_kind_t::vertex},
    {"vertex", command_kind_t::vertex},
    {"advanced geometry", command_kind_t::advanced_geometry},
    {"binning", command_kind_t::binning},
    {"fragment", command_kind_t::fragment},
    {"main", command_kind_t::main},
    {"acceleration structure 'fast build' build", command_kind_t::acceleration_structure_build_fast_build},
    {"acceleration structure 'fast trace' build", command_kind_t::acceleration_structure_build_fast_trace},
    {"acceleration structure copy to memory", command_kind_t::acceleration_structure_copy},
    {"acceleration structure copy from memory", command_kind_t::acceleration_structure_copy},
    // After every other literal, and with the value the reports have always
    // shown for it.
    {"acceleration structure update", command_kind_t::buffer_transfer},
});

// The whole name has to match, so "non-fragment" is not taken for "fragment", and a longer name
// that merely contains a literal falls through to the fallback. The first hit wins, so a literal
// added twice would only count at its first place.
template <typename value_t, std::size_t count>
value_t classify(std::string_view name, const std::array<literal_t<value_t>, count>& literals, value_t fallback)
{
    for (const auto& literal : literals) {
        if (iequals(name, literal.text)) {
            return literal.value;
        }
    }
    return fallback;
}

} // namespace

// An unknown stage becomes the type other, which the hierarchy manager gives a track of its own
// instead of a shared stream.
queue_type_t classify_render_stage(std::string_view name) noexcept
{
    return classify(name, queue_type_literals, queue_type_t::other);
}

render_stage_command_kind_t classify_render_stage_command(std::string_view name) noexcept
{
    return classify(name, command_kind_literals, command_kind_t::unrecognised);
}

} // namespace vantor::ds::perfetto
