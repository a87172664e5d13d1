/*
 * Reads single cells of a result for C callers, who get a status back and the data through an
 * output pointer. Each export has find_cell check the pointers and the index; the typed getters go
 * through get_typed, which also compares the cell's type before a lambda copies the payload out.
 * The output is written only when the status is ZQ_STATUS_OK, so after a failure it keeps its old
 * content.
 */
#include "analysis/report/cell_value.hpp"
#include "capi-core/handles.hpp"

namespace {

using cell_type_t = vantor::analysis::report::cell_value_t::type_t;

// The cell at index, or null with the status that says why.
const vantor::analysis::report::cell_value_t* find_cell(const zq_cell_values_t* cells, std::uint64_t index,
                                                        const void* output, zq_status_t& status) noexcept
{
    // Null pointers are reported ahead of a bad index. The output is only tested here, so const
    // void* fits every getter.
    if (cells == nullptr || output == nullptr) {
        status = ZQ_STATUS_INVALID_ARGUMENT;
        return nullptr;
    }
    const vantor::capi::cell_values_t& values = *vantor::capi::from_handle(cells);
    // With three cells, index 2 passes and 3 fails; an empty list rejects even 0.
    if (index >= values.size()) {
        status = ZQ_STATUS_INDEX_OUT_OF_RANGE;
        return nullptr;
    }
    return &values[index];
}

// Hands the cell to `store` when it holds `type`.
template <typename store_t>
zq_status_t get_typed(const zq_cell_values_t* cells, std::uint64_t index, const void* output, cell_type_t type,
                      store_t&& store) noexcept
{
    zq_status_t status = ZQ_STATUS_OK;
    const vantor::analysis::report::cell_value_t* cell = find_cell(cells, index, output, status);
    if (cell == nullptr) {
        return status;
    }
    // The match is exact, with no conversion: reading an integer cell as a double gives
    // ZQ_STATUS_INVALID_CELL_TYPE.
    if (cell->type() != type) {
        return ZQ_STATUS_INVALID_CELL_TYPE;
    }
    store(*cell);
    return ZQ_STATUS_OK;
}

} // namespace

extern "C" {

ZQ_API zq_status_t zq_get_cell_value_type(const zq_cell_values_t* cells, std::uint64_t index, std::int32_t* type)
{
    zq_status_t status = ZQ_STATUS_OK;
    const vantor::analysis::report::cell_value_t* cell = find_cell(cells, index, type, status);
    if (cell == nullptr) {
        return status;
    }
    // The numbers of the internal enum must agree with the ZQ_CELL constants, since the cast
    // passes them straight through. A number outside the range reads as ZQ_CELL_EMPTY, still with
    // an OK status.
    const auto stored = static_cast<std::int32_t>(cell->type());
    *type = stored >= ZQ_CELL_INT && stored <= ZQ_CELL_HISTOGRAM ? stored : ZQ_CELL_EMPTY;
    return ZQ_STATUS_OK;
}

ZQ_API zq_status_t zq_cell_value_get_int(const zq_cell_values_t* cells, std::uint64_t index, std::int64_t* value)
{
    return get_typed(cells, index, value, cell_type_t::integer, [value](const auto& cell) { *value = cell.integer(); });
}

ZQ_API zq_status_t zq_cell_value_get_double(const zq_cell_values_t* cells, std::uint64_t index, double* value)
{
    return get_typed(cells, index, value, cell_type_t::floating,
                     [value](const auto& cell) { *value = cell.floating(); });
}

ZQ_API zq_status_t zq_cell_value_get_percent_and_value(const zq_cell_values_t* cells, std::uint64_t index,
                                                       zq_value_with_total_t* value)
{
    return get_typed(cells, index, value, cell_type_t::value_with_total, [value](const auto& cell) {
        value->value = cell.value_with_total().value;
        value->total = cell.value_with_total().total;
    });
}

ZQ_API zq_status_t zq_cell_value_get_histogram(const zq_cell_values_t* cells, std::uint64_t index,
                                               zq_histogram_t* histogram)
{
    return get_typed(cells, index, histogram, cell_type_t::histogram, [histogram](const auto& cell) {
        const auto& buckets = cell.histogram().buckets;
        histogram->num_buckets = buckets.size();
        histogram->max_value = cell.histogram().max_bucket;
        // The caller gets a pointer to the existing buckets, not a copy, so it must not free them
        // or use them once their storage is gone. No buckets gives null and a count of 0.
        histogram->bucket_values = buckets.empty() ? nullptr : buckets.data();
    });
}

} // extern "C"
