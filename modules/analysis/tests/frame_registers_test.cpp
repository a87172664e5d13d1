/*
 * Checks how a task id is printed and how a sampled register dump yields the link register and
 * program counter of a frame. The dump kind and the width of the host decide which register
 * numbers are read: 30 and 32 in the 64-bit layout, 14 and 15 in the 32-bit one. A register is
 * usable when it is present and not empty, and a pair counts only if both of its registers are
 * usable. Dumps that contradict their host or have an unknown kind end in an assertion instead of
 * an invalid result.
 */
#include "analysis/profile/frame_registers.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "analysis/db/executable_path.hpp"
#include "assertion_text.hpp"

namespace vantor {
namespace {

TEST(print_process_thread_id, writes_the_pid_or_empty_braces_then_the_tid)
{
    const struct {
        process_thread_id_t task;
        const char* text;
    } cases[] = {
        {{7, 8}, "{ pid=7, tid=8 }"},
        {{std::nullopt, 8}, "{ pid={}, tid=8 }"},
        {{4294967295u, 0}, "{ pid=4294967295, tid=0 }"},
    };
    // The bar is written through the returned stream, so the test also proves that the function
    // returns the stream it was given. The largest 32-bit pid must come out unsigned, not as -1.
    for (const auto& c : cases) {
        std::ostringstream out;
        print_process_thread_id(out, c.task) << '|';
        EXPECT_EQ(out.str(), std::string(c.text) + '|');
    }
}

} // namespace
} // namespace vantor

namespace vantor::analysis::profile {
namespace {

const db::executable_path_t app_path{"/bin/app", nullptr, db::executable_path_id_t::first_pooled, 5};
// Stands for "has a path record" in the cases, against nullptr for "has none". An empty register
// has both value 0 and no record; either one alone leaves it usable.
const db::executable_path_t* const app = &app_path;

// One dump and the result it must give. The lr and pc fields matter only where valid is true; the
// invalid cases leave them default.
struct registers_case_t {
    const char* name;
    perf_sample_regs_abi_t abi;
    bool host_is_64_bit;
    std::vector<register_value_t> values;
    bool valid;
    frame_t lr;
    frame_t pc;
};

TEST(read_frame_registers, takes_the_first_usable_link_register_and_program_counter_pair)
{
    using abi = perf_sample_regs_abi_t;
    // A 32-bit dump on a 64-bit host tries 30 and 32 first and falls back to 14 and 15 as a pair:
    // with register 30 empty the result is 0x40 and 0x50, although 32 holds a usable 0x500. A dump
    // without a kind takes the one layout of its host and has no fallback.
    const registers_case_t cases[] = {
        {"64-bit dump", abi::abi_64, true, {{30, 0x400, app}, {32, 0x500, app}}, true, {0x400, app}, {0x500, app}},
        {"64-bit dump without register 30", abi::abi_64, true, {{32, 0x500, app}}, false, {}, {}},
        {"empty link register", abi::abi_64, true, {{30, 0, nullptr}, {32, 0x500, app}}, false, {}, {}},
        {"a zero value with a record is not empty",
         abi::abi_64,
         true,
         {{30, 0, app}, {32, 0x500, nullptr}},
         true,
         {0, app},
         {0x500, nullptr}},
        {"32-bit dump on a 64-bit host, empty register 30",
         abi::abi_32,
         true,
         {{30, 0, nullptr}, {32, 0x500, app}, {14, 0x40, app}, {15, 0x50, app}},
         true,
         {0x40, app},
         {0x50, app}},
        {"32-bit dump on a 64-bit host with every register usable",
         abi::abi_32,
         true,
         {{14, 0x40, app}, {15, 0x50, app}, {30, 0x400, app}, {32, 0x500, app}},
         true,
         {0x400, app},
         {0x500, app}},
        {"32-bit dump on a 32-bit host ignores the 64-bit layout",
         abi::abi_32,
         false,
         {{30, 0x400, app}, {32, 0x500, app}, {14, 0x40, app}, {15, 0x50, app}},
         true,
         {0x40, app},
         {0x50, app}},
        {"32-bit dump without register 15", abi::abi_32, false, {{14, 0x40, app}}, false, {}, {}},
        {"no dump kind on a 64-bit host",
         abi::none,
         true,
         {{30, 0x400, app}, {32, 0x500, app}, {14, 1, app}},
         true,
         {0x400, app},
         {0x500, app}},
        {"no dump kind on a 64-bit host never falls back",
         abi::none,
         true,
         {{14, 0x40, app}, {15, 0x50, app}},
         false,
         {},
         {}},
        {"no dump kind on a 32-bit host",
         abi::none,
         false,
         {{14, 0x40, app}, {15, 0x50, app}},
         true,
         {0x40, app},
         {0x50, app}},
        {"the first of two entries counts",
         abi::abi_64,
         true,
         {{30, 0x400, app}, {30, 0x999, nullptr}, {32, 0x500, app}},
         true,
         {0x400, app},
         {0x500, app}},
        {"the first of two entries counts even when empty",
         abi::abi_64,
         true,
         {{30, 0, nullptr}, {30, 0x999, app}, {32, 0x500, app}},
         false,
         {},
         {}},
    };
    for (const auto& c : cases) {
        const perf_register_values_t registers{c.abi, c.values, c.host_is_64_bit};
        const auto result = read_frame_registers(registers);
        EXPECT_EQ(result.valid, c.valid) << c.name;
        // Testing both flags keeps a wrong flag from adding misleading lr and pc failures to the
        // one already reported.
        if (c.valid && result.valid) {
            EXPECT_EQ(result.lr, c.lr) << c.name;
            EXPECT_EQ(result.pc, c.pc) << c.name;
        }
    }
}

TEST(read_frame_registers, broken_dumps_are_assertions)
{
    // A 64-bit dump cannot come from a 32-bit host. The register list is empty here and below, so
    // the failure comes from the kind alone.
    const perf_register_values_t from_32_bit_host{perf_sample_regs_abi_t::abi_64, {}, false};
    EXPECT_EQ(testing::assertion_text_of([&] { read_frame_registers(from_32_bit_host); }),
              "register_values.host_is_64_bit");
    const perf_register_values_t unknown{static_cast<perf_sample_regs_abi_t>(3), {}, true};
    EXPECT_EQ(testing::assertion_text_of([&] { read_frame_registers(unknown); }), "Unexpected perf_sample_regs_abi_t");
}

TEST(find_register, gives_the_first_entry_of_a_number)
{
    const perf_register_values_t registers{perf_sample_regs_abi_t::abi_64, {{3, 1, nullptr}, {3, 2, nullptr}}, true};
    // An assertion rather than an expectation, because the next line dereferences the pointer.
    ASSERT_NE(find_register(registers, 3), nullptr);
    EXPECT_EQ(find_register(registers, 3)->value, 1u);
    EXPECT_EQ(find_register(registers, 4), nullptr);
}

} // namespace
} // namespace vantor::analysis::profile
