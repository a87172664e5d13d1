/*
 * Pins down how global_symbol_tracker_t gives one global uid to each distinct symbol, whether it
 * comes from an image, a kernel or jitted code. A tracker is built on a shared_state_t, which
 * holds the next free uid and the tables of symbols already numbered, so trackers on the same
 * state must agree. The tests ask in a fixed order and compare exact numbers: adding or moving a
 * query shifts the uids expected after it.
 */
#include "analysis/profile/global_symbol_tracker.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "analysis/kallsyms_entry.hpp"

namespace vantor::analysis::profile {
namespace {

using images::image_instance_uid_t;
using images::inlined_subroutine_uid_t;
using images::symbol_uid_t;

constexpr global_symbol_uid_t uid(std::uint64_t n)
{
    return static_cast<global_symbol_uid_t>(n);
}

constexpr image_instance_uid_t image_3{3};
constexpr image_instance_uid_t image_4{4};

TEST(global_symbol_tracker, uids_are_dense_from_one_in_first_use_order)
{
    global_symbol_tracker_t::shared_state_t shared;
    global_symbol_tracker_t tracker(shared);
    const ds::lnx::kallsyms_entry_t schedule{"", "schedule", 0xffff800010001000,
                                             ds::lnx::kallsyms_entry_type_t::text_global};

    // The three kinds draw on one counter: an image symbol takes 1, the kernel symbols 2 and 3,
    // the jitted symbol 4 and two more image keys 5 and 6, which leaves next_uid at 7.
    EXPECT_EQ(tracker.get_inlined_symbol_uid(image_3, symbol_uid_t{7}, inlined_subroutine_uid_t{0}), uid(1));
    EXPECT_EQ(tracker.get_symbol_uid(vm_uid_t{0}, schedule), uid(2));
    EXPECT_EQ(tracker.get_symbol_uid(vm_uid_t{1}, schedule), uid(3)) << "one kernel symbol per VM";
    EXPECT_EQ(tracker.get_key_uid({40, 1}), uid(4));
    EXPECT_EQ(tracker.get_key_uid({41, 1}), uid(4)) << "the jitted symbol uid alone is the key";
    EXPECT_EQ(tracker.get_inlined_symbol_uid(image_4, symbol_uid_t{7}, inlined_subroutine_uid_t{0}), uid(5));
    EXPECT_EQ(tracker.get_inlined_symbol_uid(image_3, symbol_uid_t{0}, inlined_subroutine_uid_t{0}), uid(6))
        << "the rest of an image has a uid of its own";
    EXPECT_EQ(tracker.get_symbol_uid(vm_uid_t{0}, schedule), uid(2));
    EXPECT_EQ(shared.next_uid, 7u);
    EXPECT_EQ(shared.jitted_symbols.at(1).entry_uid, 40u) << "the first entry uid stays";
}

TEST(global_symbol_tracker, an_inlined_subroutine_follows_its_enclosing_symbol)
{
    global_symbol_tracker_t::shared_state_t shared;
    global_symbol_tracker_t tracker(shared);
    // Takes uid 1. The next call asks for subroutine 9 of symbol 5 before that symbol is known, so
    // the symbol is numbered first, with 2, and the subroutine gets 3. Subroutine 8 then finds its
    // enclosing symbol present and takes just 4.
    tracker.get_key_uid({1, 1});
    EXPECT_EQ(tracker.get_inlined_symbol_uid(image_3, symbol_uid_t{5}, inlined_subroutine_uid_t{9}), uid(3));
    EXPECT_EQ(tracker.get_inlined_symbol_uid(image_3, symbol_uid_t{5}, inlined_subroutine_uid_t{0}), uid(2));
    EXPECT_EQ(tracker.get_inlined_symbol_uid(image_3, symbol_uid_t{5}, inlined_subroutine_uid_t{8}), uid(4));

    const auto& inlined = shared.image_symbols.at({image_3, symbol_uid_t{5}, inlined_subroutine_uid_t{9}});
    EXPECT_EQ(inlined.uid, uid(3));
    EXPECT_EQ(inlined.inlined_into, uid(2));
    // Subroutine uid 0 stands for the enclosing symbol itself, which is inlined into nothing.
    EXPECT_EQ(shared.image_symbols.at({image_3, symbol_uid_t{5}, inlined_subroutine_uid_t{0}}).inlined_into,
              global_symbol_uid_t::unknown);
}

TEST(global_symbol_tracker, a_task_that_misses_takes_the_uid_another_task_gave)
{
    global_symbol_tracker_t::shared_state_t shared;
    global_symbol_tracker_t first(shared);
    global_symbol_tracker_t second(shared);
    EXPECT_EQ(first.get_key_uid({1, 10}), uid(1));
    EXPECT_EQ(second.get_key_uid({1, 10}), uid(1));
    // The roles swap here: second numbers this key, and first, which has not seen it, must find 2
    // in the shared state.
    EXPECT_EQ(second.get_key_uid({1, 11}), uid(2));
    EXPECT_EQ(first.get_key_uid({1, 11}), uid(2));
    EXPECT_EQ(shared.next_uid, 3u);

    // A tracker made later starts with everything known so far.
    global_symbol_tracker_t third(shared);
    shared.next_uid = 1000; // would show a second assignment
    EXPECT_EQ(third.get_key_uid({1, 11}), uid(2));
}

TEST(global_symbol_tracker, many_more_keys_than_recent_slots_keep_their_uids)
{
    // Enough keys that the task's recent-key table must evict: every key
    // still answers with the uid it was first given, and no key gets two.
    global_symbol_tracker_t::shared_state_t shared;
    global_symbol_tracker_t tracker(shared);
    constexpr std::uint64_t symbols = 3000;
    std::vector<global_symbol_uid_t> first(symbols);
    std::vector<global_symbol_uid_t> kernel(symbols);
    for (std::uint64_t round = 0; round < 3; ++round) {
        for (std::uint64_t i = 0; i < symbols; ++i) {
            // i % 2 and i / 2 together make each i a different image symbol: i = 5 gives image_4,
            // symbol 2, subroutine 2. The kernel entries share a name and differ by address, 16
            // apart.
            const auto image = i % 2 == 0 ? image_3 : image_4;
            const auto inlined = inlined_subroutine_uid_t{i % 3};
            const global_symbol_uid_t got = tracker.get_inlined_symbol_uid(image, symbol_uid_t{i / 2}, inlined);
            const ds::lnx::kallsyms_entry_t entry{"", "k", 0xffff800010000000 + 16 * i,
                                                  ds::lnx::kallsyms_entry_type_t::text_global};
            const global_symbol_uid_t got_kernel = tracker.get_symbol_uid(vm_uid_t{i % 2}, entry);
            if (round == 0) {
                first[i] = got;
                kernel[i] = got_kernel;
            } else {
                ASSERT_EQ(got, first[i]) << "key " << i << " round " << round;
                ASSERT_EQ(got_kernel, kernel[i]) << "kernel key " << i << " round " << round;
            }
        }
    }
    // Uids start at 1, so next_uid - 1 is how many were given out. The map sizes are used instead
    // of 2 * symbols because asking for a subroutine also adds its enclosing symbol.
    EXPECT_EQ(shared.next_uid - 1, shared.image_symbols.size() + shared.kernel_symbols.size());
}

} // namespace
} // namespace vantor::analysis::profile
