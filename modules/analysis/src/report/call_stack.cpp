#include "analysis/report/call_stack.hpp"

#include <algorithm>
#include <utility>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::report {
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

call_stack_t::~call_stack_t()
{
    // Unlinks the subtree level by level, so that destroying a deep path
    // does not recurse once per frame.
    std::vector<std::unique_ptr<call_stack_t>> pending;
    for (auto& [uid, node] : children) {
        pending.push_back(std::move(node));
    }
    children.clear();
    while (!pending.empty()) {
        std::unique_ptr<call_stack_t> node = std::move(pending.back());
        pending.pop_back();
        if (node == nullptr) {
            continue;
        }
        for (auto& [uid, grandchild] : node->children) {
            pending.push_back(std::move(grandchild));
        }
        node->children.clear();
    }
}

call_stack_t& call_stack_t::child(profile::global_symbol_uid_t uid)
{
    auto [it, inserted] = children.try_emplace(uid);
    if (inserted) {
        it->second = std::make_unique<call_stack_t>();
        it->second->parent = this;
    }
    VANTOR_ASSERT_MSG(it->second != nullptr, "child != nullptr");
    return *it->second;
}

void call_stack_t::append(call_stack_t&& other)
{
    std::vector<std::pair<call_stack_t*, call_stack_t*>> pending{{this, &other}};
    while (!pending.empty()) {
        const auto [into, from] = pending.back();
        pending.pop_back();
        into->max_depth = std::max(into->max_depth, from->max_depth);
        for (auto& [uid, from_child] : from->children) {
            if (from_child == nullptr) {
                continue;
            }
            auto [it, inserted] = into->children.try_emplace(uid);
            if (inserted || it->second == nullptr) {
                it->second = std::move(from_child);
                it->second->parent = into;
            } else {
                pending.emplace_back(it->second.get(), from_child.get());
            }
        }
        add_counter_values(into->self_values, from->self_values);
        add_counter_values(into->total_values, from->total_values);
    }
    // Every child either moved here or was merged into one of ours; the
    // merged ones are destroyed with other's tree.
}

void call_stack_t::resize_columns(std::size_t n)
{
    // Pre-order, then totals in reverse: every node after its descendants.
    std::vector<call_stack_t*> order{this};
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (auto& [uid, node] : order[i]->children) {
            if (node != nullptr) {
                order.push_back(node.get());
            }
        }
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        call_stack_t& node = **it;
        node.total_values = node.self_values;
        node.total_values.resize(n);
        node.max_depth = 0;
        for (const auto& [uid, child] : node.children) {
            if (child == nullptr) {
                continue;
            }
            node.max_depth = std::max(node.max_depth, child->max_depth + 1);
            for (std::size_t i = 0; i < n; ++i) {
                node.total_values[i] += child->total_values[i];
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
            it->second = std::move(root);
        } else {
            it->second->append(std::move(*root));
        }
    }
}

} // namespace vantor::analysis::report
