#include "analysis/db/write/metadata/executable_path_map.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::db::write {
namespace {

std::uint64_t end_of(const executable_mapping_t& mapping) noexcept
{
    return mapping.start + mapping.length;
}

} // namespace

void executable_path_map_t::add_mapping(std::uint64_t file_offset, std::uint64_t start, std::uint64_t length,
                                        const executable_path_t* entry)
{
    if (length == 0) {
        return;
    }
    const std::uint64_t new_end = start + length;
    // Checked before the walk, so that a wrapped range never enters the map,
    // not even an empty one.
    VANTOR_ASSERT_MSG(start <= new_end, "new_start <= new_end");

    // The first record that does not end before the new range starts.
    auto it =
        std::ranges::partition_point(mappings_, [start](const executable_mapping_t& r) { return end_of(r) < start; });
    // Set once the new range has been merged into a record of the same image
    // that ends where it starts: the walk then only clears what the new range
    // covers, so that no records overlap.
    bool merged = false;
    while (it != mappings_.end()) {
        executable_mapping_t& r = *it;
        const std::uint64_t r_end = end_of(r);
        VANTOR_ASSERT_MSG(r.start <= r_end, "mapping.map_address <= mapping_end");
        if (merged) {
            if (r.start >= new_end) {
                return;
            }
            if (r_end <= new_end) {
                it = mappings_.erase(it);
                continue;
            }
            r = {r.file_offset + (new_end - r.start), new_end, r_end - new_end, r.entry};
            return;
        }
        if (start == r.start && new_end == r_end) {
            r.file_offset = file_offset;
            r.entry = entry;
            return;
        }
        if (new_end < r.start) {
            mappings_.insert(it, {file_offset, start, length, entry});
            return;
        }
        if (new_end == r.start) {
            if (same_image(r.entry, entry)) {
                r = {file_offset, start, length + r.length, r.entry};
            } else {
                mappings_.insert(it, {file_offset, start, length, entry});
            }
            return;
        }
        if (new_end >= r_end) {
            if (start == r_end) {
                if (same_image(r.entry, entry)) {
                    r.length += length;
                    merged = true;
                }
                ++it;
                continue;
            }
            if (r.start >= start) {
                it = mappings_.erase(it);
                continue;
            }
            r.length = start - r.start;
            ++it;
            continue;
        }
        // The new range ends inside r: r keeps its tail, and its head when it
        // began before the new range.
        const executable_mapping_t head{r.file_offset, r.start, start > r.start ? start - r.start : 0, r.entry};
        r = {r.file_offset + (new_end - r.start), new_end, r_end - new_end, r.entry};
        it = mappings_.insert(it, {file_offset, start, length, entry});
        if (head.length != 0) {
            mappings_.insert(it, head);
        }
        return;
    }
    if (!merged) {
        mappings_.push_back({file_offset, start, length, entry});
    }
}

const executable_mapping_t* executable_path_map_t::find_mapping(std::uint64_t address) const noexcept
{
    const auto it = std::ranges::partition_point(
        mappings_, [address](const executable_mapping_t& r) { return end_of(r) <= address; });
    if (it == mappings_.end() || it->start > address) {
        return nullptr;
    }
    return &*it;
}

} // namespace vantor::analysis::db::write
