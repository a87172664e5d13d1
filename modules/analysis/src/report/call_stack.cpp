/*
 * Builds and merges call trees whose nodes live in block pools and are looked up by symbol uid. A
 * root creates its pool with its first child, and nodes made there point back to it, so their own
 * children land in it too. Child lists stay sorted by uid, which lookup, insertion and the linear
 * merge in append rely on. Append takes over the other tree's pool before relinking its nodes, and
 * resize_columns recomputes totals and depths from the self values. The set applies the same merge
 * to one root per group key.
 */
#include "analysis/report/call_stack.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::report {
// The lists may differ in length, a missing column counting as zero: {1, 2} plus {10, 20, 30}
// gives {11, 22, 30}. An empty target takes over the source's buffer, so the source's contents
// cannot be relied on afterwards.
void add_counter_values(std::vector<counter_value_t>& into, std::vector<counter_value_t>& from)
{
    if (into.empty()) {
        into = std::move(from);
        return;
    }
    if (into.size() < from.size()) {
        into.resize(from.size());
    }
    for (std::size_t i = 0; i < from.size(); ++i) {
        into[i] += from[i];
    }
}

// Nodes in blocks of a fixed count that never move; destroyed all at once,
// so freeing a tree walks blocks, not paths. The pools of appended trees are
// adopted whole (their nodes keep making children in them) and die with this
// one.
class call_stack_t::pool_t {
public:
    pool_t() = default;
    pool_t(const pool_t&) = delete;
    pool_t& operator=(const pool_t&) = delete;

    ~pool_t()
    {
        for (std::size_t b = 0; b < blocks_.size(); ++b) {
            // Blocks before the last are full, so with three blocks and used_ at 5 this destroys
            // 1024 + 1024 + 5 nodes. The rest of the last block is raw bytes without nodes.
            const std::size_t count = b + 1 == blocks_.size() ? used_ : block_nodes;
            for (std::size_t i = 0; i < count; ++i) {
                std::destroy_at(node_at(*blocks_[b], i));
            }
        }
    }

    call_stack_t& make(call_stack_t* parent)
    {
        if (blocks_.empty() || used_ == block_nodes) {
            blocks_.push_back(std::make_unique_for_overwrite<block_t>());
            used_ = 0;
        }
        call_stack_t* node = ::new (static_cast<void*>(node_at(*blocks_.back(), used_))) call_stack_t(parent, this);
        // Counted only once the node exists, as the destructor destroys exactly the slots below
        // used_.
        ++used_;
        return *node;
    }

    void adopt(std::unique_ptr<pool_t> other)
    {
        // The other pool's adopted pools are lifted into this list, so repeated appends do not
        // build a chain of pools that would be destroyed by recursion.
        for (auto& adopted : other->adopted_) {
            adopted_.push_back(std::move(adopted));
        }
        other->adopted_.clear();
        adopted_.push_back(std::move(other));
    }

private:
    static constexpr std::size_t block_nodes = 1024;
    struct block_t {
        alignas(call_stack_t) std::byte bytes[block_nodes * sizeof(call_stack_t)];
    };

    static call_stack_t* node_at(block_t& block, std::size_t i) noexcept
    {
        return std::launder(reinterpret_cast<call_stack_t*>(block.bytes + i * sizeof(call_stack_t)));
    }

    std::vector<std::unique_ptr<block_t>> blocks_;
    std::size_t used_ = 0;
    std::vector<std::unique_ptr<pool_t>> adopted_;
};

call_stack_t::call_stack_t() noexcept = default;

call_stack_t::call_stack_t(call_stack_t* parent, pool_t* pool) noexcept : parent(parent), pool_(pool)
{}

// Defined here because destroying owned_pool_ needs the complete pool_t.
call_stack_t::~call_stack_t() = default;

call_stack_t::pool_t& call_stack_t::pool()
{
    if (pool_ == nullptr) {
        owned_pool_ = std::make_unique<pool_t>();
        pool_ = owned_pool_.get();
    }
    return *pool_;
}

namespace {

auto lower_bound_of(const call_stack_t::children_t& children, profile::global_symbol_uid_t uid)
{
    return std::lower_bound(
        children.begin(), children.end(), uid,
        [](const call_stack_t::child_t& entry, profile::global_symbol_uid_t key) { return entry.uid < key; });
}

} // namespace

call_stack_t& call_stack_t::child(profile::global_symbol_uid_t uid)
{
    const auto it = lower_bound_of(children_, uid);
    if (it != children_.end() && it->uid == uid) {
        return *it->node;
    }
    // Making the node does not touch children_, so the insertion point found above is still valid.
    // The returned reference survives later insertions, because the list holds pointers to nodes
    // that stay put.
    call_stack_t& node = pool().make(this);
    children_.insert(it, child_t{uid, &node});
    return node;
}

