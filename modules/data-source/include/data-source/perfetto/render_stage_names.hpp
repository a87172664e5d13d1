#pragma once

#include <cstdint>
#include <string_view>

// What the free-text names of a GPU producer's interned render stages
// mean. A name matches a literal when both have the same length and the same
// bytes once ASCII letters are folded; the comparison never depends on the
// global locale, so bytes of 0x80 and above always compare exactly. No
// trimming, prefix or substring match; the first literal that matches wins.
namespace vantor::ds::perfetto {

// The GPU queue a render stage runs on, which names its stream track.
enum class queue_type_t : std::int32_t {
    compute = 0,
    vertex = 1,
    non_fragment = 2,
    binning = 3,
    fragment = 4,
    main = 5,
    transfer = 6,
    other = 7,
};

// The kind of command a hardware timeline event carries. 12 is no kind.
enum class render_stage_command_kind_t : std::int32_t {
    compute = 0,
    advanced_geometry = 1,
    vertex = 2, // vertex or non-fragment
    fragment = 3,
    binning = 4,
    main = 5,
    ray_tracing = 6,
    acceleration_structure_copy = 7,
    buffer_transfer = 8,
    image_transfer = 9,
    acceleration_structure_build_fast_build = 10,
    acceleration_structure_build_fast_trace = 11,
    unrecognised = 13,
};

// "compute", "vertex", "non-fragment", "fragment", "binning", "main",
// "transfer"; anything else, the empty name included, is other.
queue_type_t classify_render_stage(std::string_view name) noexcept;

// The command kind of a stage name; unrecognised when nothing matches.
// "acceleration structure update" is a buffer transfer.
render_stage_command_kind_t classify_render_stage_command(std::string_view name) noexcept;

} // namespace vantor::ds::perfetto
