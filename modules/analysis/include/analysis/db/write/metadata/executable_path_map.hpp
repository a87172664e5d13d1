#pragma once

// Where each executable image lies in one process's address space: address
// ranges sorted by start that never overlap, each with the file offset of its
// first byte and the pool entry of its image.
//
// A copy shares the records of the map it was made from (a forked process
// starts with its parent's) until either is changed: the first change copies
// the records into a set of the changed map's own.

#include <cstdint>
#include <memory>
#include <set>

#include "analysis/db/executable_path.hpp"

namespace vantor::analysis::db::write {

struct executable_mapping_t {
    std::uint64_t file_offset = 0;
    std::uint64_t start = 0;
    // Covers [start, start + length).
    std::uint64_t length = 0;
    const executable_path_t* entry = nullptr;

    friend bool operator==(const executable_mapping_t&, const executable_mapping_t&) = default;
};

class executable_path_map_t {
public:
    // Ordered by start; a tree rather than a sorted array, so that a mapping
    // added before many others (images listed from the top of the address
    // space down) costs log n, not a move of every record after it.
    struct starts_before_t {
        using is_transparent = void;
        bool operator()(const executable_mapping_t& a, const executable_mapping_t& b) const noexcept
        {
            return a.start < b.start;
        }
        bool operator()(const executable_mapping_t& a, std::uint64_t b) const noexcept { return a.start < b; }
        bool operator()(std::uint64_t a, const executable_mapping_t& b) const noexcept { return a < b.start; }
    };
    using mapping_set_t = std::set<executable_mapping_t, starts_before_t>;

    // Records a mapping over the existing ones: what it covers is cut out of
    // them (a split record's tail continues in the file where the new range
    // ends); a range that starts where a record of the same image ends, or
    // ends where one starts, extends that record instead. Empty ranges change
    // nothing; a range past the end of the address space fails
    // "new_start <= new_end".
    void add_mapping(std::uint64_t file_offset, std::uint64_t start, std::uint64_t length,
                     const executable_path_t* entry);

    // The record whose range holds address, or null. Records stay in place
    // while others are added or removed, except that a map sharing its
    // records moves to a copy of its own at its first change.
    [[nodiscard]] const executable_mapping_t* find_mapping(std::uint64_t address) const noexcept;

    [[nodiscard]] const mapping_set_t& mappings() const noexcept;

    // Whether another map holds these same records, which a change of this
    // one then copies first.
    [[nodiscard]] bool shares_records() const noexcept { return records_ != nullptr && records_.use_count() > 1; }

private:
    // The records, of this map alone, to be changed.
    mapping_set_t& own_records();

    // Puts `record` in place of the record at `at`, which it follows in the
    // order just as that one did; returns its position.
    mapping_set_t::iterator replace(mapping_set_t& records, mapping_set_t::const_iterator at,
                                    const executable_mapping_t& record);

    // None until the first record. Changed only while no other map holds it.
    std::shared_ptr<mapping_set_t> records_;
};

} // namespace vantor::analysis::db::write
