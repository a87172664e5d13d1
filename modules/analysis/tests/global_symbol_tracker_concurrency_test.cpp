/*
 * Has eight threads look up the same symbol keys at once, each through its own tracker over one
 * shared state. Every thread records the uid it got for a key and requires the same uid in later
 * rounds. After the threads are joined, the test compares their records and checks that the uids
 * run from 1 to the number of keys without gaps or repeats.
 */
#include "analysis/profile/global_symbol_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <variant>
#include <vector>

#include "analysis/kallsyms_entry.hpp"

namespace vantor::analysis::profile {
namespace {

using images::image_instance_uid_t;
using images::inlined_subroutine_uid_t;
using images::symbol_uid_t;

using key_t = std::variant<kernel_symbol_key_t, image_symbol_key_t, std::uint64_t>;

// Keys of every kind; every inlined key's enclosing symbol is a key too, so
// the uids of the set are exactly 1 ... its size.
std::vector<key_t> make_keys()
{
    // 100 kernel symbols, 100 plain keys and 2 * 100 * 3 image symbols make 800 keys, so the uids
    // must be 1 to 800.
    std::vector<key_t> keys;
    for (std::uint64_t i = 0; i < 100; ++i) {
        keys.emplace_back(kernel_symbol_key_t{vm_uid_t{i % 2}, 0x1000 * i});
        keys.emplace_back(std::uint64_t{i + 1});
    }
    for (std::uint64_t image = 3; image < 5; ++image) {
        for (std::uint64_t symbol = 0; symbol < 100; ++symbol) {
            for (std::uint64_t inlined = 0; inlined < 3; ++inlined) {
                keys.emplace_back(image_symbol_key_t{image_instance_uid_t{image}, symbol_uid_t{symbol},
                                                     inlined_subroutine_uid_t{inlined}});
            }
        }
    }
    return keys;
}

// Sends a key to the tracker call for its kind. Kernel entries all carry the same name and type,
// so only the VM and the address tell them apart.
global_symbol_uid_t look_up(global_symbol_tracker_t& tracker, const key_t& key)
{
    if (const auto* kernel = std::get_if<kernel_symbol_key_t>(&key)) {
        const ds::lnx::kallsyms_entry_t symbol{"", "f", kernel->address, ds::lnx::kallsyms_entry_type_t::text_local};
        return tracker.get_symbol_uid(kernel->vm, symbol);
    }
    if (const auto* image = std::get_if<image_symbol_key_t>(&key)) {
        return tracker.get_inlined_symbol_uid(image->image, image->symbol, image->inlined);
    }
    const auto symbol = std::get<std::uint64_t>(key);
    return tracker.get_key_uid({symbol * 7, symbol});
}

TEST(global_symbol_tracker_concurrency, eight_tasks_over_shared_keys_give_uids_one_to_k)
{
    const std::vector<key_t> keys = make_keys();
    constexpr unsigned task_count = 8;
    global_symbol_tracker_t::shared_state_t shared;
    // Sized before the threads start, and thread t writes only to row t, so the rows need no lock.
    std::vector<std::vector<global_symbol_uid_t>> seen(task_count, std::vector<global_symbol_uid_t>(keys.size()));

    std::vector<std::thread> tasks;
    for (unsigned t = 0; t < task_count; ++t) {
        // The index is captured by value because the loop changes it while earlier threads run.
        tasks.emplace_back([&, t] {
            global_symbol_tracker_t tracker(shared);
            std::vector<std::size_t> order(keys.size());
            std::iota(order.begin(), order.end(), 0);
            // Seeding with the task number gives the tasks different orders, so they race for new
            // keys.
            std::mt19937 random(t);
            for (int round = 0; round < 10; ++round) {
                std::shuffle(order.begin(), order.end(), random);
                for (const auto i : order) {
                    const auto found = look_up(tracker, keys[i]);
                    // A failure here returns from this task's lambda only; the other tasks run on
                    // and the joins below still happen.
                    ASSERT_TRUE(round == 0 || seen[t][i] == found);
                    seen[t][i] = found;
                }
                if (round == 5) {
                    // Refreshes the tracker midway; rounds 6 to 9 then check that the uids handed
                    // out before still hold.
                    tracker.copy_from_shared();
                }
            }
        });
    }
    for (auto& task : tasks) {
        task.join();
    }

    std::set<std::uint64_t> uids;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        for (unsigned t = 1; t < task_count; ++t) {
            ASSERT_EQ(seen[t][i], seen[0][i]) << "key " << i << " task " << t;
        }
        uids.insert(static_cast<std::uint64_t>(seen[0][i]));
    }
    ASSERT_EQ(uids.size(), keys.size());
    EXPECT_EQ(*uids.begin(), 1u);
    EXPECT_EQ(*uids.rbegin(), keys.size());
    // With 800 keys this is 801: no number was used up by a task that lost the race for a key.
    EXPECT_EQ(shared.next_uid, keys.size() + 1);
    for (const auto& [key, value] : shared.image_symbols) {
        if (key.inlined != inlined_subroutine_uid_t{0}) {
            // Subroutine 0 stands for the enclosing symbol itself. It must be in the map and have
            // the smaller uid even when a task asked for the inlined key first.
            const auto& enclosing = shared.image_symbols.at({key.image, key.symbol, inlined_subroutine_uid_t{0}});
            EXPECT_EQ(value.inlined_into, enclosing.uid);
            EXPECT_LT(enclosing.uid, value.uid) << "the enclosing symbol is numbered first";
        }
    }
}

} // namespace
} // namespace vantor::analysis::profile
