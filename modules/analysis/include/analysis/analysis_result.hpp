#pragma once

#include <cstdint>
#include <iosfwd>

namespace vantor::analysis {

// How analysing a capture ended; the names are those the generators log.
enum class analysis_result_t : std::int32_t {
    success = 0,
    cancelled = 1,
    invalid_capture_path = 2,
    unsupported_protocol_type = 3,
    unsupported_protocol_version = 4,
    failed_to_create_db_directory = 5,
    time_stamps_missing_for_multi_core_files = 6,
};

// The value's name; any other value as "analysis_result_t(<n>)".
std::ostream& print_analysis_result(std::ostream& out, analysis_result_t result);
std::ostream& operator<<(std::ostream& out, analysis_result_t result);

} // namespace vantor::analysis
