/*
 * Turns a tree of inlined calls into flat address records that say which call an instruction
 * belongs to. An inline_tree_consumer_t collects the tree through nested open and close calls;
 * flatten_inline_tree then sorts it and emits records, with deeper calls claiming addresses before
 * the calls around them. Sibling calls may still overlap, so winning_records reduces the sorted
 * list to disjoint pieces, and records_within cuts those down to one address range and makes them
 * relative to its start. Separately, inline_name_lookup_t gives equal names the same uid while
 * reading as few name bytes as it can.
 */
#include "elfdwarf/detail/inline_subroutines.hpp"

#include <algorithm>
#include <map>
#include <queue>

#include "core/assertion_failure.hpp"
#include "elfdwarf/detail/bounded_demangle.hpp"
#include "elfdwarf/detail/extraction_costs.hpp"

namespace vantor::elfdwarf::detail {
namespace {

bool range_less(const inline_range_t& a, const inline_range_t& b) noexcept
{
    return a.start < b.start || (a.start == b.start && a.end < b.end);
}

// A coverage: disjoint intervals, start -> end. A node's coverage is the
// union of its children's and its own ranges; the smaller of two coverages
// is moved into the larger, so that an interval moves O(log n) times however
// the tree is shaped, and each range is added in O(log n) plus the intervals
// it absorbs.
using coverage_t = std::map<std::uint64_t, std::uint64_t>;

// Adds [start, end) to the coverage; `gap` gets each maximal part of it that
// was not covered before, in ascending order.
template <class gap_t>
void cover(coverage_t& coverage, std::uint64_t start, std::uint64_t end, gap_t&& gap)
{
    // Step back to the preceding interval if it overlaps or merely touches the new one. Merging
    // touching intervals keeps a gap between any two entries of the map.
    auto it = coverage.upper_bound(start);
    if (it != coverage.begin() && std::prev(it)->second >= start) {
        --it;
    }
    std::uint64_t at = start;
    std::uint64_t merged_start = start;
    std::uint64_t merged_end = end;
    std::uint64_t steps = 1;
    // With [10,20) and [30,40) covered, adding [15,35) steps back to the first interval, reports
    // the gap [20,30), erases both and stores [10,40). The variable at marks how far the new range
    // is already accounted for.
    while (it != coverage.end() && it->first <= end) {
        if (it->first > at) {
            gap(at, it->first);
        }
        at = std::max(at, it->second);
        merged_start = std::min(merged_start, it->first);
        merged_end = std::max(merged_end, it->second);
        it = coverage.erase(it);
        ++steps;
    }
    if (at < end) {
        gap(at, end);
    }
    // The iterator now points to the first interval after the merged one, so it is an exact hint
    // and the insertion needs no search.
    coverage.emplace_hint(it, merged_start, merged_end);
    extraction_costs().coverage_steps += steps;
}

void merge_into(coverage_t& coverage, coverage_t&& other)
{
    if (other.size() > coverage.size()) {
        std::swap(coverage, other);
    }
    // The gaps are ignored here because the records for these intervals were made when they first
    // entered a coverage.
    for (const auto& [start, end] : other) {
        cover(coverage, start, end, [](std::uint64_t, std::uint64_t) {});
    }
}

// Appends the records of a subtree and returns its coverage. The first_level argument is null only
// for the top node; below it, it names the direct child of top through which the subtree was
// reached. Every deeper record thus carries that child's uids and call position, together with the
// call position of top.
coverage_t flatten_node(const inline_node_t& node, const inline_node_t& top, const inline_node_t* first_level,
                        std::vector<inline_record_t>& records)
{
    // Recursion follows the nesting of the DWARF entries, whose depth the
    // extractor has bounded before any tree is read.
    coverage_t coverage;
    // Children go first so that their addresses are already in the coverage when the node's own
    // ranges are added. The node then gets records only for what its descendants leave over: own
    // range [0,100) with a child at [20,40) gives [0,20) and [40,100).
    for (const auto& child : node.children) {
        merge_into(coverage, flatten_node(child, top, first_level != nullptr ? first_level : &child, records));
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
        cover(coverage, range.start, range.end, add_record);
    }
    return coverage;
}

// Whether two records describe an instruction alike.
bool same_frames(const inline_record_t& a, const inline_record_t& b) noexcept
{
    return a.kind == b.kind && a.inlined_subroutine_uid == b.inlined_subroutine_uid && a.parent_uid == b.parent_uid &&
           a.call_file_uid == b.call_file_uid && a.call_line == b.call_line &&
           a.outer_call_file_uid == b.outer_call_file_uid && a.outer_call_line == b.outer_call_line;
}

} // namespace

extraction_costs_t& extraction_costs() noexcept
{
    // One counter object per thread, so counting needs no locking, and a caller sees only the
    // costs of its own thread.
    thread_local extraction_costs_t costs;
    return costs;
}

inlined_subroutine_uid_t inline_name_lookup_t::get_or_insert(std::string_view name)
{
    // The key is the address and length of the text, not its content, so a repeated view is
    // answered without reading a byte. This holds only as long as the bytes behind a view do not
    // change between calls.
    const std::pair<std::uintptr_t, std::size_t> view{reinterpret_cast<std::uintptr_t>(name.data()), name.size()};
    if (const auto found = views_.find(view); found != views_.end()) {
        return found->second;
    }
    const inlined_subroutine_uid_t uid = find_or_add(name);
    views_.emplace(view, uid);
    return uid;
}

inlined_subroutine_uid_t inline_name_lookup_t::find_or_add(std::string_view name)
{
    const input_hash_t hash_of;
    // Candidates are narrowed by the recorded cut and the full length first. The whole name is
    // hashed only when another name shares both.
    auto known = by_start_.find(start_t{name_demangler_t::recorded_cut(name), name.size()});
    std::optional<std::size_t> hash;
    if (known != by_start_.end()) {
        hash = hash_of(name);
        extraction_costs().inline_name_bytes_read += name.size();
        for (known_t& other : known->second) {
            // A name stored without a hash gets it on the first comparison and keeps it for later
            // ones.
            if (!other.hash) {
                other.hash = hash_of(other.whole);
                extraction_costs().inline_name_bytes_read += other.whole.size();
            }
            if (*other.hash == *hash && other.whole == name) {
                return other.uid;
            }
        }
    }
    // The stored text may come from recorded_copy, so equality is tested against the whole name
    // kept in known_t rather than against the registry's text.
    name_demangler_t* const budget = registry_.budget_;
    registry_.texts_.push_back(budget != nullptr ? budget->recorded_copy(name) : std::string(name));
    // Taken after the push, so uids count from 1 and the text of a uid sits at index uid - 1.
    const auto uid = static_cast<inlined_subroutine_uid_t>(registry_.texts_.size());
    if (known == by_start_.end()) {
        const std::string_view kept = registry_.texts_.back();
        // The key is built from the registry's stored text instead of the caller's view.
        known = by_start_.try_emplace(start_t{name_demangler_t::recorded_cut(kept), name.size()}).first;
    }
    known->second.push_back({name, uid, hash});
    return uid;
}

// Adds a node under the innermost open one, or at top level if none is open, and leaves it open.
// Its parent_uid must equal the uid of that enclosing node. Each call needs a matching close
// before a sibling can be added.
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
    // The depth is the number of nodes open before this one, so a top-level node gets 0, which
    // flatten_node relies on to mark a record as outermost.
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
    // A node without ranges compares as [0,0) and so sorts to the front. The comparison reads the
    // first and last range, which makes sense only once the node's ranges are sorted.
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
    // Iterates by index because the pushes may reallocate the vector.
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (auto& child : order[i]->children) {
            order.push_back(&child);
        }
    }
    // Sorting a child list moves nodes, so pointers to those children no longer identify the same
    // nodes afterwards. Going backwards, the children have been dealt with by then; the top-level
    // list is sorted last for the same reason.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        inline_node_t& node = **it;
        std::sort(node.ranges.begin(), node.ranges.end(), range_less);
        std::stable_sort(node.children.begin(), node.children.end(), by_extent);
    }
    std::stable_sort(consumer.nodes.begin(), consumer.nodes.end(), by_extent);
}

