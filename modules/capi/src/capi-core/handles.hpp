#pragma once

// The C handles are the library's objects themselves, seen through opaque
// types: converting is a cast, never a lookup.

#include "capi/capi-core/vantor_capi.h"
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

} // namespace vantor::capi
