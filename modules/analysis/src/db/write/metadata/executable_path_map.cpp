#include "analysis/db/write/metadata/executable_path_map.hpp"

#include <iterator>
#include <utility>

#include "core/assertion_failure.hpp"

namespace vantor::analysis::db::write {
namespace {

std::uint64_t end_of(const executable_mapping_t& mapping) noexcept
{
    return mapping.start + mapping.length;
}

} // namespace

const executable_path_map_t::mapping_set_t& executable_path_map_t::mappings() const noexcept
{
    static const mapping_set_t none;
    return records_ != nullptr ? *records_ : none;
}

executable_path_map_t::mapping_set_t& executable_path_map_t::own_records()
{
    if (records_ == nullptr) {
        records_ = std::make_shared<mapping_set_t>();
    } else if (records_.use_count() > 1) {
        records_ = std::make_shared<mapping_set_t>(*records_);
    }
    return *records_;
}

executable_path_map_t::mapping_set_t::iterator executable_path_map_t::replace(mapping_set_t& records,
                                                                              mapping_set_t::const_iterator at,
                                                                              const executable_mapping_t& record)
{
    const auto next = std::next(at);
    auto node = records.extract(at);
    node.value() = record;
    return records.insert(next, std::move(node));
}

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
    mapping_set_t& records = own_records();

    // The first record that does not end before the new range starts: the
    // one just before the first that starts at or after it, when that one
    // reaches it (records before it end where it starts at the latest).
    auto it = records.lower_bound(start);
    if (it != records.begin() && end_of(*std::prev(it)) >= start) {
        --it;
    }
    // Set once the new range has been merged into a record of the same image
    // that ends where it starts: the walk then only clears what the new range
    // covers, so that no records overlap.
    bool merged = false;
    while (it != records.end()) {
        const executable_mapping_t r = *it;
        const std::uint64_t r_end = end_of(r);
        VANTOR_ASSERT_MSG(r.start <= r_end, "mapping.map_address <= mapping_end");
        if (merged) {
            if (r.start >= new_end) {
                return;
            }
            if (r_end <= new_end) {
                it = records.erase(it);
                continue;
            }
            replace(records, it, {r.file_offset + (new_end - r.start), new_end, r_end - new_end, r.entry});
            return;
        }
        if (start == r.start && new_end == r_end) {
            replace(records, it, {file_offset, r.start, r.length, entry});
            return;
        }
        if (new_end < r.start) {
            records.insert(it, {file_offset, start, length, entry});
            return;
        }
        if (new_end == r.start) {
            if (same_image(r.entry, entry)) {
                replace(records, it, {file_offset, start, length + r.length, r.entry});
            } else {
                records.insert(it, {file_offset, start, length, entry});
            }
            return;
        }
        if (new_end >= r_end) {
            if (start == r_end) {
                if (same_image(r.entry, entry)) {
                    it = replace(records, it, {r.file_offset, r.start, r.length + length, r.entry});
                    merged = true;
                }
                ++it;
                continue;
            }
            if (r.start >= start) {
                it = records.erase(it);
                continue;
            }
            it = replace(records, it, {r.file_offset, r.start, start - r.start, r.entry});
            ++it;
            continue;
        }
        // The new range ends inside r: r keeps its tail, and its head when it
        // began before the new range.
        it = replace(records, it, {r.file_offset + (new_end - r.start), new_end, r_end - new_end, r.entry});
        it = records.insert(it, {file_offset, start, length, entry});
        if (start > r.start) {
            records.insert(it, {r.file_offset, r.start, start - r.start, r.entry});
        }
        return;
    }
    if (!merged) {
        records.insert(records.end(), {file_offset, start, length, entry});
    }
}

const executable_mapping_t* executable_path_map_t::find_mapping(std::uint64_t address) const noexcept
{
    // The last record that starts at or before address holds it, if any does.
    if (records_ == nullptr) {
        return nullptr;
    }
    auto it = records_->upper_bound(address);
    if (it == records_->begin()) {
        return nullptr;
    }
    --it;
    return end_of(*it) > address ? &*it : nullptr;
}

} // namespace vantor::analysis::db::write