// Gives the subtree's coverage as ascending ranges that neither overlap nor touch, and appends its
// records to the list in the order they arise, not sorted by address.
std::vector<inline_range_t> flatten_inline_node(const inline_node_t& node, const inline_node_t& top,
                                                const inline_node_t* first_level, std::vector<inline_record_t>& records)
{
    const coverage_t coverage = flatten_node(node, top, first_level, records);
    std::vector<inline_range_t> ranges;
    ranges.reserve(coverage.size());
    for (const auto& [start, end] : coverage) {
        ranges.push_back({start, end});
    }
    return ranges;
}

// Sorts the consumer's tree in place, then the records by start and end. Records of equal extent
// keep the order of emission, and that order decides in winning_records which of them holds.
std::vector<inline_record_t> flatten_inline_tree(inline_tree_consumer_t& consumer)
{
    sort_inline_tree(consumer);
    std::vector<inline_record_t> records;
    for (const auto& node : consumer.nodes) {
        flatten_node(node, node, nullptr, records);
    }
    std::stable_sort(records.begin(), records.end(), [](const inline_record_t& a, const inline_record_t& b) {
        return a.start < b.start || (a.start == b.start && a.end < b.end);
    });
    return records;
}

// Expects records sorted by start. For A [0,100) and B [20,40), placed in that order, the result
// is A [0,20), B [20,40), A [40,100).
std::vector<inline_record_t> winning_records(const std::vector<inline_record_t>& records)
{
    // A sweep over the addresses: the records that hold the current address
    // wait in a heap by their place in the list, and the one placed last
    // holds until it ends or a later record starts. Records that have ended
    // leave the heap when they reach its top.
    std::vector<inline_record_t> winners;
    std::priority_queue<std::size_t> holding;
    std::size_t next = 0;
    std::uint64_t at = 0;
    while (next < records.size() || !holding.empty()) {
        while (!holding.empty() && records[holding.top()].end <= at) {
            holding.pop();
        }
        if (holding.empty()) {
            if (next == records.size()) {
                break;
            }
            at = std::max(at, records[next].start);
        }
        for (; next < records.size() && records[next].start <= at; ++next) {
            // Empty records, and those already over at this address, never enter the heap. If
            // nothing else starts here the heap stays empty, but next has advanced, so the outer
            // loop still makes progress.
            if (records[next].end > at) {
                holding.push(next);
            }
        }
        if (holding.empty()) {
            continue;
        }
        const inline_record_t& winner = records[holding.top()];
        // Both bounds lie beyond the current address: the winner has not ended and the records up
        // to here have been taken in. Each piece is therefore non-empty and the sweep moves
        // forward.
        const std::uint64_t until =
            next < records.size() ? std::min(winner.end, records[next].start) : winner.end;
        // Adjoining pieces that describe the same call are joined, even when they come from
        // different records.
        if (!winners.empty() && winners.back().end == at &&
            same_frames(winners.back(), winner)) {
            winners.back().end = until;
        } else {
            inline_record_t piece = winner;
            piece.start = at;
            piece.end = until;
            winners.push_back(piece);
        }
        at = until;
    }
    return winners;
}

// Expects disjoint winners in ascending order, which also makes their ends ascend, as the binary
// search requires. With address 0x100 and size 0x40, a winner [0xF0,0x110) becomes [0,0x10).
std::vector<inline_record_t> records_within(const std::vector<inline_record_t>& winners, std::uint64_t address,
                                            std::uint64_t size)
{
    // An end that would overflow is clamped to the largest address instead of wrapping around to a
    // small one.
    const std::uint64_t limit = size > ~std::uint64_t{0} - address ? ~std::uint64_t{0} : address + size;
    std::vector<inline_record_t> records;
    auto it = std::partition_point(winners.begin(), winners.end(),
                                   [address](const inline_record_t& record) { return record.end <= address; });
    for (; it != winners.end() && it->start < limit; ++it) {
        inline_record_t record = *it;
        record.start = std::max(record.start, address) - address;
        record.end = std::min(record.end, limit) - address;
        records.push_back(record);
    }
    return records;
}

} // namespace vantor::elfdwarf::detail
