/*
 * Creates and destroys the two helpers a C caller passes to long calls: a progress monitor factory
 * and a cancellation predicate. The callback, quiet and logging factories share one C++ type and
 * one storing helper, so a single destroy function serves them all. The caller owns what a create
 * call stores, and the matching destroy frees it and sets the caller's pointer to null.
 */
#include <memory>

#include "capi-core/export_guard.hpp"
#include "capi-core/handles.hpp"
#include "capi-impl/capi_progress_monitor_factory.hpp"
#include "core/executors/cancellation_predicate.hpp"

namespace {

using vantor::capi::run_export;
using vantor::capi::impl::capi_progress_monitor_factory_t;

// Takes over the factory and passes its ownership to the C caller. to_handle first converts the
// pointer to the base percent_progress_monitor_factory_t, the type from_handle casts back to;
// casting the derived pointer directly could yield a wrong address.
zq_status_t store_factory(std::unique_ptr<capi_progress_monitor_factory_t> factory,
                          zq_progress_monitor_factory_t** handle)
{
    *handle = vantor::capi::to_handle(factory.release());
    return ZQ_STATUS_OK;
}

} // namespace

extern "C" {

// The factory keeps the callback and factory_user_data and uses them for each monitor it makes, so
// both must stay valid as long as the factory does. The user data may be null.
ZQ_API zq_status_t zq_progress_monitor_factory_create(zq_progress_monitor_create_callback_t create,
                                                      void* factory_user_data, zq_progress_monitor_factory_t** factory)
{
    if (create == nullptr || factory == nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export([&] {
        return store_factory(std::make_unique<capi_progress_monitor_factory_t>(create, factory_user_data), factory);
    });
}

ZQ_API zq_status_t zq_progress_monitor_factory_create_quiet(zq_progress_monitor_factory_t** factory)
{
    if (factory == nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export(
        [&] { return store_factory(vantor::capi::impl::make_quiet_progress_monitor_factory(), factory); });
}

ZQ_API zq_status_t zq_progress_monitor_factory_create_log(std::int32_t log_level,
                                                          zq_progress_monitor_factory_t** factory)
{
    if (factory == nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export(
        [&] { return store_factory(vantor::capi::impl::make_logging_progress_monitor_factory(log_level), factory); });
}

ZQ_API void zq_progress_monitor_factory_destroy(zq_progress_monitor_factory_t** factory)
{
    if (factory == nullptr) {
        return;
    }
    // Deleting null does nothing, so a handle that was already destroyed is accepted.
    delete vantor::capi::from_handle(*factory);
    *factory = nullptr;
}

ZQ_API zq_status_t zq_cancellation_predicate_create(zq_cancellation_predicate_t** predicate)
{
    if (predicate == nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export([&] {
        *predicate = vantor::capi::to_handle(new vantor::cancellation_predicate_t());
        return ZQ_STATUS_OK;
    });
}

// The caller keeps the predicate: it is only set here, and must still be destroyed afterwards.
ZQ_API zq_status_t zq_cancellation_predicate_cancel(zq_cancellation_predicate_t* predicate)
{
    if (predicate == nullptr) {
        return ZQ_STATUS_INVALID_ARGUMENT;
    }
    return run_export([&] {
        vantor::capi::from_handle(predicate)->cancel();
        return ZQ_STATUS_OK;
    });
}

// Calls such as zq_report_open work on the predicate by reference, so it must not be destroyed
// until they have returned.
ZQ_API void zq_cancellation_predicate_destroy(zq_cancellation_predicate_t** predicate)
{
    if (predicate == nullptr) {
        return;
    }
    delete vantor::capi::from_handle(*predicate);
    *predicate = nullptr;
}

} // extern "C"
