#pragma once

#include <chrono>
#include <functional>

#include <boost/filesystem/path.hpp>

#include "core/mapped_file.hpp"

namespace vantor::filesystem {

enum class removal_attempt_t { removed, sharing_violation, failed };

inline constexpr int removal_attempts = 10;
inline constexpr std::chrono::milliseconds removal_retry_pause{100};

// One attempt to remove a tree and everything below it; a tree that is not
// there counts as removed.
removal_attempt_t remove_tree_once(const boost::filesystem::path& path);

// Runs `attempt` until it removes or fails for a reason other than a sharing
// violation, at most removal_attempts times, pausing after each violation
// (the last one included). True when the removal succeeded.
bool remove_retrying(const std::function<removal_attempt_t()>& attempt, pause_function_t pause);

} // namespace vantor::filesystem
