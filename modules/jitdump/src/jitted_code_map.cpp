/*
 * Answers which jitted code entry covered an address of a process at a given time. The map picks
 * the process's timeline by pid; the timeline then asks its generation index if that is built, and
 * otherwise walks its generations from newest to oldest. The index is a segment tree over address
 * ranges: add() collects the ranges, build() lays the tree out in flat arrays and find() reads
 * those, so ranges must be added oldest first and before build().
 */
#include "jitdump/jitted_code_map.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "timeline_walk.hpp"

namespace vantor::jitdump {

// The result is a candidate and not yet an answer: the entry may end before the address or be
// newer than the time asked for, so walk_generations checks both.
const jitted_code_entry_t* jitted_code_generation_t::candidate(std::uint64_t address) const noexcept
{
    // Skips generations far from the address without touching their entries.
    if (address < lowest_address || address >= address_end) {
        return nullptr;
    }
    // The last entry not above the address: before the first one above it.
    const std::size_t at = index.predecessor_position(index.upper_bound_position(address));
    return at == 0 ? nullptr : &entries[index.value_at(at)];
}

void generation_index_t::add(std::uint64_t start, std::uint64_t end, std::uint64_t time, std::uint32_t generation,
                             std::uint32_t entry)
{
    ranges_.push_back({start, end, time, generation, entry});
}

void generation_index_t::build()
{
    bounds_.clear();
    for (const range_t& range : ranges_) {
        bounds_.push_back(range.start);
        bounds_.push_back(range.end);
    }
    std::sort(bounds_.begin(), bounds_.end());
    bounds_.erase(std::unique(bounds_.begin(), bounds_.end()), bounds_.end());
    const std::size_t segments = bounds_.empty() ? 0 : bounds_.size() - 1;
    // A power of two puts leaf i at node leaves_ + i and makes halving a node number give its
    // parent: 5 segments get 8 leaves, nodes 8 to 15.
    leaves_ = 1;
    while (leaves_ < segments) {
        leaves_ *= 2;
    }
    // The canonical nodes of each range's segments, counted, then filled in
    // range order so that every node lists its ranges oldest first.
    const auto position_of = [this](std::uint64_t bound) {
        return static_cast<std::size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), bound) - bounds_.begin());
    };
    // Climbs from both ends of the half-open leaf range and takes a node where its parent would
    // reach outside the range. With 4 leaves, segments 1 to 3 start as low 5 and high 8: node 5 is
    // taken, then node 3 for segments 2 and 3, and the ends meet at 2.
    const auto for_each_node = [&](const range_t& range, auto&& visit) {
        for (std::size_t low = position_of(range.start) + leaves_, high = position_of(range.end) + leaves_; low < high;
             low /= 2, high /= 2) {
            if ((low & 1) != 0) {
                visit(low++);
            }
            if ((high & 1) != 0) {
                visit(--high);
            }
        }
    };
    // Counts go one slot past their node, so the running sum turns first_[node] into the start of
    // the node's list and first_[node + 1] into its end.
    first_.assign(2 * leaves_ + 1, 0);
    for (const range_t& range : ranges_) {
        for_each_node(range, [&](std::size_t node) { ++first_[node + 1]; });
    }
    for (std::size_t node = 1; node < first_.size(); ++node) {
        first_[node] += first_[node - 1];
    }
    ids_.assign(first_.back(), 0);
    // Write positions are a copy, since find() needs first_ unchanged.
    std::vector<std::uint32_t> filled(first_.begin(), first_.end() - 1);
    for (std::size_t id = 0; id < ranges_.size(); ++id) {
        for_each_node(ranges_[id], [&](std::size_t node) { ids_[filled[node]++] = static_cast<std::uint32_t>(id); });
    }
    built_ = true;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> generation_index_t::find(std::uint64_t time,
                                                                                std::uint64_t address) const noexcept
{
    const auto after = std::upper_bound(bounds_.begin(), bounds_.end(), address);
    // An address below the first bound, or at or above the last, is in no range; an index without
    // ranges also ends here.
    if (after == bounds_.begin() || after == bounds_.end()) {
        return std::nullopt;
    }
    // Ranges are in generation order and times never fall from one range to
    // the next, so in each node the last range that existed at `time` is its
    // newest answer.
    std::optional<std::uint32_t> newest;
    // A range sits on nodes whose leaves it covers completely, so the leaf and its ancestors hold
    // the ranges around the address. The root is node 1, and halving it ends the climb.
    for (std::size_t node = static_cast<std::size_t>(after - bounds_.begin() - 1) + leaves_; node != 0; node /= 2) {
        const auto begin = ids_.begin() + first_[node];
        const auto end = ids_.begin() + first_[node + 1];
        const auto existing =
            std::upper_bound(begin, end, time, [this](std::uint64_t t, std::uint32_t id) { return t < ranges_[id].time; });
        if (existing != begin && (!newest || *std::prev(existing) > *newest)) {
            newest = *std::prev(existing);
        }
    }
    if (!newest) {
        return std::nullopt;
    }
    return std::pair(ranges_[*newest].generation, ranges_[*newest].entry);
}

const jitted_code_entry_t* jitted_code_timeline_t::lookup(std::uint64_t time, std::uint64_t address) const noexcept
{
    if (index.built()) {
        const auto found = index.find(time, address);
        // The index keeps positions, so generations and their entries must not be reordered once
        // it is built.
        return found ? &generations[found->first].entries[found->second] : nullptr;
    }
    return detail::walk_generations(
        generations, time, address,
        [](const jitted_code_generation_t& generation, std::uint64_t a) { return generation.candidate(a); });
}

const jitted_code_entry_t* jitted_code_map_t::lookup_code_entry(std::uint32_t pid, std::uint64_t time,
                                                                std::uint64_t address) const noexcept
{
    const auto it = timelines_.find(pid);
    return it == timelines_.end() ? nullptr : it->second.lookup(time, address);
}

std::optional<std::string_view> jitted_code_map_t::find_code_name(std::uint64_t code_index) const noexcept
{
    const auto it = code_names_.find(code_index);
    if (it == code_names_.end()) {
        return std::nullopt;
    }
    return it->second;
}

} // namespace vantor::jitdump