call_stack_t* call_stack_t::find_child(profile::global_symbol_uid_t uid) const noexcept
{
    const auto it = lower_bound_of(children_, uid);
    return it != children_.end() && it->uid == uid ? it->node : nullptr;
}

const call_stack_t& call_stack_t::at(profile::global_symbol_uid_t uid) const
{
    const call_stack_t* node = find_child(uid);
    if (node == nullptr) {
        throw std::out_of_range("call_stack_t::at: no such child");
    }
    return *node;
}

void call_stack_t::append(call_stack_t&& other)
{
    VANTOR_ASSERT_MSG(other.parent == nullptr, "other.parent == nullptr");
    if (other.owned_pool_ != nullptr) {
        // The nodes linked in below keep their addresses inside the adopted pool; left with other,
        // they would die with it. Clearing pool_ makes other start a fresh pool if it gets
        // children again.
        pool().adopt(std::move(other.owned_pool_));
        other.pool_ = nullptr;
    }
    std::vector<std::pair<call_stack_t*, call_stack_t*>> pending{{this, &other}};
    children_t merged;
    while (!pending.empty()) {
        const auto [into, from] = pending.back();
        pending.pop_back();
        into->max_depth = std::max(into->max_depth, from->max_depth);
        // Both lists ascend: one pass merges them into a new list.
        merged.clear();
        merged.reserve(into->children_.size() + from->children_.size());
        auto mine = into->children_.begin();
        bool added = false;
        // With uids {2, 5} here and {3, 5, 9} in the other list, the result is 2, 3, 5, 9: nodes 3
        // and 9 move over with their whole subtrees, and the two 5s are queued as a pair to be
        // merged later.
        for (const child_t& theirs : from->children_) {
            while (mine != into->children_.end() && mine->uid < theirs.uid) {
                merged.push_back(*mine++);
            }
            if (mine != into->children_.end() && mine->uid == theirs.uid) {
                pending.emplace_back(mine->node, theirs.node);
                merged.push_back(*mine++);
            } else {
                theirs.node->parent = into;
                merged.push_back(theirs);
                added = true;
            }
        }
        if (added) {
            merged.insert(merged.end(), mine, into->children_.end());
            into->children_.swap(merged);
        }
        add_counter_values(into->self_values, from->self_values);
        add_counter_values(into->total_values, from->total_values);
        // A merged node stays in its block until the tree dies; what it
        // owns goes now.
        children_t().swap(from->children_);
        std::vector<counter_value_t>().swap(from->self_values);
        std::vector<counter_value_t>().swap(from->total_values);
    }
}

void call_stack_t::resize_columns(std::size_t n)
{
    // Pre-order, then totals in reverse: every node after its descendants.
    std::vector<call_stack_t*> order{this};
    // The list grows while it is walked, hence the index: iterators into it would not survive
    // push_back.
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (const child_t& entry : order[i]->children_) {
            order.push_back(entry.node);
        }
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        call_stack_t& node = **it;
        node.total_values = node.self_values;
        // Pads with zeros or cuts to n, so the additions below stay in range; the children were
        // done earlier and already have n columns. With n = 2, self values {3} and one child
        // totalling {1, 4}, the totals become {4, 4}.
        node.total_values.resize(n);
        node.max_depth = 0;
        for (const child_t& entry : node.children_) {
            const call_stack_t& child = *entry.node;
            node.max_depth = std::max(node.max_depth, child.max_depth + 1);
            for (std::size_t i = 0; i < n; ++i) {
                node.total_values[i] += child.total_values[i];
            }
        }
    }
}

call_stack_t& call_stack_set_t::get_or_create_root(const group_key_t& key)
{
    auto found = roots.find(key);
    if (found == roots.end()) {
        const auto [it, inserted] = roots.emplace(key, std::make_unique<call_stack_t>());
        VANTOR_ASSERT(inserted);
        found = it;
    }
    // A key that is present with a null root fails here, whereas append fills such a slot.
    call_stack_t* result = found->second.get();
    VANTOR_ASSERT(result != nullptr);
    return *result;
}

void call_stack_set_t::append(call_stack_set_t&& to_append)
{
    VANTOR_ASSERT(group_by_values == to_append.group_by_values);
    max_depth = std::max(max_depth, to_append.max_depth);
    for (auto& [key, root] : to_append.roots) {
        if (root == nullptr) {
            continue;
        }
        auto [it, inserted] = roots.try_emplace(key);
        if (inserted || it->second == nullptr) {
            // The pointer moves, not the node, so the parent links of the root's children stay
            // right.
            it->second = std::move(root);
        } else {
            it->second->append(std::move(*root));
        }
    }
}

} // namespace vantor::analysis::report
