/*
 * Casts between the core objects and the opaque pointer types that C callers hold. The argument's
 * type picks the overload, so each to_handle has a from_handle that gives back the same pointer,
 * and null stays null. Nothing is checked or counted: ownership does not change, and a handle must
 * go back to exactly the type it was made from.
 */
#pragma once

// The C handles are the library's objects themselves, seen through opaque
// types: converting is a cast, never a lookup.

#include <vector>

#include "analysis/report/cell_value.hpp"
#include "capi/capi-core/vantor_capi.h"
#include "captures/generate_report.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"

namespace vantor::capi {

inline zq_progress_monitor_factory_t* to_handle(percent_progress_monitor_factory_t* factory) noexcept
{
    return reinterpret_cast<zq_progress_monitor_factory_t*>(factory);
}

inline percent_progress_monitor_factory_t* from_handle(zq_progress_monitor_factory_t* factory) noexcept
{
    return reinterpret_cast<percent_progress_monitor_factory_t*>(factory);
}

inline zq_cancellation_predicate_t* to_handle(cancellation_predicate_t* predicate) noexcept
{
    return reinterpret_cast<zq_cancellation_predicate_t*>(predicate);
}

inline cancellation_predicate_t* from_handle(zq_cancellation_predicate_t* predicate) noexcept
{
    return reinterpret_cast<cancellation_predicate_t*>(predicate);
}

inline zq_report_t* to_handle(captures::report_object_t* report) noexcept
{
    return reinterpret_cast<zq_report_t*>(report);
}

inline captures::report_object_t* from_handle(zq_report_t* report) noexcept
{
    return reinterpret_cast<captures::report_object_t*>(report);
}

// A row's cells, in the order of its table's columns.
using cell_values_t = std::vector<analysis::report::cell_value_t>;

// Const is kept in both directions: a C caller reads a row's cells through this handle but does
// not get a way to change them.
inline const zq_cell_values_t* to_handle(const cell_values_t* cells) noexcept
{
    return reinterpret_cast<const zq_cell_values_t*>(cells);
}

inline const cell_values_t* from_handle(const zq_cell_values_t* cells) noexcept
{
    return reinterpret_cast<const cell_values_t*>(cells);
}

} // namespace vantor::capi
