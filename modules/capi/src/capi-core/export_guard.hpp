#pragma once

#include <utility>

#include "capi/capi-core/vantor_capi.h"

namespace vantor::capi {

// The status an escaping exception becomes, after logging it at error level
// where its kind has a text. Call it only while an exception is being
// handled. It cannot fail: an exception raised while logging gives 1 too.
zq_status_t status_of_current_exception() noexcept;

// The body of every status-returning export: the body's status, or the
// status of the exception that escapes it.
template <typename body_t>
zq_status_t run_export(body_t&& body) noexcept
{
    try {
        return std::forward<body_t>(body)();
    } catch (...) {
        return status_of_current_exception();
    }
}

} // namespace vantor::capi
