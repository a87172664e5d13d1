#include <gtest/gtest.h>

#include "analysis/images/jitted_code_map_wrapper.hpp"
#include "assertion_text.hpp"
#include "jitdump/jitdump_records.hpp"

namespace vantor::analysis::images {
namespace {

constexpr std::uint64_t second = 1'000'000'000;

// pid 42 loaded [0x1000, 0x1100) at jitdump time 5 s.
jitdump::jitted_code_map_t one_region()
{
    jitdump::jitdump_records_t records;
    records.set_file_header({});
    records.add_code_load({0, 0, 5 * second},
                          {.pid = 42, .code_addr = 0x1000, .code_size = 0x100, .code_index = 7, .name = "JS:*f"});
    records.process_pending_records();
    return std::move(records).take_map({});
}

struct fixture_t {
    jitdump::jitted_code_map_t map = one_region();
    model::generic_process_model_t processes;
    jitted_code_map_wrapper_t::vm_records_t vms;
    jitted_code_map_wrapper_t wrapper{map, processes, vms};

    fixture_t()
    {
        processes.add_process(unique_process_id_t{1}, vm_uid_t{0}, 42, std::nullopt, "node");
        processes.add_thread(unique_process_id_t{1}, unique_thread_id_t{10}, 43, false, false, false, "main", 0, 100);
        processes.add_process(unique_process_id_t{2}, vm_uid_t{0}, 0, std::nullopt, "pid 0");
        processes.add_thread(unique_process_id_t{2}, unique_thread_id_t{20}, 0, false, false, false, "zero", 0, 100);
        // start = monotonic_base + earliest_monotonic_delta = 3 s, base 1 s:
        // a sample at delta d has jitdump time d + 2 s.
        vms[vm_uid_t{0}] = {.base = 1 * second, .monotonic_base = 2 * second, .earliest_monotonic_delta = 1 * second};
        // The same with a monotonic offset of 1 s.
        vms[vm_uid_t{1}] = {.base = 1 * second,
                            .monotonic_base = 2 * second,
                            .earliest_monotonic_delta = 1 * second,
                            .monotonic_start_offset = 1 * second};
        // delta + start equals base at delta 0.
        vms[vm_uid_t{2}] = {.base = 5 * second, .monotonic_base = 5 * second};
    }

    std::optional<std::string_view> name_at(std::uint64_t vm, std::uint64_t thread, std::int64_t time,
                                            std::uint64_t address = 0x1010) const
    {
        const jitdump::jitted_code_entry_t* entry =
            wrapper.find_code(vm_uid_t{vm}, unique_thread_id_t{thread}, time, address);
        return entry ? std::optional(entry->name) : std::nullopt;
    }
};

TEST(jitted_code_map_wrapper, samples_map_to_the_jitdump_clock_of_their_vm)
{
    const fixture_t f;
    const auto three_seconds = static_cast<std::int64_t>(3 * second);
    EXPECT_EQ(f.name_at(0, 10, three_seconds), "JS:*f");
    EXPECT_EQ(f.name_at(0, 10, three_seconds - 1), std::nullopt);
    EXPECT_EQ(f.name_at(0, 10, three_seconds, 0x1100), std::nullopt);
    // The monotonic offset moves the sample a second later.
    EXPECT_EQ(f.name_at(1, 10, three_seconds - static_cast<std::int64_t>(second)), "JS:*f");
    EXPECT_EQ(f.name_at(1, 10, three_seconds - static_cast<std::int64_t>(second) - 1), std::nullopt);
    // delta + start == base is jitdump time 0.
    EXPECT_EQ(f.name_at(2, 10, static_cast<std::int64_t>(5 * second)), "JS:*f");
    EXPECT_EQ(f.name_at(2, 10, static_cast<std::int64_t>(5 * second) - 1), std::nullopt);

    EXPECT_EQ(f.name_at(0, 20, three_seconds), std::nullopt) << "pid 0";
    EXPECT_EQ(f.name_at(0, 99, three_seconds), std::nullopt) << "unknown thread";
    EXPECT_EQ(f.name_at(9, 10, three_seconds), std::nullopt) << "unknown VM";
    EXPECT_EQ(f.wrapper.find_code_name(7), "JS:*f");
    EXPECT_EQ(f.wrapper.find_code_name(8), std::nullopt);
}

// A sample before its VM's time base is in no jitted code; it does
// not end the report.
TEST(jitted_code_map_wrapper, a_sample_before_the_time_base_finds_nothing)
{
    const fixture_t f;
    EXPECT_EQ(f.name_at(2, 10, -1), std::nullopt);
    EXPECT_EQ(f.name_at(0, 10, -static_cast<std::int64_t>(2 * second) - 1), std::nullopt);
    EXPECT_EQ(f.name_at(0, 10, std::numeric_limits<std::int64_t>::min()), std::nullopt);
    // Nor does one past the end of the clock.
    jitted_code_map_wrapper_t::vm_records_t late = {{vm_uid_t{0}, {.monotonic_base = ~std::uint64_t{0} - 1}}};
    const jitted_code_map_wrapper_t wrapper(f.map, f.processes, late);
    // Without the check, 2^64 - 2 + 5 s + 2 would wrap to 5 s, when the code was loaded.
    EXPECT_EQ(wrapper.find_code(vm_uid_t{0}, unique_thread_id_t{10}, static_cast<std::int64_t>(5 * second + 2), 0x1010),
              nullptr);
}

TEST(jitted_code_map_wrapper, rebase_fails_with_its_values_in_seconds)
{
    EXPECT_EQ(jitted_code_map_wrapper_t::rebase(1, 2, 3), 0u);
    EXPECT_EQ(jitted_code_map_wrapper_t::rebase(-1, 10, 3), 6u);
    EXPECT_EQ(vantor::testing::assertion_text_of(
                  [] { (void)jitted_code_map_wrapper_t::rebase(1'000'000'000, 2'500'000'000, 5'000'000'000); }),
              "delta: 1.000000000 start: 2.500000000 base: 5.000000000");
    EXPECT_EQ(vantor::testing::assertion_text_of(
                  [] { (void)jitted_code_map_wrapper_t::rebase(-1'500'000'000, 2'500'000'000, 5'000'000'000); }),
              "delta: -1.500000000 start: 2.500000000 base: 5.000000000");
}

} // namespace
} // namespace vantor::analysis::images
