/*
 * Presents each symbol definition as a flat C record. The iterator copies the names into its own
 * strings and points the record at them, so one record is valid at a time. Image and source fields
 * are filled in stages, and a missing piece ends the work early with the remaining fields zero.
 */
#include "capi-impl/symbol_table.hpp"

#include <algorithm>

#include "analysis/images/function_record_map.hpp"

namespace vantor::capi::impl {

bool symbol_table_iterator_t::next() noexcept
{
    if (at_end()) {
        return false;
    }
    ++current_;
    return true;
}

const zq_symbol_t* symbol_table_iterator_t::get_item()
{
    if (at_end()) {
        return nullptr;
    }
    const auto& [uid, definition] = *current_;
    image_name_ = definition.image_name;
    name_ = definition.symbol_name;
    // Clearing the record keeps the previous symbol's image and lines from showing through the
    // early returns below.
    item_ = zq_symbol_t{};
    item_.uid = static_cast<std::uint64_t>(uid);
    item_.inlined_into_uid = static_cast<std::uint64_t>(definition.outer_uid);
    item_.image_name = image_name_.c_str();
    item_.name = name_.c_str();
    const analysis::images::function_record_map_t* images = definition.function_record_map;
    if (images == nullptr) {
        return &item_;
    }
    item_.image_uid = static_cast<std::uint64_t>(images->get_image_instance_uid());
    const analysis::images::function_record_t* record = definition.symbol;
    // The null test must come first, as the others read the record. A file uid that the image's
    // own table lacks is not passed on.
    if (record == nullptr || !record->source_line_mapping ||
        record->source_line_mapping->source_file_uid == analysis::images::source_file_uid_t::none ||
        !images->source_files().contains(record->source_line_mapping->source_file_uid)) {
        return &item_;
    }
    const std::uint32_t definition_line = record->source_line_mapping->line_no;
    item_.source_file_uid = static_cast<std::uint64_t>(record->source_line_mapping->source_file_uid);
    // The code's lines are 0 and 0 when it has none.
    item_.first_line = record->min_line_no == 0 ? definition_line : std::min(definition_line, record->min_line_no);
    item_.last_line = std::max(definition_line, record->max_line_no);
    return &item_;
}

} // namespace vantor::capi::impl
