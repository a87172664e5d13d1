// Our named constants against the kernel's own header, which only this test
// includes.
#include <linux/perf_event.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "data-source/perf/perf_abi.hpp"
#include "data-source/perf/perf_event_attr.hpp"

namespace vantor::ds::perf {
namespace {

// These comparisons run at compile time, so a wrong number stops the build of this test. The casts
// are needed because a scoped enumeration does not convert to an integer by itself, and 32 bits is
// the width of the type field in a record header.
static_assert(static_cast<std::uint32_t>(perf_record_type_t::mmap) == PERF_RECORD_MMAP);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::lost) == PERF_RECORD_LOST);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::comm) == PERF_RECORD_COMM);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::exit) == PERF_RECORD_EXIT);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::throttle) == PERF_RECORD_THROTTLE);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::unthrottle) == PERF_RECORD_UNTHROTTLE);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::fork) == PERF_RECORD_FORK);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::read) == PERF_RECORD_READ);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::sample) == PERF_RECORD_SAMPLE);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::mmap2) == PERF_RECORD_MMAP2);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::aux) == PERF_RECORD_AUX);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::itrace_start) == PERF_RECORD_ITRACE_START);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::lost_samples) == PERF_RECORD_LOST_SAMPLES);
// The trailing underscore is there because switch is a C++ keyword.
static_assert(static_cast<std::uint32_t>(perf_record_type_t::switch_) == PERF_RECORD_SWITCH);
static_assert(static_cast<std::uint32_t>(perf_record_type_t::switch_cpu_wide) == PERF_RECORD_SWITCH_CPU_WIDE);

// Each sample_type bit adds a field to the sample body. A wrong bit would therefore not just lose
// one field but shift the reading of those after it.
static_assert(perf_sample_ip == PERF_SAMPLE_IP);
static_assert(perf_sample_tid == PERF_SAMPLE_TID);
static_assert(perf_sample_time == PERF_SAMPLE_TIME);
static_assert(perf_sample_addr == PERF_SAMPLE_ADDR);
static_assert(perf_sample_read == PERF_SAMPLE_READ);
static_assert(perf_sample_callchain == PERF_SAMPLE_CALLCHAIN);
static_assert(perf_sample_id == PERF_SAMPLE_ID);
static_assert(perf_sample_cpu == PERF_SAMPLE_CPU);
static_assert(perf_sample_period == PERF_SAMPLE_PERIOD);
static_assert(perf_sample_stream_id == PERF_SAMPLE_STREAM_ID);
static_assert(perf_sample_raw == PERF_SAMPLE_RAW);
static_assert(perf_sample_branch_stack == PERF_SAMPLE_BRANCH_STACK);
static_assert(perf_sample_regs_user == PERF_SAMPLE_REGS_USER);
static_assert(perf_sample_identifier == PERF_SAMPLE_IDENTIFIER);
// These are the bits that determine where a sample keeps its event id. IDENTIFIER puts it in the
// first body word. Otherwise it follows whichever of IP, TID, TIME and ADDR are set, one word
// each: with IP, TID, TIME and ID it is the fourth word.
static_assert(perf_sample_id_placement_bits ==
              (PERF_SAMPLE_IP | PERF_SAMPLE_TID | PERF_SAMPLE_TIME | PERF_SAMPLE_ADDR | PERF_SAMPLE_ID |
               PERF_SAMPLE_CPU | PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_IDENTIFIER));
// Records other than samples carry their id in a trailer, which is located from the end of the
// record. With ID, STREAM_ID and CPU set and no IDENTIFIER, the last three words are id, stream id
// and cpu, so the id is third from the end.
static_assert(perf_sample_id_trailer_bits == (PERF_SAMPLE_ID | PERF_SAMPLE_CPU | PERF_SAMPLE_STREAM_ID));

static_assert(perf_format_total_time_enabled == PERF_FORMAT_TOTAL_TIME_ENABLED);
static_assert(perf_format_total_time_running == PERF_FORMAT_TOTAL_TIME_RUNNING);
static_assert(perf_format_id == PERF_FORMAT_ID);
static_assert(perf_format_group == PERF_FORMAT_GROUP);
static_assert(perf_format_lost == PERF_FORMAT_LOST);
// The maximum is the first bit beyond the known ones, 0x20 after LOST at 0x10. A kernel header
// that adds a read_format bit moves it, and this line then fails to compile, a sign that
// parse_read_format has a new layout to learn.
static_assert(perf_format_max == PERF_FORMAT_MAX);

