#pragma once

#include <cstdint>

namespace vantor::hoskel::capture {

// Steps of a hoskel capture's conversion: the records are indexed, then
// written; the last step completes.
enum class hoskel_progress_step_t : std::uint8_t {
    not_started = 0,
    indexing = 1,
    database_generation = 2,
    finished = 3,
};

} // namespace vantor::hoskel::capture
