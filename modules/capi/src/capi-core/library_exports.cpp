/*
 * Opens and closes the library for C callers and turns status codes into text. Opening checks the
 * version, installs the caller's log callback, sets up the process and only then hands out a
 * handle; closing undoes the set-up first and the callback second. Both work on process-wide
 * state, so the handle itself carries nothing.
 */
#include "capi-core/library_exports.hpp"

#include <array>
#include <memory>

#include "capi-core/export_guard.hpp"
#include "capi-impl/capi_log_sink.hpp"
#include "capi-impl/process_setup.hpp"

// The library handle only marks that the library is open: the state it
// stands for is process-wide.
struct zq_library_t {
    std::uint8_t unused = 0;
};

namespace vantor::capi {

namespace {

// Indexed by the status value, so the order must follow the numbers of zq_status_t: index 4 is
// "operation cancelled". A new status needs its text at the same position.
constexpr std::array<const char*, 13> status_texts = {
    "ok",
    "unspecified error",
    "unexpected API version",
    "out of memory",
    "operation cancelled",
    "no data",
    "invalid argument",
    "report directory is not read/writeable",
    "input array too small",
    "input image not recognised",
    "input source file not known",
    "index out of range",
    "invalid cell type for get call",
};

void ignore_log_record(void*, std::int32_t, std::int64_t, const char*, std::uint64_t, const char*, std::uint64_t,
                       std::int32_t)
{}

} // namespace

zq_status_t open_library(zq_open_settings_t settings, zq_library_t** library, std::int32_t api_version,
                         void (*initialise_process)())
{
    if (api_version != ZQ_API_VERSION) {
        return ZQ_STATUS_UNEXPECTED_API_VERSION;
    }
    if (library == nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export([&] {
        // Allocated before the sink is installed, so running out of memory here leaves nothing to
        // undo.
        auto handle = std::make_unique<zq_library_t>();
        impl::install_log_sink(settings.log_callback, settings.user_data);
        try {
            initialise_process();
        } catch (...) {
            // A failed open leaves no callback behind: the caller will not
            // close what it never got.
            impl::uninstall_log_sink();
            throw;
        }
        *library = handle.release();
        return ZQ_STATUS_OK;
    });
}

} // namespace vantor::capi

extern "C" {

ZQ_API const char* zq_get_error_string(zq_status_t status)
{
    // Unsigned, so one comparison covers both ends: -1 becomes 4294967295 and gives "unknown
    // error".
    const auto index = static_cast<std::uint32_t>(status);
    return index < vantor::capi::status_texts.size() ? vantor::capi::status_texts[index] : "unknown error";
}

ZQ_API void zq_open_settings_get_default(zq_open_settings_t* settings)
{
    settings->user_data = nullptr;
    settings->log_callback = vantor::capi::ignore_log_record;
}

ZQ_API zq_status_t zq_open(zq_open_settings_t settings, zq_library_t** library, std::int32_t api_version)
{
    return vantor::capi::open_library(settings, library, api_version, vantor::capi::impl::initialise_process);
}

ZQ_API void zq_close(zq_library_t** library)
{
    // A second close through the same variable stops here, because the first one set it to null.
    if (library == nullptr || *library == nullptr) {
        return;
    }
    // Released while the sink is still installed, so that records logged during the release can
    // reach the callback.
    vantor::capi::impl::release_process();
    vantor::capi::impl::uninstall_log_sink();
    delete *library;
    *library = nullptr;
}

} // extern "C"
