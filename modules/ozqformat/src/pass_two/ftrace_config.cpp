/*
 * Resolves two things the tracepoint processing looks up: the counter key of each GPU counter
 * slot, and the class of a kernel version. Keys are found by stripping a known prefix from a
 * counter's name and matching the rest against a table of suffixes in slot order. The version
 * class is the row that to_task_state uses to decode a task's state.
 */
#include "ozqformat/pass_two/ftrace_config.hpp"

#include <string>

#include "core/types/input_hash.hpp"

namespace vantor::ozqformat::pass_two {

namespace {

constexpr std::array<std::string_view, 3> gpu_counter_prefixes = {"KOV_Dulra-Tolbrin_", "KOV_Dulra-Keswy_",
                                                                  "KOV_Dulra-Ormsel_"};

// The suffix of each slot; L2 bits 1 to 3 have none.
constexpr std::array<std::string_view, gpu_counter_slot_count> gpu_counter_suffixes = {
    "PM_SHADER_0",
    "PM_SHADER_1",
    "PM_SHADER_2",
    "PM_SHADER_3",
    "PM_SHADER_4",
    "PM_SHADER_5",
    "PM_SHADER_6",
    "PM_SHADER_7",
    "PM_TILER_0",
    "PM_L2_0",
    "",
    "",
    "",
    "PM_L2_1",
    "MMU_AS_0",
    "MMU_AS_1",
    "MMU_AS_2",
    "MMU_AS_3",
    "MMU_PAGE_FAULT_0",
    "MMU_PAGE_FAULT_1",
    "MMU_PAGE_FAULT_2",
    "MMU_PAGE_FAULT_3",
    "TOTAL_ALLOC_PAGES",
    "opencl",
    "fragment",
    "vertex",
};

// These pin the table to the slot enumeration: an entry added or moved on one side alone stops the
// build.
static_assert(gpu_counter_suffixes[gpu_counter_slot(gpu_counter_slot_t::tiler)] == "PM_TILER_0");
static_assert(gpu_counter_suffixes[gpu_counter_slot(gpu_counter_slot_t::l2_bit_4)] == "PM_L2_1");
static_assert(gpu_counter_suffixes[gpu_counter_slot(gpu_counter_slot_t::page_fault_0, 3)] == "MMU_PAGE_FAULT_3");
static_assert(gpu_counter_suffixes[gpu_counter_slot(gpu_counter_slot_t::job_slot_1)] == "vertex");

} // namespace

// Names without a known prefix are ignored. If two counters share a suffix, even under different
// prefixes, the later one wins. A slot with no matching counter keeps its default value.
gpu_counter_keys_t find_gpu_counter_keys(std::span<const named_counter_t> counters)
{
    input_map_t<std::string_view, counter_key_t> key_of_suffix;
    for (const auto& [name, key] : counters) {
        for (const std::string_view prefix : gpu_counter_prefixes) {
            if (name.starts_with(prefix)) {
                key_of_suffix[name.substr(prefix.size())] = key;
                break;
            }
        }
    }
    gpu_counter_keys_t keys;
    for (std::size_t slot = 0; slot < gpu_counter_slot_count; ++slot) {
        if (gpu_counter_suffixes[slot].empty()) {
            continue;
        }
        if (const auto found = key_of_suffix.find(gpu_counter_suffixes[slot]); found != key_of_suffix.end()) {
            keys[slot] = found->second;
        }
    }
    return keys;
}

// Returns 0 to 5 by rising version and 6 for an invalid one. Each test relies on the earlier
// returns, so their order matters: 3.10 passes the first and gives 1, 4.9 gives 3, 4.14 has class
// 4 to itself, and 4.15 or 5.4 gives 5.
std::int32_t kernel_version_class(const capture::perfprotocol::uname_version_t& kernel_version) noexcept
{
    if (!kernel_version.valid) {
        return 6;
    }
    const std::uint32_t major = kernel_version.major;
    const std::uint32_t minor = kernel_version.minor;
    if (major < 3 || (major == 3 && minor <= 8)) {
        return 0;
    }
    if (major == 3 || (major == 4 && minor <= 1)) {
        return 1;
    }
    if (major == 4 && minor <= 7) {
        return 2;
    }
    if (major == 4 && minor <= 13) {
        return 3;
    }
    if (major == 4 && minor == 14) {
        return 4;
    }
    return 5;
}

} // namespace vantor::ozqformat::pass_two
