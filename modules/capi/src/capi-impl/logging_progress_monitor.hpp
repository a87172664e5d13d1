#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "capi/capi-core/vantor_capi.h"
#include "core/executors/percent_progress_monitor.hpp"

namespace vantor::capi::impl {

// "Progress: <label>: <percent>% (<seconds>.<tenths>s)", or without the
// label part when the label is empty; times are truncated.
std::string format_progress_line(std::string_view label, std::int32_t percent, std::int64_t elapsed_ns);

// Writes a line into the library's log for each change of label or percent,
// and for each warning, at its level whatever the log's minimum level.
class logging_progress_monitor_t final : public percent_progress_monitor_t {
public:
    explicit logging_progress_monitor_t(std::int32_t level);

    void set_label(std::string_view label) override;
    void set_percent(std::uint8_t percent) override;
    void complete() override;
    void warning(std::string_view text) override;

private:
    void write_progress_line();
    void write(const std::string& line) const;

    std::int32_t level_;
    std::int64_t created_ns_;
    std::string label_;
    std::int32_t percent_ = 0;
};

// The log kind's create callback: factory user data points to the level.
std::int32_t create_logging_progress_monitor(void* factory_user_data, const char* label,
                                             zq_progress_callbacks_t* callbacks, void** monitor_user_data);

} // namespace vantor::capi::impl
