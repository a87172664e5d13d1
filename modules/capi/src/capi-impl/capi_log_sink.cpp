#include "capi-impl/capi_log_sink.hpp"

#include <cstdlib>

#include "core/logging/logging.hpp"

namespace vantor::capi::impl {

namespace {

constexpr std::int64_t nanoseconds_per_millisecond = 1'000'000;

// The sink installed by zq_open, owned here. A plain pointer, not an owning
// object: a static destructor would run in no fixed order with the exit
// handler below and could free the sink a second time.
capi_log_sink_t* installed_sink = nullptr;

// Registered while the library loads, so a host that never closes the
// library still gets its previous sink back and the C sink freed once.
[[maybe_unused]] const int exit_handler_registration = std::atexit(uninstall_log_sink);

} // namespace

void capi_log_sink_t::write(std::uint64_t, logging::log_level_t level, const std::int64_t& timestamp_ns,
                            const source_location_t& location, const char* text, std::uint64_t length)
{
    if (callback_ == nullptr) {
        return;
    }
    // Levels are compared unsigned, so negative ones are out of range too.
    const auto raw_level = static_cast<std::int32_t>(level);
    const bool known_level =
        static_cast<std::uint32_t>(raw_level) <= static_cast<std::uint32_t>(logging::log_level_t::fatal);
    const std::int32_t delivered_level =
        known_level ? raw_level : static_cast<std::int32_t>(logging::log_level_t::info);
    callback_(user_data_, delivered_level, timestamp_ns / nanoseconds_per_millisecond, text, length, location.file,
              location.file_length, location.line);
}

void install_log_sink(zq_log_callback_t callback, void* user_data)
{
    uninstall_log_sink();
    auto* const sink = new capi_log_sink_t(callback, user_data);
    sink->previous = logging::set_global_sink(sink);
    installed_sink = sink;
}

void uninstall_log_sink() noexcept
{
    capi_log_sink_t* const sink = installed_sink;
    installed_sink = nullptr;
    if (sink == nullptr) {
        return;
    }
    try {
        // Returns only once no thread is still writing to the C sink.
        logging::set_global_sink(sink->previous);
    } catch (...) {
    }
    delete sink;
}

} // namespace vantor::capi::impl
