#pragma once

// data.db, mapped read-only and shared by a root and its iterators: blocks
// and records are read in place as spans of the mapping.

#include <cstdint>
#include <memory>
#include <span>

#include "core/mapped_file.hpp"

namespace vantor::db::read {

class db_page_mmap_file_t {
public:
    explicit db_page_mmap_file_t(mapped_file_t mapping);

    // The bytes [offset, offset + length) of the file. Every range is checked
    // against the mapping: offsets and sizes come from index.db, which may be
    // damaged.
    std::span<const std::uint8_t> read(std::uint64_t offset, std::uint64_t length) const;

    std::uint64_t size() const noexcept { return bytes_.size(); }

private:
    mapped_file_t mapping_;
    std::span<const std::uint8_t> bytes_;
    bool empty_;
};

// The shared page file over a mapped data.db, its pages prefetched as a whole.
std::shared_ptr<const db_page_mmap_file_t> open_db_page_file(mapped_file_t mapping);

} // namespace vantor::db::read