// The cpu mode is a small number in the low bits of the 16-bit misc field, not a set of flags.
// Kernel is 1, user is 2 and hypervisor is 3, so a value has to be masked and compared whole:
// testing the kernel bit alone would also match the hypervisor.
static_assert(static_cast<std::uint16_t>(perf_record_misc_cpumode_t::unknown) == PERF_RECORD_MISC_CPUMODE_UNKNOWN);
static_assert(static_cast<std::uint16_t>(perf_record_misc_cpumode_t::kernel) == PERF_RECORD_MISC_KERNEL);
static_assert(static_cast<std::uint16_t>(perf_record_misc_cpumode_t::user) == PERF_RECORD_MISC_USER);
static_assert(static_cast<std::uint16_t>(perf_record_misc_cpumode_t::hypervisor) == PERF_RECORD_MISC_HYPERVISOR);
static_assert(static_cast<std::uint16_t>(perf_record_misc_cpumode_t::guest_kernel) == PERF_RECORD_MISC_GUEST_KERNEL);
static_assert(static_cast<std::uint16_t>(perf_record_misc_cpumode_t::guest_user) == PERF_RECORD_MISC_GUEST_USER);
static_assert(perf_record_misc_cpumode_mask == PERF_RECORD_MISC_CPUMODE_MASK);
// The kernel reuses the upper misc bits between record types. COMM_EXEC, MMAP_DATA and SWITCH_OUT
// are all bit 13, and MMAP_BUILD_ID and SWITCH_OUT_PREEMPT are both bit 14, so such a bit means
// something only together with the record's type.
static_assert(perf_record_misc_comm_exec == PERF_RECORD_MISC_COMM_EXEC);
static_assert(perf_record_misc_mmap_data == PERF_RECORD_MISC_MMAP_DATA);
static_assert(perf_record_misc_mmap_build_id == PERF_RECORD_MISC_MMAP_BUILD_ID);
static_assert(perf_record_misc_switch_out == PERF_RECORD_MISC_SWITCH_OUT);
static_assert(perf_record_misc_switch_out_preempt == PERF_RECORD_MISC_SWITCH_OUT_PREEMPT);
static_assert(perf_type_software == PERF_TYPE_SOFTWARE);
static_assert(perf_type_tracepoint == PERF_TYPE_TRACEPOINT);
// Software counter numbers go into the attribute's config and count only when its type is the
// software one.
static_assert(perf_count_sw_cpu_clock == PERF_COUNT_SW_CPU_CLOCK);
static_assert(perf_count_sw_task_clock == PERF_COUNT_SW_TASK_CLOCK);
static_assert(perf_count_sw_context_switches == PERF_COUNT_SW_CONTEXT_SWITCHES);

// Markers stand among the addresses of a callchain and tell which mode the following entries
// belong to. They are small negative numbers stored as unsigned 64-bit values, and
// perf_context_max is the lowest of the range, -4095.
static_assert(perf_context_hv == PERF_CONTEXT_HV);
static_assert(perf_context_kernel == PERF_CONTEXT_KERNEL);
static_assert(perf_context_user == PERF_CONTEXT_USER);
static_assert(perf_context_guest == PERF_CONTEXT_GUEST);
static_assert(perf_context_guest_kernel == PERF_CONTEXT_GUEST_KERNEL);
static_assert(perf_context_guest_user == PERF_CONTEXT_GUEST_USER);
static_assert(perf_context_max == PERF_CONTEXT_MAX);

// The abi is stored as a full 64-bit word in the sample, hence the wider cast.
static_assert(static_cast<std::uint64_t>(perf_sample_regs_abi_t::none) == PERF_SAMPLE_REGS_ABI_NONE);
static_assert(static_cast<std::uint64_t>(perf_sample_regs_abi_t::abi_32) == PERF_SAMPLE_REGS_ABI_32);
static_assert(static_cast<std::uint64_t>(perf_sample_regs_abi_t::abi_64) == PERF_SAMPLE_REGS_ABI_64);

// Offset and size are both compared, since a field of the wrong width can still begin at the right
// place. The last assertion has no semicolon because each use of the macro supplies it.
#define VANTOR_CHECK_ATTR_FIELD(field)                                                                                 \
    static_assert(offsetof(perf_event_attr_t, field) == offsetof(perf_event_attr, field));                             \
    static_assert(sizeof(perf_event_attr_t::field) == sizeof(perf_event_attr::field))

