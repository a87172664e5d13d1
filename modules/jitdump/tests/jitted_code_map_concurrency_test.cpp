#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "jitdump/jitdump_records.hpp"

namespace vantor::jitdump {
namespace {

// The finished map is only read: four threads look up at once, without a
// lock, and each sees what one thread saw.
TEST(jitted_code_map_concurrency, four_threads_look_up_at_once)
{
    jitdump_records_t records;
    records.set_file_header({});
    constexpr std::uint64_t loads = 2000;
    // Every fourth load lands on earlier code: a new generation.
    const auto address_of = [](std::uint64_t i) { return i % 4 == 3 ? 0x1000 + (i / 2) * 0x40 : 0x1000 + i * 0x40; };
    for (std::uint64_t i = 0; i < loads; ++i) {
        const std::uint64_t address = address_of(i);
        records.add_code_load(
            {0, 0, i},
            {.pid = static_cast<std::uint32_t>(1 + i % 3), .code_addr = address, .code_size = 0x40, .code_index = i});
    }
    records.process_pending_records();
    const jitted_code_map_t map = std::move(records).take_map({});

    // Near the code of one load, at or after its time.
    const auto answer = [&](std::uint64_t query) {
        const std::uint64_t i = query % loads;
        const jitted_code_entry_t* entry =
            map.lookup_code_entry(static_cast<std::uint32_t>(1 + i % 3), i + query % 7, address_of(i) + query % 0x48);
        const std::optional<std::string_view> name = map.find_code_name(query % (loads + 100));
        return std::pair{entry, name.has_value()};
    };
    constexpr std::uint64_t queries = 20000;
    std::vector<std::pair<const jitted_code_entry_t*, bool>> expected;
    for (std::uint64_t q = 0; q < queries; ++q) {
        expected.push_back(answer(q));
    }

    std::vector<std::size_t> differences(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < differences.size(); ++t) {
        threads.emplace_back([&, t] {
            for (std::uint64_t q = t; q < queries; ++q) {
                differences[t] += answer(q) != expected[q];
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(differences, std::vector<std::size_t>(4, 0));
    EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](const auto& e) { return e.first != nullptr; }), 1000);
}

} // namespace
} // namespace vantor::jitdump
