#pragma once

#include <cstdint>

#include "capi/capi-core/vantor_capi.h"

namespace vantor::capi {

// zq_open with the process set-up passed in, so that a failing set-up can be
// tried; zq_open passes the real one.
zq_status_t open_library(zq_open_settings_t settings, zq_library_t** library, std::int32_t api_version,
                         void (*initialise_process)());

} // namespace vantor::capi
