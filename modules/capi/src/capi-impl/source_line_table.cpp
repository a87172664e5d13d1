/*
 * Builds per-line sample rows for one source file and hands them out as C records. The table first
 * picks the columns that suit code views. A row computation then finds the image's slot values and
 * function records, builds line models from them and sums the slots of each line and of the
 * functions owning it. The iterator takes over the finished rows, in ascending line order, and
 * asks the report group for each cell. The table refers to the samples handle and the iterator to
 * the table, so each must outlive its user.
 */
#include "capi-impl/source_line_table.hpp"

#include <optional>
#include <set>

#include "analysis/images/image_map.hpp"
#include "analysis/images/source_line_instruction_model.hpp"
#include "core/assertion_failure.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"

namespace vantor::capi::impl {
namespace {

using analysis::images::source_line_unique_symbol_uid_t;
using slot_values_t = analysis::report::insn_slot_counter_values_t;

bool usable_in_code_views(const analysis::report::column_info_t& column) noexcept
{
    return column.compatible_with_code_views && column.type != analysis::report::column_type_t::unused_4 &&
           column.type != analysis::report::column_type_t::histogram;
}

// Adds the slot's values, if it has any; true when one of them is not zero.
bool add_slot_values(const slot_values_t& image, std::uint64_t slot, std::vector<counter_value_t>& values)
{
    // A missing slot and a null value array both mean that nothing was sampled there, and values
    // stays untouched.
    const auto found = image.slot_values.find(slot);
    if (found == image.slot_values.end() || found->second == nullptr) {
        return false;
    }
    bool non_zero = false;
    // The caller's vector sets the width, so the slot's array must hold at least that many
    // counters. Values are added to what is already there, which lets one vector collect several
    // slots.
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] += found->second[i];
        non_zero = non_zero || found->second[i].value != 0;
    }
    return non_zero;
}

// The models of every source file of the image, keeping only the
// instructions that have values.
analysis::images::source_line_insn_models_t
get_source_line_insn_model(const analysis::images::function_record_map_t& record_map, const slot_values_t& image)
{
    // Nobody else can reach this local flag, so the build is never cancelled from here.
    const cancellation_predicate_t never_cancelled;
    quiet_progress_monitor_factory_t quiet;
    std::optional<analysis::images::source_line_insn_models_t> models;
    analysis::images::build_source_line_insn_models(
        record_map, models, never_cancelled, quiet,
        [&image](analysis::images::instruction_slot_index_t slot) { return image.slot_values.contains(slot); });
    // If the builder leaves the optional empty, the result is an empty map, and the caller then
    // reports the source file as unknown.
    return models ? std::move(*models) : analysis::images::source_line_insn_models_t{};
}

} // namespace

source_line_sample_table_t::source_line_sample_table_t(const samples_handle_t& handle) : samples(handle)
{
    const std::size_t count = handle.group->get_num_columns();
    for (std::size_t index = 0; index < count; ++index) {
        if (index >= handle.group->get_num_columns()) {
            break;
        }
        const analysis::report::column_info_t& column = handle.group->get_column_info(index);
        if (usable_in_code_views(column)) {
            // The two vectors run in parallel, and the index stays that of the full list because
            // get_cell_value expects it. If column 1 of three is a histogram, the indexes are 0
            // and 2, so the second cell comes from column 2.
            column_indexes.push_back(index);
            columns.push_back(column);
        }
    }
}

std::vector<zq_column_descriptor_t> describe_columns(const source_line_sample_table_t& table)
{
    std::vector<zq_column_descriptor_t> descriptors(table.columns.size(), zq_column_descriptor_t{});
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const analysis::report::column_info_t& column = table.columns[i];
        zq_column_descriptor_t& descriptor = descriptors[i];
        descriptor.title = column.name.c_str();
        descriptor.description = column.description.c_str();
        descriptor.annotation = column.extra_text.c_str();
        descriptor.group_name = column.category.c_str();
        const auto type = static_cast<std::uint32_t>(column.type);
        // Types 1 to 6 pass through unchanged and any other becomes 0. The cast to unsigned turns
        // a negative type into a large number, which also ends up as 0.
        descriptor.kind = type >= 1 && type <= 6 ? static_cast<std::int32_t>(type) : 0;
        descriptor.default_visible = column.default_visible ? 1 : 0;
        // parent_index is 0 both without a parent and for a parent at position 0; this flag tells
        // the two apart.
        descriptor.has_parent = column.parent_column_index ? 1 : 0;
        descriptor.parent_index = column.parent_column_index.value_or(0);
    }
    return descriptors;
}

