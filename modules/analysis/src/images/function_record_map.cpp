/*
 * Stores the functions of one image and answers lookups by address, file offset, uid and name. The
 * constructor takes over the symbol list and builds two search indexes and a uid table that point
 * into it, so that list must not grow or be reordered afterwards. A lookup yields a record and an
 * offset into it; that offset then leads to a region, and from there to frame, inlining and source
 * line ranges. Pointers handed out live as long as the map.
 */
#include "analysis/images/function_record_map.hpp"

#include <algorithm>
#include <iterator>
#include <ostream>
#include <unordered_set>

#include "core/assertion_failure.hpp"
#include "core/string_printf.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::images {
namespace {

// Upper bound by end position over a range list sorted by pos: the first
// range ending after r, when it starts at or before r.
template <typename range_t>
const range_t* find_range(const std::vector<range_t>& ranges, symbol_pos_t r) noexcept
{
    // Needs ranges that do not overlap, so that their ends ascend together with their starts.
    const auto it = std::upper_bound(ranges.begin(), ranges.end(), r, [](symbol_pos_t value, const range_t& range) {
        return value < range.pos + range.size;
    });
    // With ranges 0 to 4 and 8 to 12, position 5 reaches the second one, which starts too late, so
    // the result is null.
    return it != ranges.end() && it->pos <= r ? &*it : nullptr;
}

} // namespace

// The step between instruction slots in bytes; data and unrecognised code advance one byte at a
// time.
std::uint64_t slot_unit_of(instruction_family_t family)
{
    switch (family) {
    case instruction_family_t::other:
    case instruction_family_t::data:
        return 1;
    case instruction_family_t::a32:
    case instruction_family_t::a64:
        return 4;
    case instruction_family_t::thumb:
        return 2;
    }
    VANTOR_FAIL("Invalid family");
}

const frame_location_row_t* region_t::find_frame_locations(symbol_pos_t position) const noexcept
{
    // Ranges are stored relative to the region's start. The comparison comes first because the
    // unsigned subtraction would wrap for an earlier position. The two lookups below follow the
    // same rule.
    return position < start ? nullptr : find_range(frame_location_ranges, position - start);
}

const inlined_subroutine_range_t* region_t::find_inlined_subroutine(symbol_pos_t position) const noexcept
{
    return position < start ? nullptr : find_range(inlined_subroutine_ranges, position - start);
}

const source_line_range_t* region_t::find_source_lines(symbol_pos_t position) const noexcept
{
    return position < start ? nullptr : find_range(source_line_ranges, position - start);
}

std::ostream& operator<<(std::ostream& out, const function_record_t& record)
{
    out << "{ file_offset="
        << format_fixed_string("0x%08llx", static_cast<unsigned long long>(record.file_offset)).view()
        << ", address=" << format_fixed_string("0x%016llx", static_cast<unsigned long long>(record.address)).view()
        << ", size=" << record.size << ", stack_frame_size=" << record.stack_frame_size << ", names=" << record.names
        << ", aliases=" << record.aliases << ", source_line_mapping=";
    if (record.source_line_mapping) {
        out << "{" << *record.source_line_mapping << "}";
    } else {
        out << "{}";
    }
    return out << " }";
}

function_record_map_t::function_record_map_t(image_instance_uid_t uid, image_metadata_location_t location,
                                             image_metadata_header_t header, std::vector<function_record_t> symbols,
                                             std::vector<region_t> regions, inline_name_table_t inlined_subroutines,
                                             source_file_map_t source_files, std::uint64_t max_file_offset_end,
                                             std::uint64_t instruction_slot_count, std::uint64_t min_address,
                                             std::uint64_t max_address_end)
    : uid_(uid), location_(std::move(location)), header_(std::move(header)), symbols_(std::move(symbols)),
      regions_(std::move(regions)), inlined_subroutines_(std::move(inlined_subroutines)),
      source_files_(std::move(source_files)), max_file_offset_end_(max_file_offset_end),
      instruction_slot_count_(instruction_slot_count), min_address_(min_address), max_address_end_(max_address_end)
{
    // Filled from the member, not the parameter, which was moved from in the initializer list.
    symbols_by_uid_.assign(symbols_.size(), nullptr);
    for (const auto& record : symbols_) {
        const auto uid_value = static_cast<std::uint64_t>(record.uid);
        // Uids must be exactly 1 to the number of symbols, in any order. Zero, a value beyond the
        // count or a duplicate fails, so after the loop every slot is filled and get_symbol can
        // index directly.
        const bool inserted =
            uid_value != 0 && uid_value <= symbols_by_uid_.size() && symbols_by_uid_[uid_value - 1] == nullptr;
        VANTOR_ASSERT(inserted);
        symbols_by_uid_[uid_value - 1] = &record;
    }
    // Keyed by each record's exclusive end, with the start kept beside the pointer so that find
    // can recognise gaps without touching the record.
    address_index_ = eytzinger_map_t<indexed_record_t>::build(
        symbols_, [](const function_record_t& record) { return record.address + record.size; },
        [](const function_record_t& record) {
            return indexed_record_t{record.address, &record};
        });
    file_offset_index_ = eytzinger_map_t<indexed_record_t>::build(
        symbols_, [](const function_record_t& record) { return record.file_offset + record.size; },
        [](const function_record_t& record) {
            return indexed_record_t{record.file_offset, &record};
        });
}

