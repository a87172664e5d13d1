#pragma once

// What a load of samples collects besides its call paths: one row of raw
// column values per leaf symbol with the column totals, and per image the
// values charged to each instruction slot and to each image symbol. Each
// loading task fills accumulators of its own and appends them into the
// load's shared ones once, at its end. Nothing here is synchronised.

#include <cstddef>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "analysis/images/image_instance_uid.hpp"
#include "analysis/profile/profile_ids.hpp"
#include "core/types/ids.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::analysis::images {
enum class symbol_uid_t : std::uint64_t;
} // namespace vantor::analysis::images

namespace vantor::analysis::report {

struct symbol_definition_t;

class column_data_accumulator_t {
public:
    using rows_t = input_map_t<profile::global_symbol_uid_t, std::vector<counter_value_t>>;

    // n raw columns: totals of n zeros; rows hold at least one value.
    explicit column_data_accumulator_t(std::size_t n);
    column_data_accumulator_t(rows_t rows, std::vector<counter_value_t> totals, std::size_t n_columns)
        : rows(std::move(rows)), totals(std::move(totals)), n_columns(n_columns)
    {}

    // The row of a leaf symbol, made of n_columns zeros when new or empty.
    std::vector<counter_value_t>& row(profile::global_symbol_uid_t leaf);

    // Adds other's rows and totals ("n_columns == to_append.n_columns").
    void append(column_data_accumulator_t&& other);

    rows_t rows;
    std::vector<counter_value_t> totals;
    std::size_t n_columns;
};

// Values of one image: per instruction slot and per image symbol, each an
// array of the accumulator's column count, allocated on first use.
struct insn_slot_counter_values_t {
    using values_t = std::unique_ptr<counter_value_t[]>;

    input_map_t<std::uint64_t, values_t> slot_values;
    input_map_t<images::symbol_uid_t, values_t> symbol_values;
};

class annotated_function_data_accumulator_t;

// Where one sample's values land in the annotations: found once per sample,
// then fed one column value at a time. An all-zero cursor ignores everything.
struct annotation_cursor_t {
    std::span<counter_value_t> data_span;
    std::span<counter_value_t> total_span;
    annotated_function_data_accumulator_t* parent = nullptr;
    images::image_instance_uid_t image_uid{};
    images::symbol_uid_t symbol_uid{};
    std::uint64_t slot_index = 0;

    // Adds value at index into the slot's and the symbol's arrays; a zero
    // value creates nothing.
    void accumulate(std::size_t index, counter_value_t value);
};

class annotated_function_data_accumulator_t {
public:
    using images_t = input_map_t<images::image_instance_uid_t, insn_slot_counter_values_t>;

    explicit annotated_function_data_accumulator_t(std::size_t n);
    annotated_function_data_accumulator_t(images_t images, std::size_t num_columns)
        : images(std::move(images)), num_columns(num_columns)
    {}

    // The cursor of a position in a function: inert when the definition has
    // no image symbol or the position lies outside it.
    annotation_cursor_t find_region(const symbol_definition_t& definition, std::uint64_t pos);

    // Adds other's values ("num_columns == to_append.num_columns").
    void append(annotated_function_data_accumulator_t&& other);

    images_t images;
    std::size_t num_columns;
};

} // namespace vantor::analysis::report
