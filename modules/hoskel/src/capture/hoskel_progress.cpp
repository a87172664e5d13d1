/*
 * Gives the indexing and database generation steps their display texts; any other step, finished
 * included, gets an empty view.
 */
#include "hoskel/capture/hoskel_progress.hpp"

namespace vantor::hoskel::capture {

std::string_view hoskel_progress_step_label(hoskel_progress_step_t step) noexcept
{
    switch (step) {
    case hoskel_progress_step_t::indexing:
        return "Indexing capture";
    case hoskel_progress_step_t::database_generation:
        return "Database generation";
    default:
        return {};
    }
}

} // namespace vantor::hoskel::capture