// Stands in for an image without symbols: address lookups find nothing, and its address range from
// 0 to 0 contains no address. The build id is copied when one is given.
std::unique_ptr<function_record_map_t>
function_record_map_t::make_empty(image_instance_uid_t uid, std::string_view image_name, const build_id_t* build_id)
{
    image_metadata_location_t location;
    location.image_name = std::string(image_name);
    image_metadata_header_t header;
    if (build_id != nullptr) {
        header.build_id = *build_id;
    }
    return std::make_unique<function_record_map_t>(uid, std::move(location), std::move(header),
                                                   std::vector<function_record_t>(), std::vector<region_t>(),
                                                   inline_name_table_t(), source_file_map_t(), 0, 0, 0, 0);
}

// For a record at 0x100 of size 0x20, the value 0x110 gives that record and offset 0x10. The value
// 0xF0 lies before it and comes back unchanged with a null record.
record_lookup_t function_record_map_t::find(const eytzinger_map_t<indexed_record_t>& index, std::uint64_t value)
{
    const indexed_record_t* found = index.upper_bound(value);
    // The first record ending after the value; the value may still lie in
    // the gap before it.
    if (found == nullptr || found->start > value) {
        return {nullptr, value};
    }
    return {found->record, value - found->start};
}

record_lookup_t function_record_map_t::find_record_by_address(std::uint64_t address) const
{
    return find(address_index_, address);
}

record_lookup_t function_record_map_t::find_record_by_file_offset(std::uint64_t file_offset) const
{
    return find(file_offset_index_, file_offset);
}

const function_record_t* function_record_map_t::get_symbol(symbol_uid_t uid) const
{
    if (uid == symbol_uid_t::unknown_symbol) {
        return nullptr;
    }
    const auto index = static_cast<std::uint64_t>(uid) - 1;
    // Any uid other than unknown_symbol must come from this map; one beyond the table is an error,
    // not a missing symbol.
    VANTOR_ASSERT_MSG(index < symbols_by_uid_.size(), "it != symbols_by_uid.end()");
    return symbols_by_uid_[index];
}

const symbol_names_t* function_record_map_t::get_inlined_subroutine(inlined_subroutine_uid_t uid) const
{
    if (uid == inlined_subroutine_uid_t::unknown_name) {
        return nullptr;
    }
    const auto it = inlined_subroutines_.find(uid);
    // Only unknown_name may be absent; any other uid has to be in the table.
    VANTOR_ASSERT_MSG(it != inlined_subroutines_.end(), "it != inlined_subroutines.end()");
    return &it->second;
}

const source_file_t* function_record_map_t::get_source_file(source_file_uid_t uid) const
{
    if (uid == source_file_uid_t::none) {
        return nullptr;
    }
    const auto it = source_files_.find(uid);
    VANTOR_ASSERT_MSG(it != source_files_.end(), "it != source_files.end()");
    return &it->second;
}

std::span<const region_t> function_record_map_t::regions_of(const function_record_t& record) const noexcept
{
    // subspan does not check its bounds, so the record's first region and count must lie within
    // regions_.
    return std::span<const region_t>(regions_).subspan(record.first_region, record.region_count);
}

const region_t* function_record_map_t::find_region(const function_record_t& record,
                                                   symbol_pos_t position) const noexcept
{
    // A record's regions follow one another from its start, so their starts
    // never decrease: the last region starting at or before the position is
    // the only one that can hold it (an empty region before it holds
    // nothing), found without walking a symbol's many regions per lookup.
    const std::span<const region_t> regions = regions_of(record);
    const auto after = std::upper_bound(regions.begin(), regions.end(), position,
                                        [](symbol_pos_t value, const region_t& region) { return value < region.start; });
    if (after == regions.begin()) {
        return nullptr;
    }
    const region_t& region = *std::prev(after);
    // The region starts at or before the position, so the subtraction cannot wrap. For a region at
    // 16 of size 8, position 20 gives 4 and is inside, while 24 gives 8 and is not.
    return position - region.start < region.size ? &region : nullptr;
}

// Maps each name and alias to its address, leaving out names that occur at different addresses.
// Kernel module placement depends on this, since an ambiguous name could suggest a false bias.
function_record_map_t::name_index_t function_record_map_t::build_unique_name_index() const
{
    name_index_t result;
    // Remembers the names already removed. Without it, a name at 0x100, 0x200 and 0x300 would be
    // erased at the second address and wrongly added again at the third.
    input_set_t<std::string_view> ambiguous;
    const auto add = [&](std::string_view name, std::uint64_t address) {
        if (ambiguous.contains(name)) {
            return;
        }
        const auto [it, inserted] = result.try_emplace(name, address);
        // Repeating a name at the same address is harmless, for instance when an alias equals the
        // main name.
        if (!inserted && it->second != address) {
            result.erase(it);
            ambiguous.insert(name);
        }
    };
    for (const auto& record : symbols_) {
        add(record.names.name, record.address);
        for (const auto& alias : record.aliases) {
            add(alias.name, record.address);
        }
    }
    return result;
}

} // namespace vantor::analysis::images