source_line_rows_t compute_source_line_rows(const source_line_sample_table_t& table, std::uint64_t image_uid,
                                            std::uint64_t source_file_uid)
{
    const auto uid = static_cast<analysis::images::image_instance_uid_t>(image_uid);
    const analysis::report::annotated_function_data_accumulator_t& annotations = table.samples.data.annotations;
    // An image can be known to the report and still have no samples; it is then rejected here,
    // before any model is built.
    const auto image = annotations.images.find(uid);
    if (image == annotations.images.end()) {
        throw unknown_image_uid_exception_t();
    }
    // Lookups fill the image map's caches; one thread uses a report at a time.
    auto& image_map = const_cast<analysis::images::image_map_t&>(*table.samples.image_map);
    const analysis::images::function_record_map_t* record_map = image_map.find_function_record_map(uid);
    if (record_map == nullptr) {
        throw unknown_image_uid_exception_t();
    }
    const analysis::images::source_line_insn_models_t models = get_source_line_insn_model(*record_map, image->second);
    const auto model = models.find(static_cast<analysis::images::source_file_uid_t>(source_file_uid));
    if (model == models.end()) {
        throw unknown_source_file_uid_exception_t();
    }

    return rows_of_model(model->second, image->second, annotations.num_columns);
}

// Walks the lines in model order, summing each line's own slots and, for sampled lines, the slots
// of all functions that own its instructions. With a line's slots at 2 and 3 in a function whose
// slots add up to 20, the row holds 5 as line value and 20 as total.
source_line_rows_t rows_of_model(const analysis::images::source_line_to_insn_model_t& model,
                                 const analysis::report::insn_slot_counter_values_t& image, std::size_t width)
{
    source_line_rows_t rows;
    std::set<source_line_unique_symbol_uid_t> totals_symbols;
    std::vector<counter_value_t> totals;
    for (const analysis::images::line_insns_t& line : model.line_data) {
        std::vector<counter_value_t> values(width);
        std::set<source_line_unique_symbol_uid_t> symbols;
        bool sampled = false;
        for (const analysis::images::line_insn_t& insn : line.insns) {
            symbols.insert(insn.owner);
            // The call must stand left of the || so that it runs for each instruction; the other
            // way round, the first non-zero slot would stop later ones from being added.
            sampled = add_slot_values(image, insn.insn_slot, values) || sampled;
        }
        if (!sampled) {
            continue;
        }
        // Consecutive lines of one function share its totals.
        if (totals.empty() || symbols != totals_symbols) {
            // Totals restart from zero for a new set of owners. If sampled lines belong to A, A,
            // B, A in turn, they are computed three times, since just the latest set is
            // remembered.
            totals.assign(width, counter_value_t{});
            bool function_total_has_values = false;
            for (const source_line_unique_symbol_uid_t symbol : symbols) {
                for (const auto slot : model.lookup_global_symbol(symbol).insn_slots) {
                    function_total_has_values = add_slot_values(image, slot, totals) || function_total_has_values;
                }
            }
            // A sampled line has a non-zero slot whose owner is in symbols, so the owners' slots
            // are expected to yield a non-zero value too.
            VANTOR_ASSERT_MSG(function_total_has_values, "function_total_has_values");
            totals_symbols = std::move(symbols);
        }
        // The first entry of a line number wins.
        rows.try_emplace(line.line_no, source_line_row_t{std::move(values), totals});
    }
    return rows;
}

// Stepping off the last row still returns true, so callers must test at_end before reading. The
// iterator starts on the first row, not before it.
bool source_line_sample_table_iterator_t::next() noexcept
{
    if (at_end()) {
        return false;
    }
    ++current_;
    return true;
}

const zq_src_line_sample_t* source_line_sample_table_iterator_t::get_item()
{
    if (at_end()) {
        return nullptr;
    }
    const auto& [line, row] = *current_;
    // The cell buffer and the record are reused, so a record from an earlier call does not survive
    // this one.
    cells_.clear();
    for (const std::uint64_t column : table_.column_indexes) {
        cells_.push_back(table_.samples.group->get_cell_value(column, row.function_totals, row.line_values));
    }
    item_ = zq_src_line_sample_t{};
    item_.line = line;
    item_.cells = reinterpret_cast<const zq_cell_values_t*>(&cells_);
    return &item_;
}

} // namespace vantor::capi::impl
