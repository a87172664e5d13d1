#pragma once

// Sorted 64-bit keys laid out in Eytzinger order (the breadth-first order of
// a complete binary search tree: the children of position k are 2k and
// 2k + 1), with one value per key in the same order. Searches descend without
// data-dependent branches and touch one cache line per level at most, which
// beats a binary search over a sorted array once the keys leave the caches.
//
// Positions run from 1 to size(); position 0 means "none". Key slot 0 is
// unused, so the keys of positions 4k to 4k + 3 (and 8k to 8k + 7) share one
// 64-byte cache line.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "core/assertion_failure.hpp"

namespace vantor {

template <typename value_t>
class eytzinger_map_t {
public:
    static constexpr std::size_t key_alignment = 64;

    eytzinger_map_t() = default;

    // Builds the map from elements already sorted by key (not checked; equal
    // keys keep their order). key_of(element) gives the u64 key and
    // value_of(element) the value; elements are passed as the range yields
    // them, so value_of may move out of a range of lvalues.
    template <std::ranges::random_access_range range_t, typename key_of_t, typename value_of_t>
    static eytzinger_map_t build(range_t&& sorted, key_of_t key_of, value_of_t value_of)
    {
        eytzinger_map_t map;
        const auto n = static_cast<std::size_t>(std::ranges::size(sorted));
        if (n == 0) {
            return map;
        }
        const std::vector<std::size_t> order = sorted_index_of_positions(n);
        map.keys_.reset(static_cast<std::uint64_t*>(
            ::operator new[]((n + 1) * sizeof(std::uint64_t), std::align_val_t{key_alignment})));
        map.keys_[0] = 0;
        map.values_.reserve(n);
        auto first = std::ranges::begin(sorted);
        for (std::size_t j = 0; j < n; ++j) {
            auto&& element = first[static_cast<std::ranges::range_difference_t<range_t>>(order[j])];
            map.keys_[j + 1] = key_of(element);
            map.values_.push_back(value_of(element));
        }
        map.size_ = n;
        return map;
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    // All key slots, slot 0 (always 0) included; empty for an empty map.
    [[nodiscard]] std::span<const std::uint64_t> keys() const noexcept
    {
        return size_ == 0 ? std::span<const std::uint64_t>() : std::span<const std::uint64_t>(keys_.get(), size_ + 1);
    }
    // The values in position order: value_at(k) is values()[k - 1].
    [[nodiscard]] std::span<const value_t> values() const noexcept { return values_; }

    [[nodiscard]] std::uint64_t key_at(std::size_t position) const noexcept { return keys_[position]; }
    [[nodiscard]] const value_t& value_at(std::size_t position) const noexcept { return values_[position - 1]; }

    // The position of the first element in sorted order whose key is greater
    // than q; 0 when every key is at most q.
    [[nodiscard]] std::size_t upper_bound_position(std::uint64_t q) const noexcept
    {
        return descend(q, [](std::uint64_t key, std::uint64_t query) { return key <= query; });
    }

    // The position of the first element in sorted order whose key is at least
    // q (among equal keys, the first of them); 0 when every key is below q.
    [[nodiscard]] std::size_t lower_bound_position(std::uint64_t q) const noexcept
    {
        return descend(q, [](std::uint64_t key, std::uint64_t query) { return key < query; });
    }

    // The value of the upper or lower bound, or null when there is none.
    [[nodiscard]] const value_t* upper_bound(std::uint64_t q) const noexcept
    {
        return value_or_null(upper_bound_position(q));
    }
    [[nodiscard]] const value_t* lower_bound(std::uint64_t q) const noexcept
    {
        return value_or_null(lower_bound_position(q));
    }

    // The positions of the smallest and largest elements in sorted order; 0
    // for an empty map.
    [[nodiscard]] std::size_t first_position() const noexcept
    {
        return size_ == 0 ? 0 : std::size_t{1} << (std::bit_width(size_) - 1);
    }
    [[nodiscard]] std::size_t last_position() const noexcept
    {
        std::size_t position = size_ == 0 ? 0 : 1;
        while (position != 0 && 2 * position + 1 <= size_) {
            position = 2 * position + 1;
        }
        return position;
    }

    // The position just before `position` in sorted order: the in-order
    // predecessor. Position 0 (past the end, as the bounds return it) gives the
    // last position; the first position gives 0.
    [[nodiscard]] std::size_t predecessor_position(std::size_t position) const noexcept
    {
        if (position == 0) {
            return last_position();
        }
        if (2 * position <= size_) {
            position = 2 * position;
            while (2 * position + 1 <= size_) {
                position = 2 * position + 1;
            }
            return position;
        }
        // The nearest ancestor whose right subtree holds the position.
        return position >> (std::countr_zero(position) + 1);
    }

private:
    struct aligned_delete_t {
        void operator()(std::uint64_t* keys) const noexcept
        {
            ::operator delete[](keys, std::align_val_t{key_alignment});
        }
    };

    // P[j] = the sorted index that position j + 1 receives, by an in-order
    // walk of the implicit tree: left subtree, node, right subtree.
    static std::vector<std::size_t> sorted_index_of_positions(std::size_t n)
    {
        std::vector<std::size_t> order(n);
        std::size_t i = 0;
        // Iterative in-order walk: descend left as far as positions exist,
        // then number the node and continue in its right subtree.
        std::vector<std::size_t> stack;
        std::size_t node = 1;
        while (node <= n || !stack.empty()) {
            while (node <= n) {
                stack.push_back(node);
                node = 2 * node;
            }
            node = stack.back();
            stack.pop_back();
            order[node - 1] = i++;
            node = 2 * node + 1;
        }
        VANTOR_ASSERT(i == n);
        return order;
    }

    // Walks down while below(key, q) says the answer lies right of the node;
    // the last left turn, recovered from the trailing ones of the final index,
    // is the answer.
    template <typename below_t>
    std::size_t descend(std::uint64_t q, below_t below) const noexcept
    {
        const std::uint64_t* keys = keys_.get();
        const std::size_t n = size_;
        std::size_t i = 1;
        while (i <= n) {
            // The grandchildren's line, two levels ahead (clamped to the array).
            __builtin_prefetch(keys + std::min(4 * i, n));
            i = 2 * i + static_cast<std::size_t>(below(keys[i], q));
        }
        return i >> (std::countr_one(i) + 1);
    }

    const value_t* value_or_null(std::size_t position) const noexcept
    {
        return position == 0 ? nullptr : &values_[position - 1];
    }

    std::unique_ptr<std::uint64_t[], aligned_delete_t> keys_;
    std::vector<value_t> values_;
    std::size_t size_ = 0;
};

} // namespace vantor
