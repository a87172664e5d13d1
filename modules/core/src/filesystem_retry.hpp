#pragma once

#include <chrono>
#include <functional>

#include "core/filesystem_utils.hpp"
#include "core/mapped_file.hpp"

namespace vantor::filesystem {

inline constexpr int removal_attempts = 10;
inline constexpr std::chrono::milliseconds removal_retry_pause{100};

// Runs `attempt` until it removes or fails for a reason other than a sharing
// violation, at most removal_attempts times, pausing after each violation
// (the last one included). True when the removal succeeded.
bool remove_retrying(const std::function<removal_attempt_t()>& attempt, pause_function_t pause);

} // namespace vantor::filesystem
