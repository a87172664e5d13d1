/*
 * Runs a table of 64-bit values through format_handle and compares the text, then checks that
 * format_cam_handle gives for 65536 the same text as threshold 65536 and width 8 do.
 */
#include "data-source/perfetto/renderstages/format_handle.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

namespace vantor::ds::perfetto::renderstages {
namespace {

struct case_t {
    std::uint64_t value;
    std::uint64_t threshold;
    // Least number of hex digits after the 0x: 0xAB at width 0 stays 0xab, while 65536 at width 8
    // gains three zeros. Decimal results are not filled.
    unsigned width;
    std::string_view text;
};

TEST(format_handle, decimal_below_the_threshold_else_zero_filled_hex)
{
    const std::vector<case_t> cases{
        {0, 65536, 8, "0"},
        {65535, 65536, 8, "65535"},
        {65536, 65536, 8, "0x00010000"},
        {0x7f3a0010, 65536, 8, "0x7f3a0010"},
        // nine digits are all kept
        {0x123456789, 65536, 8, "0x123456789"},
        {0xFFFFFFFFFFFFFFFF, 65536, 8, "0xffffffffffffffff"},
        // the threshold alone decides: everything is hex at 0, nothing at max
        {0, 0, 8, "0x00000000"},
        {0xABCDEF, 0xFFFFFFFFFFFFFFFF, 8, "11259375"},
        {0xAB, 0, 0, "0xab"},
    };
    for (const case_t& c : cases) {
        EXPECT_EQ(format_handle(c.value, c.threshold, c.width), c.text) << c.value;
    }
    EXPECT_EQ(format_cam_handle(65536), "0x00010000");
}

} // namespace
} // namespace vantor::ds::perfetto::renderstages
