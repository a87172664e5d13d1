#pragma once

// The inlined subroutines of one function: a tree of nodes as the DWARF
// entries nest them, sorted and flattened into address ranges that name the
// outermost inlined subroutine and the one below it. Reading the tree from
// DWARF is inline_extraction; what follows needs no DWARF library.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/images/image_metadata.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::elfdwarf::detail {

using analysis::images::inlined_subroutine_uid_t;
using analysis::images::source_file_uid_t;

class name_demangler_t;

// The names of an image's inlined subroutines, each with one uid from 1 in
// the order first met: the text kept of each. With `budget`, the image's
// demangling, the texts are copies taken from its budget, and past it a name
// is kept cut; a cut name is still the whole name it was cut from.
class inline_name_registry_t {
public:
    static constexpr std::string_view missing_name = "<missing-inline-name>";

    explicit inline_name_registry_t(name_demangler_t* budget = nullptr) noexcept : budget_(budget) {}

    // The text kept of each name, by uid: element i holds uid i + 1.
    [[nodiscard]] const std::deque<std::string>& names() const noexcept { return texts_; }

private:
    friend class inline_name_lookup_t;

    name_demangler_t* budget_;
    // Never moved once added: the look-ups view them.
    std::deque<std::string> texts_;
};

// Gives each name met while an image's DWARF is read its uid in the registry.
// Two names are one inline when their whole texts are one, cut or not: names
// that differ anywhere have uids of their own, and a name that reads as the
// kept part of a cut name is not that name. The names are views into the
// DWARF and this keeps them, so it lives no longer than the DWARF does.
class inline_name_lookup_t {
public:
    explicit inline_name_lookup_t(inline_name_registry_t& registry) noexcept : registry_(registry) {}

    inlined_subroutine_uid_t get_or_insert(std::string_view name);

private:
    struct known_t {
        std::string_view whole;
        inlined_subroutine_uid_t uid;
        // Made when another name of the same start and size is met.
        std::optional<std::size_t> hash;
    };
    using start_t = std::pair<std::string_view, std::size_t>;

    inlined_subroutine_uid_t find_or_add(std::string_view name);

    inline_name_registry_t& registry_;
    // A string met again where it was met before is that name: entries that
    // name one string cost a look-up each, not a read of the string.
    input_map_t<std::pair<std::uintptr_t, std::size_t>, inlined_subroutine_uid_t> views_;
    // Names by the part of them a cut keeps, and their size. Names of one
    // size that are distinct strings lie apart (each runs to its own end), so
    // hashing and comparing the names that share a start reads each byte of
    // the image's strings at most once, whatever the names' number.
    input_map_t<start_t, std::vector<known_t>> by_start_;
};

// Offsets from the symbol's address.
struct inline_range_t {
    std::uint64_t start = 0;
    std::uint64_t end = 0;

    friend bool operator==(const inline_range_t&, const inline_range_t&) = default;
};

struct inline_node_t {
    std::vector<inline_node_t> children;
    std::vector<inline_range_t> ranges;
    std::uint64_t depth = 0; // 0 for an outermost inlined subroutine
    inlined_subroutine_uid_t inlined_subroutine_uid = inlined_subroutine_uid_t::unknown_name;
    inlined_subroutine_uid_t parent_uid = inlined_subroutine_uid_t::unknown_name;
    source_file_uid_t call_file_uid = source_file_uid_t::none;
    std::uint32_t call_line = 0;
};

// The tree of one symbol while it is read.
struct inline_tree_consumer_t {
    std::vector<inline_node_t> nodes;         // the outermost inlined subroutines
    std::vector<inline_node_t*> parent_nodes; // the nodes under construction

    // Appends a node below the top of parent_nodes (or at the top level) and
    // makes it the new top.
    void open(std::vector<inline_range_t> ranges, inlined_subroutine_uid_t uid, inlined_subroutine_uid_t parent_uid,
              source_file_uid_t call_file_uid, std::uint32_t call_line);
    void close();
};

enum class inline_record_kind_t : std::uint64_t {
    outermost = 0, // the range belongs to an outermost inlined subroutine itself
    nested = 1,    // to code inlined into one, at any depth
};

struct inline_record_t {
    inline_record_kind_t kind = inline_record_kind_t::outermost;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    // Of the outermost node (outermost), or of the depth-1 node above the
    // range (nested).
    inlined_subroutine_uid_t inlined_subroutine_uid = inlined_subroutine_uid_t::unknown_name;
    inlined_subroutine_uid_t parent_uid = inlined_subroutine_uid_t::unknown_name;
    source_file_uid_t call_file_uid = source_file_uid_t::none;
    std::uint32_t call_line = 0;
    // The outermost node's call site, in the symbol's own function.
    source_file_uid_t outer_call_file_uid = source_file_uid_t::none;
    std::uint32_t outer_call_line = 0;

    friend bool operator==(const inline_record_t&, const inline_record_t&) = default;
};

// Sorts every node's ranges and children, bottom-up, then the top level.
void sort_inline_tree(inline_tree_consumer_t& consumer);

// Appends the records of `node` and returns its coverage, a sorted list of
// disjoint intervals. `top` is the outermost node of its tree, `first_level`
// its depth-1 node on the way down (null for the outermost node itself).
std::vector<inline_range_t> flatten_inline_node(const inline_node_t& node, const inline_node_t& top,
                                                const inline_node_t* first_level,
                                                std::vector<inline_record_t>& records);

// The sorted records of a whole tree.
std::vector<inline_record_t> flatten_inline_tree(inline_tree_consumer_t& consumer);

// Sorted records as an instruction finds them: at each address, the last
// record of the list that holds it, as disjoint records by address (touching
// ones that describe an instruction alike joined).
std::vector<inline_record_t> winning_records(const std::vector<inline_record_t>& records);

// The parts of disjoint records by address that lie in [address, address +
// size), as offsets from `address`.
std::vector<inline_record_t> records_within(const std::vector<inline_record_t>& winners, std::uint64_t address,
                                            std::uint64_t size);

} // namespace vantor::elfdwarf::detail
