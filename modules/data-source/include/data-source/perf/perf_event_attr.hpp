#pragma once

#include <cstdint>

namespace vantor::ds::perf {

// A perf event attribute: Linux perf_event_attr up to and including the
// reserved field after aux_sample_size, in the kernel's order and widths
// (120 bytes, no padding). Two attributes are the same attribute exactly when
// all 120 bytes are equal, reserved fields included; the defaulted equality
// compares every field, which is that.
struct perf_event_attr_t {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    std::uint64_t config = 0;
    std::uint64_t sample_period = 0; // or sample_freq when the freq flag is set
    std::uint64_t sample_type = 0;
    std::uint64_t read_format = 0;
    std::uint64_t flag_bits = 0; // the kernel's bit field: disabled, inherit, ...
    std::uint32_t wakeup_watermark = 0;
    std::uint32_t bp_type = 0;
    std::uint64_t config1 = 0;
    std::uint64_t config2 = 0;
    std::uint64_t branch_sample_type = 0;
    std::uint64_t sample_regs_user = 0;
    std::uint32_t sample_stack_user = 0;
    std::int32_t clockid = 0;
    std::uint64_t sample_regs_intr = 0;
    std::uint32_t aux_watermark = 0;
    std::uint16_t sample_max_stack = 0;
    std::uint16_t reserved2 = 0;
    std::uint32_t aux_sample_size = 0;
    std::uint32_t reserved3 = 0;

    friend bool operator==(const perf_event_attr_t&, const perf_event_attr_t&) = default;
};

static_assert(sizeof(perf_event_attr_t) == 120, "perf_event_attr_t is the kernel's layout without padding");

} // namespace vantor::ds::perf
