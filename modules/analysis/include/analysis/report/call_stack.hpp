#pragma once

// Call-path trees of a load of samples: every sample walks its kept frames
// down from a root and adds its values into the node where its path ends.
// Each loading task builds its own set and merges it into the shared one.
// Nothing here is synchronised.
//
// Paths come from capture data and may be very deep, so merging and
// totalling walk the tree with explicit stacks, never by recursion, and a
// tree is freed block by block.

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/profile/profile_ids.hpp"
#include "analysis/report/load_arguments.hpp"
#include "core/types/ids.hpp"

namespace vantor::analysis::report {

// The vector rule of every merge of a load's values: an empty vector takes
// the other one; otherwise it grows with zeros to the other's length and
// adds the other's values (sums wrap).
void add_counter_values(std::vector<counter_value_t>& into, std::vector<counter_value_t>& from);

class call_stack_t {
public:
    struct child_t {
        profile::global_symbol_uid_t uid;
        call_stack_t* node;
    };
    // Ascending uid.
    using children_t = std::vector<child_t>;

    // A root: it owns the nodes of its tree, which live in large blocks of
    // its own rather than one allocation each (a load makes millions).
    call_stack_t() noexcept;
    // Children point at their parent, so a node never moves.
    call_stack_t(const call_stack_t&) = delete;
    call_stack_t& operator=(const call_stack_t&) = delete;
    ~call_stack_t();

    // The child for uid, created empty when absent.
    call_stack_t& child(profile::global_symbol_uid_t uid);
    // The child for uid, or null.
    call_stack_t* find_child(profile::global_symbol_uid_t uid) const noexcept;
    // The child for uid; std::out_of_range when absent.
    const call_stack_t& at(profile::global_symbol_uid_t uid) const;
    const children_t& children() const noexcept { return children_; }

    // Merges the tree of the root other into this subtree, taking its nodes:
    // new children move over whole, common ones merge, and value vectors add
    // element by element (a shorter vector here is first extended with
    // zeros). Fails "other.parent == nullptr" for a subtree.
    void append(call_stack_t&& other);

    // total_values = self_values cut or zero-extended to n, plus the
    // children's totals; max_depth = the subtree's height. For the whole
    // subtree.
    void resize_columns(std::size_t n);

    // Null for a root.
    call_stack_t* parent = nullptr;
    std::uint64_t max_depth = 0;
    // Values of the samples whose path ends here (never written for a root).
    std::vector<counter_value_t> self_values;
    std::vector<counter_value_t> total_values;

private:
    class pool_t;

    call_stack_t(call_stack_t* parent, pool_t* pool) noexcept;
    pool_t& pool();

    children_t children_;
    // Where this tree makes its nodes; a root makes its own on first use.
    pool_t* pool_ = nullptr;
    std::unique_ptr<pool_t> owned_pool_;
};

// The key of one tree: the grouping values a load splits rows by. An absent
// value orders before any present one.
struct group_key_t {
    std::optional<std::uint32_t> sample_key;
    std::optional<std::uint64_t> process;
    std::optional<std::uint64_t> thread;

    friend auto operator<=>(const group_key_t&, const group_key_t&) = default;
    friend bool operator==(const group_key_t&, const group_key_t&) = default;
};

class call_stack_set_t {
public:
    explicit call_stack_set_t(const grouping_set_t& group_by_values) : group_by_values(group_by_values) {}

    // The root for key, created empty when absent.
    call_stack_t& get_or_create_root(const group_key_t& key);

    // Merges other into this set; both must split rows the same way
    // ("group_by_values == to_append.group_by_values").
    void append(call_stack_set_t&& other);

    grouping_set_t group_by_values;
    std::map<group_key_t, std::unique_ptr<call_stack_t>> roots;
    // The largest root max_depth, once the loader has computed it.
    std::uint64_t max_depth = 0;
};

} // namespace vantor::analysis::report
