/*
 * Checks by tables of inputs and results how find_gpu_counter_keys() sorts counter names into GPU
 * slots and how kernel_version_class() turns a kernel version into the class number by which task
 * states are later read.
 */
#include "ozqformat/pass_two/ftrace_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantor::ozqformat::pass_two {
namespace {

counter_key_t key(std::uint32_t k)
{
    return static_cast<counter_key_t>(k);
}

TEST(ftrace_config, gpu_counter_slots_by_suffix_under_any_generation_prefix)
{
    // The part after the generation name picks the slot, and its number the place in the group:
    // SHADER_3 is shader_core_0 plus 3, PAGE_FAULT_2 is page_fault_0 plus 2. "fragment" goes to
    // job slot 0, and L2_1 to l2_bit_4.
    const std::vector<named_counter_t> counters = {
        {"KOV_Dulra-Tolbrin_PM_SHADER_3", key(1)},
        {"KOV_Dulra-Keswy_PM_L2_1", key(2)},
        {"KOV_Dulra-Ormsel_MMU_PAGE_FAULT_2", key(3)},
        {"KOV_Dulra-Tolbrin_fragment", key(4)},
        // A later counter of one suffix wins.
        {"KOV_Dulra-Keswy_PM_SHADER_3", key(5)},
        // Nothing names L2 bits 1 to 3, whatever the capture holds.
        {"KOV_Dulra-Tolbrin_PM_L2_2", key(6)},
        {"KOV_Dulra-Tolbrin_", key(7)},
        {"KOV_Dulra-Tolbri", key(8)},
        {"Other_PM_TILER_0", key(9)},
    };
    const gpu_counter_keys_t keys = find_gpu_counter_keys(counters);
    gpu_counter_keys_t expected;
    expected[gpu_counter_slot(gpu_counter_slot_t::shader_core_0, 3)] = key(5);
    expected[gpu_counter_slot(gpu_counter_slot_t::l2_bit_4)] = key(2);
    expected[gpu_counter_slot(gpu_counter_slot_t::page_fault_0, 2)] = key(3);
    expected[gpu_counter_slot(gpu_counter_slot_t::job_slot_0)] = key(4);
    EXPECT_EQ(keys, expected);

    const std::vector<named_counter_t> none = {{"cycles", key(1)}, {"Linux_power_cpu_freq", key(2)}};
    EXPECT_EQ(find_gpu_counter_keys(none), gpu_counter_keys_t());
}

TEST(ftrace_config, kernel_version_classes)
{
    struct case_t {
        std::uint32_t major;
        std::uint32_t minor;
        bool valid;
        std::int32_t expected;
    };
    // The classes begin at fixed versions: 1 at 3.9, 2 at 4.2, 3 at 4.8, 4 at 4.14 and 5 at 4.15,
    // and the cases sit on both sides of these steps. Minor versions compare as numbers, so 3.19
    // lies above 3.9. An invalid version gives 6.
    const std::vector<case_t> cases = {
        {0, 0, false, 6}, {2, 6, true, 0},  {3, 8, true, 0}, {3, 9, true, 1},  {3, 19, true, 1}, {4, 0, true, 1},
        {4, 1, true, 1},  {4, 2, true, 2},  {4, 7, true, 2}, {4, 8, true, 3},  {4, 13, true, 3}, {4, 14, true, 4},
        {4, 15, true, 5}, {4, 19, true, 5}, {5, 0, true, 5}, {6, 18, true, 5},
    };
    for (const auto& c : cases) {
        const capture::perfprotocol::uname_version_t version{c.major, c.minor, 0, c.valid};
        EXPECT_EQ(kernel_version_class(version), c.expected) << c.major << "." << c.minor;
    }
}

} // namespace
} // namespace vantor::ozqformat::pass_two
