/*
 * Lets C callers walk the symbols of a report group. A table is made from the symbol definitions
 * of the report that serves the group, and an iterator made from the table steps through them with
 * the at-end, next and get-item calls. The caller owns both objects and should destroy the
 * iterator before the table. The functions that return a status run under run_export, while the
 * iterator's accessors handle null themselves.
 */
#include <memory>

#include "analysis/report/profile_metadata.hpp"
#include "analysis/report/samples_report_base.hpp"
#include "capi-core/export_guard.hpp"
#include "capi-core/handles.hpp"
#include "capi-core/report_exports.hpp"
#include "capi-impl/symbol_table.hpp"

namespace {

using vantor::capi::run_export;
using vantor::capi::impl::symbol_table_iterator_t;
using vantor::capi::impl::symbol_table_t;

symbol_table_t* from_handle(zq_symbol_table_t* table) noexcept
{
    return reinterpret_cast<symbol_table_t*>(table);
}

symbol_table_iterator_t* from_handle(zq_symbol_table_iterator_t* iterator) noexcept
{
    return reinterpret_cast<symbol_table_iterator_t*>(iterator);
}

} // namespace

extern "C" {

// The group only selects the report, so both SPE groups give the same symbols. *table must be null
// on entry, which keeps an open table from being overwritten; zq_symbol_table_close makes the
// variable usable again.
ZQ_API zq_status_t zq_symbol_table_open_by_report_group(zq_report_t* report, std::uint64_t report_group,
                                                        zq_symbol_table_t** table)
{
    if (report == nullptr || table == nullptr || *table != nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export([&] {
        const vantor::analysis::report::samples_report_base_t* source =
            vantor::capi::report_for_group(*vantor::capi::from_handle(report), report_group);
        // An absent report and one without data look the same to the caller.
        if (source == nullptr || source->has_no_data()) {
            return ZQ_STATUS_NO_DATA;
        }
        auto copy = std::make_unique<symbol_table_t>(source->get_symbol_source().symbol_definitions());
        *table = reinterpret_cast<zq_symbol_table_t*>(copy.release());
        return ZQ_STATUS_OK;
    });
}

ZQ_API void zq_symbol_table_close(zq_symbol_table_t** table)
{
    if (table == nullptr) {
        return;
    }
    delete from_handle(*table);
    *table = nullptr;
}

// As with the table, *iterator must start out null. Several iterators can be made from one table,
// each in its own variable.
ZQ_API zq_status_t zq_symbol_table_iterator_create(zq_symbol_table_t* table, zq_symbol_table_iterator_t** iterator)
{
    if (table == nullptr || iterator == nullptr || *iterator != nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export([&] {
        *iterator = reinterpret_cast<zq_symbol_table_iterator_t*>(new symbol_table_iterator_t(*from_handle(table)));
        return ZQ_STATUS_OK;
    });
}

ZQ_API void zq_symbol_table_iterator_destroy(zq_symbol_table_iterator_t** iterator)
{
    if (iterator == nullptr) {
        return;
    }
    delete from_handle(*iterator);
    *iterator = nullptr;
}

ZQ_API bool zq_symbol_iterator_at_end(zq_symbol_table_iterator_t* iterator)
{
    return iterator == nullptr || from_handle(iterator)->at_end();
}

ZQ_API bool zq_symbol_iterator_next(zq_symbol_table_iterator_t* iterator)
{
    return iterator != nullptr && from_handle(iterator)->next();
}

// NULL can mean a null iterator or a failure, so it is no sign of the end: ask
// zq_symbol_iterator_at_end for that.
ZQ_API const zq_symbol_t* zq_symbol_iterator_get_item(zq_symbol_table_iterator_t* iterator)
{
    if (iterator == nullptr) {
        return nullptr;
    }
    // Copying two names can run out of memory: the C caller gets NULL then.
    try {
        return from_handle(iterator)->get_item();
    } catch (...) {
        return nullptr;
    }
}

} // extern "C"
