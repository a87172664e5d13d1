/*
 * Tests the call stack tree and the set that keeps one such tree for each group key. Nodes hang
 * below their parent by symbol id, append moves foreign nodes over or adds their values to
 * matching ones, and resize_columns then works out totals and depths from the self values. The
 * tests build trees by hand, merge them and check values, node addresses and parent links.
 */
#include "analysis/report/call_stack.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "assertion_text.hpp"

namespace vantor::analysis::report {
namespace {

using profile::global_symbol_uid_t;

constexpr global_symbol_uid_t uid(std::uint64_t n)
{
    return static_cast<global_symbol_uid_t>(n);
}

std::vector<counter_value_t> values(std::initializer_list<std::int64_t> numbers)
{
    std::vector<counter_value_t> result;
    for (const auto n : numbers) {
        result.push_back({n});
    }
    return result;
}

TEST(call_stack, child_is_created_once_below_its_parent)
{
    call_stack_t root;
    call_stack_t& a = root.child(uid(7));
    EXPECT_EQ(&root.child(uid(7)), &a);
    EXPECT_EQ(a.parent, &root);
    EXPECT_EQ(root.parent, nullptr);
    // Symbol 7 below symbol 7 is a separate node, because an id has to be unique only among the
    // children of one parent.
    EXPECT_EQ(&a.child(uid(7)).parent->child(uid(7)), &a.child(uid(7))) << "recursion gets a node of its own";
}

TEST(call_stack, appended_value_vectors_add_element_by_element)
{
    struct case_t {
        std::vector<counter_value_t> mine;
        std::vector<counter_value_t> theirs;
        std::vector<counter_value_t> merged;
    };
    // A shorter vector counts as if filled up with zeros, so {1} plus {5, 7} gives {6, 7}. Sums
    // wrap on overflow: INT64_MAX plus 1 is INT64_MIN.
    const case_t cases[] = {
        {values({1, 2}), values({5}), values({6, 2})},
        {values({1}), values({5, 7}), values({6, 7})},
        {values({}), values({5, 7}), values({5, 7})},
        {values({3}), values({}), values({3})},
        {values({INT64_MAX}), values({1}), values({INT64_MIN})},
    };
    for (const auto& c : cases) {
        call_stack_t a;
        call_stack_t b;
        a.self_values = c.mine;
        a.total_values = c.mine;
        b.self_values = c.theirs;
        b.total_values = c.theirs;
        a.append(std::move(b));
        EXPECT_EQ(a.self_values, c.merged);
        EXPECT_EQ(a.total_values, c.merged);
    }
}

TEST(call_stack, append_moves_new_subtrees_and_merges_common_ones)
{
    call_stack_t mine;
    mine.child(uid(1)).self_values = values({1});
    mine.max_depth = 1;

    call_stack_t theirs;
    // Set by hand and deeper than the two levels built below, so the 3 expected later shows that
    // append takes the larger depth and does not count levels.
    theirs.max_depth = 3;
    call_stack_t& common = theirs.child(uid(1));
    common.self_values = values({2, 3});
    call_stack_t& deeper = common.child(uid(9));
    deeper.self_values = values({4});
    call_stack_t& fresh = theirs.child(uid(2));

    mine.append(std::move(theirs));
    EXPECT_EQ(mine.max_depth, 3u);
    ASSERT_EQ(mine.children().size(), 2u);
    EXPECT_EQ(mine.find_child(uid(2)), &fresh) << "a new subtree moves over whole";
    EXPECT_EQ(fresh.parent, &mine);
    call_stack_t& merged = *mine.find_child(uid(1));
    EXPECT_EQ(merged.self_values, values({3, 3}));
    EXPECT_EQ(merged.find_child(uid(9)), &deeper);
    // The old parent was the other tree's node for symbol 1, which was merged away, so the link
    // has to be rewritten or it would point to a node that is gone.
    EXPECT_EQ(deeper.parent, &merged) << "the surviving node is the parent";
}

TEST(call_stack, merged_child_lists_ascend_and_appended_nodes_keep_growing)
{
    call_stack_t mine;
    for (const std::uint64_t n : {5, 1, 3}) {
        mine.child(uid(n));
    }
    call_stack_t theirs;
    for (const std::uint64_t n : {6, 3, 2}) {
        theirs.child(uid(n)).self_values = values({static_cast<std::int64_t>(n)});
    }
    // Taken before the append and used after it, so this relies on the node keeping its address
    // when it moves.
    call_stack_t& moved = *theirs.find_child(uid(6));
    {
        // As many new children as of ours are left behind them: {4} into
        // {1, 3, 5}.
        call_stack_t first;
        first.child(uid(4));
        call_stack_t third;
        third.child(uid(7)).child(uid(8));
        call_stack_t fourth;
        fourth.child(uid(0));
        // The child ids grow from {1, 3, 5} to {1, 3, 4, 5}, then to 1 through 6, where 3 is
        // merged. After that 7 goes behind the last and 0 in front of the first. The three roots
        // of this block end with it, while their children live on in the merged tree.
        mine.append(std::move(first));
        mine.append(std::move(theirs));
        mine.append(std::move(third));
        mine.append(std::move(fourth));
    }
    std::vector<std::uint64_t> order;
    for (const auto& entry : mine.children()) {
        order.push_back(static_cast<std::uint64_t>(entry.uid));
        EXPECT_EQ(entry.node->parent, &mine);
    }
    EXPECT_EQ(order, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(mine.at(uid(3)).self_values, values({3}));
    // Nodes of appended trees make children after their old roots are gone.
    moved.child(uid(9)).child(uid(10)).self_values = values({1});
    mine.child(uid(7)).child(uid(8)).child(uid(11)).self_values = values({2});
    mine.resize_columns(1);
    // 2, 3 and 6 come from the appended children, 1 from the new node below 6 and 2 from the one
    // below 7 and 8, together 14.
    EXPECT_EQ(mine.total_values, values({2 + 3 + 6 + 1 + 2}));
    EXPECT_EQ(mine.max_depth, 3u);
    // Symbol 9 exists only below 6, and the lookup covers direct children alone. A miss gives null
    // here but an exception from at.
    EXPECT_EQ(mine.find_child(uid(9)), nullptr);
    EXPECT_THROW((void)mine.at(uid(9)), std::out_of_range);
    // Only a root may be appended; a node that still hangs below a parent is refused.
    EXPECT_EQ(testing::assertion_text_of([&] { mine.append(std::move(mine.child(uid(1)))); }),
              "other.parent == nullptr");
}

TEST(call_stack, resize_columns_totals_the_subtrees)
{
    // root: A {1, 1, 1}; B {2, 0, 0} with child C {0, 4, 0}.
    call_stack_t root;
    call_stack_t& a = root.child(uid(1));
    call_stack_t& b = root.child(uid(2));
    call_stack_t& c = b.child(uid(3));
    a.self_values = values({1, 1, 1});
    b.self_values = values({2, 0, 0});
    c.self_values = values({0, 4, 0});

    // Totals build up from the leaves: B has {2, 0, 0} plus {0, 4, 0} from C, which is {2, 4, 0},
    // and A adds {1, 1, 1} to make {3, 5, 1} at the root. Depth counts the levels below a node, so
    // a leaf has 0.
    root.resize_columns(3);
    EXPECT_EQ(c.total_values, values({0, 4, 0}));
    EXPECT_EQ(c.max_depth, 0u);
    EXPECT_EQ(b.total_values, values({2, 4, 0}));
    EXPECT_EQ(b.max_depth, 1u);
    EXPECT_EQ(a.total_values, values({1, 1, 1}));
    EXPECT_EQ(a.max_depth, 0u);
    EXPECT_EQ(root.total_values, values({3, 5, 1}));
    EXPECT_EQ(root.max_depth, 2u);
    EXPECT_TRUE(root.self_values.empty());

    root.resize_columns(2);
    EXPECT_EQ(root.total_values, values({3, 5}));
    EXPECT_EQ(a.self_values, values({1, 1, 1})) << "self values are never cut";
}

TEST(call_stack, a_path_of_two_hundred_thousand_frames_merges_totals_and_dies_without_deep_recursion)
{
    constexpr std::uint64_t depth = 200'000;
    auto build = [](call_stack_t& root) {
        call_stack_t* node = &root;
        for (std::uint64_t i = 0; i < depth; ++i) {
            node = &node->child(uid(i + 1));
        }
        // Only the deepest node has a value, so the total has to travel up the whole path to reach
        // the root. Both paths use the same ids, so append merges at every level and 1 plus 1
        // gives 2.
        node->self_values = values({1});
    };
    call_stack_t a;
    call_stack_t b;
    build(a);
    build(b);
    a.append(std::move(b));
    a.resize_columns(1);
    EXPECT_EQ(a.max_depth, depth);
    EXPECT_EQ(a.total_values, values({2}));
}

TEST(call_stack_set, group_keys_order_absent_values_first)
{
    const std::vector<group_key_t> ordered = {
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, 7, std::nullopt},
        {3, std::nullopt, std::nullopt},
        {3, 1, std::nullopt},
        {3, 1, 9},
        {0xFFFFFFFFu, 0, 0},
    };
    // Neighbours are compared both ways. The first value decides before the later ones, and
    // 0xFFFFFFFF sorts after 3, so it does not count as -1.
    for (std::size_t i = 0; i + 1 < ordered.size(); ++i) {
        EXPECT_LT(ordered[i], ordered[i + 1]) << i;
        EXPECT_FALSE(ordered[i + 1] < ordered[i]) << i;
    }
}

TEST(call_stack_set, append_moves_new_roots_and_merges_equal_keys)
{
    const grouping_set_t by_thread{false, false, true};
    call_stack_set_t mine(by_thread);
    call_stack_set_t theirs(by_thread);
    const group_key_t t1{std::nullopt, std::nullopt, 1};
    const group_key_t t2{std::nullopt, std::nullopt, 2};
    EXPECT_EQ(&mine.get_or_create_root(t1), &mine.get_or_create_root(t1));
    mine.get_or_create_root(t1).child(uid(5)).self_values = values({1});
    theirs.get_or_create_root(t1).child(uid(5)).self_values = values({2});
    call_stack_t& moved = theirs.get_or_create_root(t2);
    theirs.max_depth = 4;

    mine.append(std::move(theirs));
    EXPECT_EQ(mine.max_depth, 4u);
    ASSERT_EQ(mine.roots.size(), 2u);
    // The root for a new key moves over as the same object, while the values under the shared key
    // add up to 1 + 2 = 3.
    EXPECT_EQ(mine.roots.at(t2).get(), &moved);
    EXPECT_EQ(mine.roots.at(t1)->at(uid(5)).self_values, values({3}));
}

TEST(call_stack_set, sets_that_split_rows_differently_do_not_merge)
{
    // Both sets are empty, so the differing flags alone stop the append.
    call_stack_set_t mine(grouping_set_t{true, false, false});
    call_stack_set_t theirs(grouping_set_t{false, false, false});
    EXPECT_EQ(testing::assertion_text_of([&] { mine.append(std::move(theirs)); }),
              "group_by_values == to_append.group_by_values");
}

} // namespace
} // namespace vantor::analysis::report
