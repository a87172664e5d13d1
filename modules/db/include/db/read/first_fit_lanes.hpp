#pragma once

// The lanes of a stream's L0 entries as the reader builds them: an entry
// joins the first lane whose last position (key, sequence) is not after the
// entry's first position, else it opens a new lane. A scan of the lanes per
// entry costs entries × lanes, and a damaged index whose entries all overlap
// has as many lanes as entries; a tree over the lanes' last positions, each
// node holding the lowest of its subtree, finds the same lane in log(lanes).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "db/db_format.hpp"

namespace vantor::db::read {

// A position in a stream: key (signed), then sequence (unsigned).
using stream_position_t = std::pair<std::int64_t, std::uint64_t>;

struct stream_position_less_t {
    bool operator()(const stream_position_t& a, const stream_position_t& b) const noexcept
    {
        return index_key_less(a.first, a.second, b.first, b.second);
    }
};

template <class less_t = stream_position_less_t>
class first_fit_lanes_t {
public:
    explicit first_fit_lanes_t(less_t less = less_t()) : less_(std::move(less)) {}

    std::size_t size() const noexcept { return size_; }

    // The first lane whose last position is not after `first`; size() when
    // no lane fits.
    std::size_t find(const stream_position_t& first) const
    {
        if (size_ == 0 || less_(first, tree_[1])) {
            return size_;
        }
        std::size_t node = 1;
        while (node < capacity_) {
            node = less_(first, tree_[2 * node]) ? 2 * node + 1 : 2 * node;
        }
        // Unused leaves lie right of every lane: landing on one means none fits.
        const std::size_t lane = node - capacity_;
        return lane < size_ ? lane : size_;
    }

    // Opens a lane ending at `last`; its index is the old size().
    std::size_t add(const stream_position_t& last)
    {
        if (size_ == capacity_) {
            grow();
        }
        set_last(size_++, last);
        return size_ - 1;
    }

    void set_last(std::size_t lane, const stream_position_t& last)
    {
        std::size_t node = capacity_ + lane;
        tree_[node] = last;
        for (node /= 2; node != 0; node /= 2) {
            const stream_position_t& left = tree_[2 * node];
            const stream_position_t& right = tree_[2 * node + 1];
            tree_[node] = less_(right, left) ? right : left;
        }
    }

private:
    static constexpr stream_position_t unused{INT64_MAX, UINT64_MAX};

    void grow()
    {
        const std::size_t capacity = capacity_ == 0 ? 8 : 2 * capacity_;
        std::vector<stream_position_t> tree(2 * capacity, unused);
        for (std::size_t lane = 0; lane < size_; ++lane) {
            tree[capacity + lane] = tree_[capacity_ + lane];
        }
        for (std::size_t node = capacity; node-- > 1;) {
            const stream_position_t& left = tree[2 * node];
            const stream_position_t& right = tree[2 * node + 1];
            tree[node] = less_(right, left) ? right : left;
        }
        tree_ = std::move(tree);
        capacity_ = capacity;
    }

    less_t less_;
    // Node 1 is the root; the leaves start at capacity_.
    std::vector<stream_position_t> tree_;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
};

} // namespace vantor::db::read
