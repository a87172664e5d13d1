/*
 * Turns an analysis result into text for a stream: a fixed name when its number has one, the
 * number itself otherwise.
 */
#include "analysis/analysis_result.hpp"

#include <array>
#include <ostream>
#include <string_view>

namespace vantor::analysis {

std::ostream& print_analysis_result(std::ostream& out, analysis_result_t result)
{
    // The enumerator's number is the index, so the order here must follow the enum: 2 prints
    // invalid_capture_path.
    static constexpr std::array<std::string_view, 7> names{
        "success",
        "cancelled",
        "invalid_capture_path",
        "unsupported_protocol_type",
        "unsupported_protocol_version",
        "failed_to_create_db_directory",
        "time_stamps_missing_for_multi_core_files",
    };
    const auto value = static_cast<std::int32_t>(result);
    // A number outside 0 to 6 still prints: 7 gives analysis_result_t(7).
    if (value >= 0 && static_cast<std::size_t>(value) < names.size()) {
        return out << names[static_cast<std::size_t>(value)];
    }
    return out << "analysis_result_t(" << value << ')';
}

std::ostream& operator<<(std::ostream& out, analysis_result_t result)
{
    return print_analysis_result(out, result);
}

} // namespace vantor::analysis
