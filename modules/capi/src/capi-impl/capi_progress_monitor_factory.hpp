#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "capi/capi-core/vantor_capi.h"
#include "core/executors/percent_progress_monitor.hpp"

namespace vantor::capi::impl {

// A monitor made by the caller's create callback: each operation goes to the
// callback of the same name, and destruction to `destroy`; NULL callbacks
// are skipped.
class capi_progress_monitor_t final : public percent_progress_monitor_t {
public:
    capi_progress_monitor_t() noexcept = default;
    capi_progress_monitor_t(const capi_progress_monitor_t&) = delete;
    capi_progress_monitor_t& operator=(const capi_progress_monitor_t&) = delete;
    ~capi_progress_monitor_t() override;

    void set_label(std::string_view label) override;
    void set_percent(std::uint8_t percent) override;
    void complete() override;
    void warning(std::string_view text) override;

    // Filled in place by the create callback, so that nothing needs to be
    // allocated once the caller's monitor exists.
    zq_progress_callbacks_t callbacks{};
    void* user_data = nullptr;
};

// The factory behind every zq_progress_monitor_factory_t handle: asks the
// create callback for each monitor. The quiet and the log kinds are this
// class with a create callback of the library's own.
class capi_progress_monitor_factory_t final : public percent_progress_monitor_factory_t {
public:
    capi_progress_monitor_factory_t(zq_progress_monitor_create_callback_t create_callback, void* user_data,
                                    std::unique_ptr<std::int32_t> owned_level = nullptr) noexcept
        : create_callback_(create_callback), user_data_(user_data), owned_level_(std::move(owned_level))
    {}

    // A wrapper around the caller's monitor, or around none when the create
    // callback declined.
    percent_progress_monitor_wrapper_t create(std::string_view label) override;

private:
    zq_progress_monitor_create_callback_t create_callback_;
    void* user_data_;
    // The log kind's level, which its create callback reads as user data.
    std::unique_ptr<std::int32_t> owned_level_;
};

std::unique_ptr<capi_progress_monitor_factory_t> make_quiet_progress_monitor_factory();

// Monitors that write progress lines into the library's log at `level`.
std::unique_ptr<capi_progress_monitor_factory_t> make_logging_progress_monitor_factory(std::int32_t level);

} // namespace vantor::capi::impl
