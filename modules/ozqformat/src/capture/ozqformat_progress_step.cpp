/*
 * Turns a progress step into its text label by using the step's numeric value as an index into a
 * fixed table, so the order of the labels has to follow the values of the enum.
 */
#include "ozqformat/capture/ozqformat_progress_step.hpp"

#include <array>

#include "core/assertion_failure.hpp"

namespace vantor::ozqformat::capture {

std::string_view ozqformat_progress_step_label(ozqformat_progress_step_t step)
{
    static constexpr std::array<std::string_view, 9> labels{
        "",
        "Frame decoding",
        "Indexing (Other)",
        "Indexing (Frames)",
        "Indexing (SPE)",
        "Indexing (Other)",
        "Database Prep",
        "Database Generation",
        "",
    };
    const auto index = static_cast<std::size_t>(step);
    VANTOR_ASSERT_MSG(index < labels.size(), "Invalid ozqformat_progress_step_t");
    return labels[index];
}

} // namespace vantor::ozqformat::capture
