/*
 * Checks how analysis results print and what state the analysis options start in. The first test
 * compares the text of values 0 to 7 with a table and then sends -1 through the stream operator.
 * The second reads a default-constructed options object as raw bytes.
 */
#include "analysis/analysis_options.hpp"
#include "analysis/analysis_result.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vantor::analysis {
namespace {

TEST(analysis_result, prints_its_names_and_other_values_by_number)
{
    const std::vector<std::string> expected{
        "success",
        "cancelled",
        "invalid_capture_path",
        "unsupported_protocol_type",
        "unsupported_protocol_version",
        "failed_to_create_db_directory",
        "time_stamps_missing_for_multi_core_files",
        "analysis_result_t(7)",
    };
    // The index serves as the enumerator's number, so the order of the table pins the numbering.
    for (std::size_t value = 0; value < expected.size(); ++value) {
        std::ostringstream out;
        print_analysis_result(out, static_cast<analysis_result_t>(value));
        EXPECT_EQ(out.str(), expected[value]);
    }
    std::ostringstream out;
    out << static_cast<analysis_result_t>(-1);
    EXPECT_EQ(out.str(), "analysis_result_t(-1)");
}

TEST(analysis_options, default_to_all_off)
{
    const analysis_options_t options;
    // Reading bytes covers the options without naming them, so a new one that starts nonzero fails
    // here too.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&options);
    for (std::size_t i = 0; i < sizeof(options); ++i) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
}

} // namespace
} // namespace vantor::analysis
