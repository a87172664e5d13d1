#pragma once

// A step progress monitor that takes every call and shows nothing, for runs
// whose progress nobody watches.

#include <cstdint>
#include <string_view>

#include "core/executors/progress_monitor_to_percent_progress.hpp"

namespace vantor::testing {

template <class step_t>
class quiet_step_monitor_t final : public progress_monitor_t<step_t> {
public:
    void set_step(step_t, std::uint64_t, std::uint64_t) override {}
    void set_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void warning(std::string_view) override {}
};

} // namespace vantor::testing
