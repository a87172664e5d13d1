#pragma once

#include <cstdint>

#include "capi/capi-core/vantor_capi.h"
#include "core/logging/log_sink.hpp"

namespace vantor::capi::impl {

// Hands every log record of the library to the caller's callback, on the
// thread that logs, without buffering or locking.
class capi_log_sink_t final : public logging::log_sink_t {
public:
    capi_log_sink_t(zq_log_callback_t callback, void* user_data) noexcept : callback_(callback), user_data_(user_data)
    {}

    void flush() override {}
    void write(std::uint64_t thread_id, logging::log_level_t level, const std::int64_t& timestamp_ns,
               const source_location_t& location, const char* text, std::uint64_t length) override;

    // The global sink this one replaced; not owned.
    logging::log_sink_t* previous = nullptr;

private:
    zq_log_callback_t callback_;
    void* user_data_;
};

// Makes a sink for the callback the process's global sink, remembering the
// one it replaces. A sink installed by an earlier call is uninstalled first.
void install_log_sink(zq_log_callback_t callback, void* user_data);

// Restores the global sink that the installed C sink replaced and frees the
// C sink; nothing when none is installed. Never fails. Also runs at process
// exit, for a host that never closed the library.
void uninstall_log_sink() noexcept;

} // namespace vantor::capi::impl
