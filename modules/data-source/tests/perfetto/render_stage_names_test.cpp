#include "data-source/perfetto/render_stage_names.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "global_locale.hpp"

namespace vantor::ds::perfetto {
namespace {

using command_kind_t = render_stage_command_kind_t;

struct case_t {
    std::string_view name;
    queue_type_t queue_type;
    command_kind_t command_kind;
};

const std::vector<case_t> cases{
    // every literal of both tables
    {"compute", queue_type_t::compute, command_kind_t::compute},
    {"vertex", queue_type_t::vertex, command_kind_t::vertex},
    {"non-fragment", queue_type_t::non_fragment, command_kind_t::vertex},
    {"fragment", queue_type_t::fragment, command_kind_t::fragment},
    {"binning", queue_type_t::binning, command_kind_t::binning},
    {"main", queue_type_t::main, command_kind_t::main},
    {"transfer", queue_type_t::transfer, command_kind_t::unrecognised},
    {"clear image", queue_type_t::other, command_kind_t::image_transfer},
    {"copy image", queue_type_t::other, command_kind_t::image_transfer},
    {"blit image", queue_type_t::other, command_kind_t::image_transfer},
    {"resolve image", queue_type_t::other, command_kind_t::image_transfer},
    {"generate image", queue_type_t::other, command_kind_t::image_transfer},
    {"generate mipmap", queue_type_t::other, command_kind_t::image_transfer},
    {"copy buffer", queue_type_t::other, command_kind_t::buffer_transfer},
    {"fill buffer", queue_type_t::other, command_kind_t::buffer_transfer},
    {"copy query", queue_type_t::other, command_kind_t::buffer_transfer},
    {"trace_rays", queue_type_t::other, command_kind_t::ray_tracing},
    {"trace rays", queue_type_t::other, command_kind_t::ray_tracing},
    {"advanced geometry", queue_type_t::other, command_kind_t::advanced_geometry},
    {"acceleration structure 'fast build' build", queue_type_t::other,
     command_kind_t::acceleration_structure_build_fast_build},
    {"acceleration structure 'fast trace' build", queue_type_t::other,
     command_kind_t::acceleration_structure_build_fast_trace},
    {"acceleration structure copy to memory", queue_type_t::other, command_kind_t::acceleration_structure_copy},
    {"acceleration structure copy from memory", queue_type_t::other, command_kind_t::acceleration_structure_copy},
    // Kept at the value of the buffer transfers: its own would have no defined meaning
    {"acceleration structure update", queue_type_t::other, command_kind_t::buffer_transfer},
    // ASCII case folds
    {"FRAGMENT", queue_type_t::fragment, command_kind_t::fragment},
    {"Fragment", queue_type_t::fragment, command_kind_t::fragment},
    {"TRACE_RAYS", queue_type_t::other, command_kind_t::ray_tracing},
    {"BINNING", queue_type_t::binning, command_kind_t::binning},
    {"Generate MipMap", queue_type_t::other, command_kind_t::image_transfer},
    {"ACCELERATION STRUCTURE 'FAST BUILD' BUILD", queue_type_t::other,
     command_kind_t::acceleration_structure_build_fast_build},
    // whole names only
    {"", queue_type_t::other, command_kind_t::unrecognised},
    {"fragment ", queue_type_t::other, command_kind_t::unrecognised},
    {" fragment", queue_type_t::other, command_kind_t::unrecognised},
    {"fragment shader", queue_type_t::other, command_kind_t::unrecognised},
    {"frag", queue_type_t::other, command_kind_t::unrecognised},
    {"trace-rays", queue_type_t::other, command_kind_t::unrecognised},
    {"acceleration structure 'fast build'", queue_type_t::other, command_kind_t::unrecognised},
    {std::string_view("main\0", 5), queue_type_t::other, command_kind_t::unrecognised},
    // bytes of 0x80 and above compare exactly: a dotless capital I (UTF-8
    // C4 B0 for the dotted one, C4 B1 the dotless small one) is no 'i'
    {"B\xC4\xB0NNING", queue_type_t::other, command_kind_t::unrecognised},
    {"ma\xC4\xB1n", queue_type_t::other, command_kind_t::unrecognised},
    // the Turkish capital of 'i' (ISO 8859-9)
    {"MA\xDD"
     "N",
     queue_type_t::other, command_kind_t::unrecognised},
};

void expect_table()
{
    for (const auto& c : cases) {
        EXPECT_EQ(classify_render_stage(c.name), c.queue_type) << '"' << c.name << '"';
        EXPECT_EQ(classify_render_stage_command(c.name), c.command_kind) << '"' << c.name << '"';
    }
}

TEST(render_stage_names, classify)
{
    expect_table();
}

// zq_open makes the environment's locale global; the names still fold as in
// the classic locale: "MAIN" stays "main" where the capital of 'i' is 0xDD,
// and 0xDD does not become 'I'.
TEST(render_stage_names, classify_whatever_the_global_locale)
{
    for (const auto& locale : {testing::turkish_locale(), testing::latin1_locale()}) {
        const testing::global_locale_guard_t global(locale);
        expect_table();
    }
}

} // namespace
} // namespace vantor::ds::perfetto
