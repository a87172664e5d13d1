#include "analysis/profile/global_symbol_tracker.hpp"

#include <gtest/gtest.h>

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
    tracker.get_key_uid({1, 1});
    EXPECT_EQ(tracker.get_inlined_symbol_uid(image_3, symbol_uid_t{5}, inlined_subroutine_uid_t{9}), uid(3));
    EXPECT_EQ(tracker.get_inlined_symbol_uid(image_3, symbol_uid_t{5}, inlined_subroutine_uid_t{0}), uid(2));
    EXPECT_EQ(tracker.get_inlined_symbol_uid(image_3, symbol_uid_t{5}, inlined_subroutine_uid_t{8}), uid(4));

    const auto& inlined = shared.image_symbols.at({image_3, symbol_uid_t{5}, inlined_subroutine_uid_t{9}});
    EXPECT_EQ(inlined.uid, uid(3));
    EXPECT_EQ(inlined.inlined_into, uid(2));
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
    EXPECT_EQ(second.get_key_uid({1, 11}), uid(2));
    EXPECT_EQ(first.get_key_uid({1, 11}), uid(2));
    EXPECT_EQ(shared.next_uid, 3u);

    // A tracker made later starts with everything known so far.
    global_symbol_tracker_t third(shared);
    shared.next_uid = 1000; // would show a second assignment
    EXPECT_EQ(third.get_key_uid({1, 11}), uid(2));
}

} // namespace
} // namespace vantor::analysis::profile
