#pragma once

#include <string_view>

#include "core/logging/log_sink.hpp"

namespace vantor::logging {

// abseil severities 0..3 (info, warning, error, fatal); anything else is info.
constexpr log_level_t level_from_absl_severity(int severity) noexcept
{
    switch (severity) {
    case 1:
        return log_level_t::warning;
    case 2:
        return log_level_t::error;
    case 3:
        return log_level_t::fatal;
    default:
        return log_level_t::info;
    }
}

constexpr std::string_view without_trailing_newline(std::string_view text) noexcept
{
    if (!text.empty() && text.back() == '\n') {
        text.remove_suffix(1);
    }
    return text;
}

// Feeds abseil's log entries into our dispatch; does nothing where abseil has
// no log sink interface. Called once per process.
void register_absl_log_adapter();

} // namespace vantor::logging