VANTOR_CHECK_ATTR_FIELD(type);
VANTOR_CHECK_ATTR_FIELD(size);
VANTOR_CHECK_ATTR_FIELD(config);
// In the kernel's struct sample_period shares its storage with sample_freq, as wakeup_watermark
// does with wakeup_events and config1 with bp_addr. Checking one name covers the slot for both.
VANTOR_CHECK_ATTR_FIELD(sample_period);
VANTOR_CHECK_ATTR_FIELD(sample_type);
VANTOR_CHECK_ATTR_FIELD(read_format);
VANTOR_CHECK_ATTR_FIELD(wakeup_watermark);
VANTOR_CHECK_ATTR_FIELD(bp_type);
VANTOR_CHECK_ATTR_FIELD(config1);
VANTOR_CHECK_ATTR_FIELD(config2);
VANTOR_CHECK_ATTR_FIELD(branch_sample_type);
VANTOR_CHECK_ATTR_FIELD(sample_regs_user);
VANTOR_CHECK_ATTR_FIELD(sample_stack_user);
VANTOR_CHECK_ATTR_FIELD(clockid);
VANTOR_CHECK_ATTR_FIELD(sample_regs_intr);
VANTOR_CHECK_ATTR_FIELD(aux_watermark);
VANTOR_CHECK_ATTR_FIELD(sample_max_stack);
VANTOR_CHECK_ATTR_FIELD(aux_sample_size);
// A bit field has no offsetof, so the flag word is located from its neighbour: read_format is
// eight bytes at offset 32, which puts the flags at 40.
static_assert(offsetof(perf_event_attr_t, flag_bits) == offsetof(perf_event_attr, read_format) + 8);
// The reserved fields are placed by the width of the field before them: two bytes after a 16-bit
// sample_max_stack, and four after a 32-bit aux_sample_size.
static_assert(offsetof(perf_event_attr_t, reserved2) == offsetof(perf_event_attr, sample_max_stack) + 2);
static_assert(offsetof(perf_event_attr_t, reserved3) == offsetof(perf_event_attr, aux_sample_size) + 4);

// The flag bits are a C bit field: set each through the kernel's struct and
// find it in the flag word.
TEST(perf_abi, attribute_flag_bit_numbers_are_the_kernels)
{
    // C++ has no pointer to a bit-field member, so each case carries a function that sets its
    // flag. Lambdas without captures convert to this pointer type.
    struct case_t {
        void (*set)(perf_event_attr&);
        unsigned bit;
    };
    const case_t cases[] = {
        {[](perf_event_attr& a) { a.disabled = 1; }, perf_attr_flag::disabled},
        {[](perf_event_attr& a) { a.inherit = 1; }, perf_attr_flag::inherit},
        {[](perf_event_attr& a) { a.mmap = 1; }, perf_attr_flag::mmap},
        {[](perf_event_attr& a) { a.comm = 1; }, perf_attr_flag::comm},
        {[](perf_event_attr& a) { a.freq = 1; }, perf_attr_flag::freq},
        {[](perf_event_attr& a) { a.inherit_stat = 1; }, perf_attr_flag::inherit_stat},
        {[](perf_event_attr& a) { a.task = 1; }, perf_attr_flag::task},
        {[](perf_event_attr& a) { a.mmap_data = 1; }, perf_attr_flag::mmap_data},
        {[](perf_event_attr& a) { a.sample_id_all = 1; }, perf_attr_flag::sample_id_all},
        {[](perf_event_attr& a) { a.exclude_callchain_kernel = 1; }, perf_attr_flag::exclude_callchain_kernel},
        {[](perf_event_attr& a) { a.mmap2 = 1; }, perf_attr_flag::mmap2},
        {[](perf_event_attr& a) { a.use_clockid = 1; }, perf_attr_flag::use_clockid},
        {[](perf_event_attr& a) { a.context_switch = 1; }, perf_attr_flag::context_switch},
    };
    for (const auto& c : cases) {
        // Zeroing the struct first means that the one flag set next is the only bit in the flag
        // word.
        perf_event_attr kernel{};
        c.set(kernel);
        perf_event_attr_t ours;
        // The byte copy is meaningful because the assertions above pin the offsets. The length is
        // that of our struct, so fields that a newer kernel header appends are left out.
        std::memcpy(static_cast<void*>(&ours), &kernel, sizeof ours);
        // The whole word is compared, so a stray second bit fails as well. For freq, bit 10, the
        // word must be 0x400.
        EXPECT_EQ(ours.flag_bits, std::uint64_t{1} << c.bit) << c.bit;
        // The helper takes the bit's number, not a mask.
        EXPECT_TRUE(has_perf_attr_flag(ours.flag_bits, c.bit));
    }
}

TEST(perf_abi, context_markers_are_the_top_4095_values)
{
    // Both sides of the lower limit: 0x...F000 is -4096 and still an address, 0x...F001 is -4095
    // and the first marker. From there to the all-ones value there are 0xFFF, or 4095, values.
    EXPECT_FALSE(is_perf_context_marker(0xFFFF'FFFF'FFFF'F000ull));
    EXPECT_TRUE(is_perf_context_marker(0xFFFF'FFFF'FFFF'F001ull));
    EXPECT_TRUE(is_perf_context_marker(~0ull));
    for (const std::uint64_t marker : {perf_context_hv, perf_context_kernel, perf_context_user, perf_context_guest,
                                       perf_context_guest_kernel, perf_context_guest_user}) {
        EXPECT_TRUE(is_perf_context_marker(marker)) << std::hex << marker;
    }
    // Kernel addresses also have their upper 32 bits set, so a test for a high or negative value
    // would take them for markers.
    EXPECT_FALSE(is_perf_context_marker(0xFFFF'FFFF'8100'0000ull)); // a kernel address
}

} // namespace
} // namespace vantor::ds::perf
