#pragma once

// Where each executable image lies in one process's address space: address
// ranges sorted by start that never overlap, each with the file offset of its
// first byte and the pool entry of its image.

#include <cstdint>
#include <span>
#include <vector>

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
    // Records a mapping over the existing ones: what it covers is cut out of
    // them (a split record's tail continues in the file where the new range
    // ends); a range that starts where a record of the same image ends, or
    // ends where one starts, extends that record instead. Empty ranges change
    // nothing; a range past the end of the address space fails
    // "new_start <= new_end".
    void add_mapping(std::uint64_t file_offset, std::uint64_t start, std::uint64_t length,
                     const executable_path_t* entry);

    // The record whose range holds address, or null.
    [[nodiscard]] const executable_mapping_t* find_mapping(std::uint64_t address) const noexcept;

    [[nodiscard]] std::span<const executable_mapping_t> mappings() const noexcept { return mappings_; }

private:
    std::vector<executable_mapping_t> mappings_;
};

} // namespace vantor::analysis::db::write
