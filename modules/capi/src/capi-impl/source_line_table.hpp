#pragma once

// Source-line sample tables: the columns of a loaded group that make sense
// per source line, and for one image's source file one row per sampled line
// with a cell per such column.

#include <cstdint>
#include <exception>
#include <map>
#include <vector>

#include "analysis/images/source_line_instruction_model.hpp"
#include "analysis/report/cell_value.hpp"
#include "analysis/report/column_data_accumulator.hpp"
#include "analysis/report/column_info.hpp"
#include "capi-impl/samples_handle.hpp"
#include "capi/capi-core/vantor_capi.h"

namespace vantor::capi::impl {

class unknown_image_uid_exception_t final : public std::exception {
public:
    const char* what() const noexcept override { return "The image UID requested was not found"; }
};

class unknown_source_file_uid_exception_t final : public std::exception {
public:
    const char* what() const noexcept override { return "The source UID requested was not found"; }
};

struct source_line_sample_table_t {
    // The columns shown per line: code-view columns other than histograms.
    explicit source_line_sample_table_t(const samples_handle_t& samples);

    const samples_handle_t& samples;
    // Positions in the group's full column list, ascending.
    std::vector<std::uint64_t> column_indexes;
    std::vector<analysis::report::column_info_t> columns;
};

// One descriptor per table column; the texts point into the table.
std::vector<zq_column_descriptor_t> describe_columns(const source_line_sample_table_t& table);

struct source_line_row_t {
    std::vector<counter_value_t> line_values;
    // The values of every instruction of the functions the line belongs to.
    std::vector<counter_value_t> function_totals;
};

using source_line_rows_t = std::map<std::uint32_t, source_line_row_t>;

// The rows of the sampled lines of one source file of one image; throws the
// two exceptions above for an image without samples or record map and for a
// source file the image's models do not know.
source_line_rows_t compute_source_line_rows(const source_line_sample_table_t& table, std::uint64_t image_uid,
                                            std::uint64_t source_file_uid);

// The rows of one source file's model over the slot values of its image,
// width counter slots each: a line with no non-zero value gets no row.
source_line_rows_t rows_of_model(const analysis::images::source_line_to_insn_model_t& model,
                                 const analysis::report::insn_slot_counter_values_t& image, std::size_t width);

class source_line_sample_table_iterator_t {
public:
    source_line_sample_table_iterator_t(const source_line_sample_table_t& table, source_line_rows_t rows)
        : table_(table), rows_(std::move(rows)), current_(rows_.begin())
    {}

    bool at_end() const noexcept { return current_ == rows_.end(); }
    bool next() noexcept;
    // The current row's record and cells, rebuilt; null at the end.
    const zq_src_line_sample_t* get_item();

private:
    const source_line_sample_table_t& table_;
    source_line_rows_t rows_;
    source_line_rows_t::const_iterator current_;
    zq_src_line_sample_t item_{};
    std::vector<analysis::report::cell_value_t> cells_;
};

} // namespace vantor::capi::impl
