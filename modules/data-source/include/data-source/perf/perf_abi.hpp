#pragma once

// The Linux perf_event ABI under its Linux names: record types, sample_type,
// read_format and attribute flag bits, misc cpumode values and the callchain
// context markers. The values are the kernel's (a test compares them with
// <linux/perf_event.h>); this header does not include it, so the decoders
// build where the kernel headers are not installed.

#include <cstdint>

namespace vantor::ds::perf {

// perf_event_header.type
enum class perf_record_type_t : std::uint32_t {
    mmap = 1,
    lost = 2,
    comm = 3,
    exit = 4,
    throttle = 5,
    unthrottle = 6,
    fork = 7,
    read = 8,
    sample = 9,
    mmap2 = 10,
    aux = 11,
    itrace_start = 12,
    lost_samples = 13,
    switch_ = 14,
    switch_cpu_wide = 15,
};

// Record types from here on carry a 32-bit size: the header's misc field holds
// its upper 16 bits.
inline constexpr std::uint32_t perf_record_type_wide_size_start = 0x8000;

// perf_event_attr.sample_type bits (PERF_SAMPLE_*)
inline constexpr std::uint64_t perf_sample_ip = 1u << 0;
inline constexpr std::uint64_t perf_sample_tid = 1u << 1;
inline constexpr std::uint64_t perf_sample_time = 1u << 2;
inline constexpr std::uint64_t perf_sample_addr = 1u << 3;
inline constexpr std::uint64_t perf_sample_read = 1u << 4;
inline constexpr std::uint64_t perf_sample_callchain = 1u << 5;
inline constexpr std::uint64_t perf_sample_id = 1u << 6;
inline constexpr std::uint64_t perf_sample_cpu = 1u << 7;
inline constexpr std::uint64_t perf_sample_period = 1u << 8;
inline constexpr std::uint64_t perf_sample_stream_id = 1u << 9;
inline constexpr std::uint64_t perf_sample_raw = 1u << 10;
inline constexpr std::uint64_t perf_sample_branch_stack = 1u << 11;
inline constexpr std::uint64_t perf_sample_regs_user = 1u << 12;
inline constexpr std::uint64_t perf_sample_identifier = 1u << 16;

// The sample_type bits that decide where a record's id lies: IP, TID, TIME,
// ADDR, ID, CPU, STREAM_ID and IDENTIFIER.
inline constexpr std::uint64_t perf_sample_id_placement_bits = 0x102CF;
// ID, CPU and STREAM_ID: the trailer fields after the id.
inline constexpr std::uint64_t perf_sample_id_trailer_bits = 0x2C0;

// perf_event_attr.read_format bits (PERF_FORMAT_*)
inline constexpr std::uint64_t perf_format_total_time_enabled = 1u << 0;
inline constexpr std::uint64_t perf_format_total_time_running = 1u << 1;
inline constexpr std::uint64_t perf_format_id = 1u << 2;
inline constexpr std::uint64_t perf_format_group = 1u << 3;
inline constexpr std::uint64_t perf_format_lost = 1u << 4;
// The first read_format value no decoder knows: any bit from here up.
inline constexpr std::uint64_t perf_format_max = 1u << 5;

// Bit numbers in the attribute's flag word (the bit field after read_format).
namespace perf_attr_flag {
inline constexpr unsigned disabled = 0;
inline constexpr unsigned inherit = 1;
inline constexpr unsigned mmap = 8;
inline constexpr unsigned comm = 9;
inline constexpr unsigned freq = 10;
inline constexpr unsigned inherit_stat = 11;
inline constexpr unsigned task = 13;
inline constexpr unsigned mmap_data = 17;
inline constexpr unsigned sample_id_all = 18;
inline constexpr unsigned exclude_callchain_kernel = 21;
inline constexpr unsigned mmap2 = 23;
inline constexpr unsigned use_clockid = 25;
inline constexpr unsigned context_switch = 26;
} // namespace perf_attr_flag

constexpr bool has_perf_attr_flag(std::uint64_t flag_bits, unsigned bit) noexcept
{
    return ((flag_bits >> bit) & 1u) != 0;
}

// perf_event_header.misc & 7 (PERF_RECORD_MISC_CPUMODE_MASK)
enum class perf_record_misc_cpumode_t : std::uint8_t {
    unknown = 0,
    kernel = 1,
    user = 2,
    hypervisor = 3,
    guest_kernel = 4,
    guest_user = 5,
};
inline constexpr std::uint16_t perf_record_misc_cpumode_mask = 7;
// misc bit 13: a COMM record of an exec (PERF_RECORD_MISC_COMM_EXEC), an MMAP
// of data (PERF_RECORD_MISC_MMAP_DATA).
inline constexpr std::uint16_t perf_record_misc_comm_exec = 1u << 13;
inline constexpr std::uint16_t perf_record_misc_mmap_data = 1u << 13;
// misc bit 14: an MMAP2 record carries a build id (PERF_RECORD_MISC_MMAP_BUILD_ID).
inline constexpr std::uint16_t perf_record_misc_mmap_build_id = 1u << 14;
// misc bits of SWITCH and SWITCH_CPU_WIDE records: the task leaves the CPU
// (PERF_RECORD_MISC_SWITCH_OUT), and was preempted rather than blocked
// (PERF_RECORD_MISC_SWITCH_OUT_PREEMPT).
inline constexpr std::uint16_t perf_record_misc_switch_out = 1u << 13;
inline constexpr std::uint16_t perf_record_misc_switch_out_preempt = 1u << 14;

// perf_event_attr.type (PERF_TYPE_*) and the software events' config
// (PERF_COUNT_SW_*) that the decoders tell apart.
inline constexpr std::uint32_t perf_type_software = 1;
inline constexpr std::uint32_t perf_type_tracepoint = 2;
inline constexpr std::uint64_t perf_count_sw_cpu_clock = 0;
inline constexpr std::uint64_t perf_count_sw_task_clock = 1;
inline constexpr std::uint64_t perf_count_sw_context_switches = 3;

// Callchain context markers (PERF_CONTEXT_*), stored as unsigned words.
inline constexpr std::uint64_t perf_context_hv = static_cast<std::uint64_t>(-32);
inline constexpr std::uint64_t perf_context_kernel = static_cast<std::uint64_t>(-128);
inline constexpr std::uint64_t perf_context_user = static_cast<std::uint64_t>(-512);
inline constexpr std::uint64_t perf_context_guest = static_cast<std::uint64_t>(-2048);
inline constexpr std::uint64_t perf_context_guest_kernel = static_cast<std::uint64_t>(-2176);
inline constexpr std::uint64_t perf_context_guest_user = static_cast<std::uint64_t>(-2560);
inline constexpr std::uint64_t perf_context_max = static_cast<std::uint64_t>(-4095);

// A callchain entry above 2^64 - 4096 marks a context, it is no address.
constexpr bool is_perf_context_marker(std::uint64_t entry) noexcept
{
    return entry >= perf_context_max;
}

// The abi word of a sampled register block (PERF_SAMPLE_REGS_ABI_*).
enum class perf_sample_regs_abi_t : std::uint64_t {
    none = 0,
    abi_32 = 1,
    abi_64 = 2,
};

} // namespace vantor::ds::perf
