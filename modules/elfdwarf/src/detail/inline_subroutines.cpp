#include "elfdwarf/detail/inline_subroutines.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"

namespace vantor::elfdwarf::detail {
namespace {

bool range_less(const inline_range_t& a, const inline_range_t& b) noexcept
{
    return a.start < b.start || (a.start == b.start && a.end < b.end);
}

// The union of two sorted lists of disjoint intervals.
std::vector<inline_range_t> merge_coverage(const std::vector<inline_range_t>& a, const std::vector<inline_range_t>& b)
{
    std::vector<inline_range_t> all;
    all.reserve(a.size() + b.size());
    std::merge(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(all), range_less);
    std::vector<inline_range_t> merged;
    merged.reserve(all.size());
    for (const auto& range : all) {
        if (!merged.empty() && range.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

} // namespace

inlined_subroutine_uid_t inline_name_registry_t::get_or_insert(std::string_view name)
{
    const auto found = names_.find(name);
    if (found != names_.end()) {
        return found->second;
    }
    const auto uid = static_cast<inlined_subroutine_uid_t>(names_.size() + 1);
    names_.emplace(std::string(name), uid);
    return uid;
}

void inline_tree_consumer_t::open(std::vector<inline_range_t> ranges, inlined_subroutine_uid_t uid,
                                  inlined_subroutine_uid_t parent_uid, source_file_uid_t call_file_uid,
                                  std::uint32_t call_line)
{
    inline_node_t* parent_node = parent_nodes.empty() ? nullptr : parent_nodes.back();
    VANTOR_ASSERT((parent_uid == inlined_subroutine_uid_t::unknown_name)
                      ? (parent_node == nullptr) ||
                            (parent_node->inlined_subroutine_uid == inlined_subroutine_uid_t::unknown_name)
                      : (parent_node != nullptr));
    VANTOR_ASSERT((parent_node == nullptr) || (parent_node->inlined_subroutine_uid == parent_uid));
    // A node's pointer stays valid while it is open: its siblings are added
    // only after it has been closed.
    std::vector<inline_node_t>& list = parent_node != nullptr ? parent_node->children : nodes;
    list.push_back(
        inline_node_t{{}, std::move(ranges), parent_nodes.size(), uid, parent_uid, call_file_uid, call_line});
    parent_nodes.push_back(&list.back());
}

void inline_tree_consumer_t::close()
{
    VANTOR_ASSERT(!parent_nodes.empty());
    parent_nodes.pop_back();
}

void sort_inline_tree(inline_tree_consumer_t& consumer)
{
    const auto by_extent = [](const inline_node_t& a, const inline_node_t& b) {
        const std::uint64_t a_start = a.ranges.empty() ? 0 : a.ranges.front().start;
        const std::uint64_t b_start = b.ranges.empty() ? 0 : b.ranges.front().start;
        const std::uint64_t a_end = a.ranges.empty() ? 0 : a.ranges.back().end;
        const std::uint64_t b_end = b.ranges.empty() ? 0 : b.ranges.back().end;
        return a_start < b_start || (a_start == b_start && a_end < b_end);
    };
    // Every node in pre-order, then handled in reverse: children before their
    // parent, without recursion.
    std::vector<inline_node_t*> order;
    for (auto& node : consumer.nodes) {
        order.push_back(&node);
    }
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (auto& child : order[i]->children) {
            order.push_back(&child);
        }
    }
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        inline_node_t& node = **it;
        std::sort(node.ranges.begin(), node.ranges.end(), range_less);
        std::stable_sort(node.children.begin(), node.children.end(), by_extent);
    }
    std::stable_sort(consumer.nodes.begin(), consumer.nodes.end(), by_extent);
}

std::vector<inline_range_t> flatten_inline_node(const inline_node_t& node, const inline_node_t& top,
                                                const inline_node_t* first_level, std::vector<inline_record_t>& records)
{
    // Recursion follows the nesting of the DWARF entries, whose depth the
    // extractor has bounded before any tree is read.
    std::vector<inline_range_t> coverage;
    for (const auto& child : node.children) {
        coverage = merge_coverage(
            coverage, flatten_inline_node(child, top, first_level != nullptr ? first_level : &child, records));
    }
    const inline_node_t& source = first_level != nullptr ? *first_level : node;
    const auto add_record = [&](std::uint64_t start, std::uint64_t end) {
        records.push_back({node.depth == 0 ? inline_record_kind_t::outermost : inline_record_kind_t::nested, start, end,
                           source.inlined_subroutine_uid, source.parent_uid, source.call_file_uid, source.call_line,
                           top.call_file_uid, top.call_line});
    };
    for (const auto& range : node.ranges) {
        if (range.start >= range.end) {
            continue; // straddles the symbol's address: no instruction of it can match
        }
        std::uint64_t at = range.start;
        for (const auto& covered : coverage) {
            if (covered.end <= at) {
                continue;
            }
            if (covered.start >= range.end) {
                break;
            }
            if (covered.start > at) {
                add_record(at, covered.start);
            }
            at = std::max(at, covered.end);
            if (at >= range.end) {
                break;
            }
        }
        if (at < range.end) {
            add_record(at, range.end);
        }
        coverage = merge_coverage(coverage, {range});
    }
    return coverage;
}

std::vector<inline_record_t> flatten_inline_tree(inline_tree_consumer_t& consumer)
{
    sort_inline_tree(consumer);
    std::vector<inline_record_t> records;
    for (const auto& node : consumer.nodes) {
        flatten_inline_node(node, node, nullptr, records);
    }
    std::stable_sort(records.begin(), records.end(), [](const inline_record_t& a, const inline_record_t& b) {
        return a.start < b.start || (a.start == b.start && a.end < b.end);
    });
    return records;
}

} // namespace vantor::elfdwarf::detail
