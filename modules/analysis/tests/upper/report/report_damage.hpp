#pragma once

// Damage done to a report left complete on disk (samples, SPE and CAM
// reports alike), and the check that the next open, without any
// regeneration option, generates the report anew with its warnings instead
// of serving what is left.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/warning.hpp"

namespace vantor::analysis::report::testing {

struct report_damage_t {
    const char* name;
    void (*apply)(const std::filesystem::path& directory);
};

// The index.db header: magic, version and feature word.
inline constexpr std::uintmax_t index_header_size = 24;

inline const std::vector<report_damage_t>& report_damages()
{
    static const std::vector<report_damage_t> damages = {
        {"warnings.xml cut to 0 bytes",
         [](const std::filesystem::path& d) { std::filesystem::resize_file(d / "warnings.xml", 0); }},
        {"warnings.xml cut inside an attribute",
         [](const std::filesystem::path& d) {
             std::ofstream(d / "warnings.xml", std::ios::binary | std::ios::trunc) << "<warnings><warning title=\"x";
         }},
        {"index.db cut just after its header",
         [](const std::filesystem::path& d) { std::filesystem::resize_file(d / "index.db", index_header_size); }},
        {"index.db cut inside its first entry",
         [](const std::filesystem::path& d) { std::filesystem::resize_file(d / "index.db", index_header_size + 2); }},
        {"data.db cut to 1 byte",
         [](const std::filesystem::path& d) { std::filesystem::resize_file(d / "data.db", 1); }},
    };
    return damages;
}

inline const std::filesystem::file_time_type report_files_long_ago =
    std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);

inline constexpr const char* report_file_names[] = {"index.db", "data.db", "warnings.xml"};

inline void age_report_files(const std::filesystem::path& directory)
{
    for (const char* name : report_file_names) {
        std::filesystem::last_write_time(directory / name, report_files_long_ago);
    }
}

inline bool report_files_untouched(const std::filesystem::path& directory)
{
    for (const char* name : report_file_names) {
        if (std::filesystem::last_write_time(directory / name) != report_files_long_ago) {
            return false;
        }
    }
    return true;
}

// Opens the report of the kind under test: its warnings, or nothing when the
// open gave no report.
using open_report_t = std::function<std::optional<std::set<warning_t>>()>;

// The report in directory is opened once; then, for each damage, damaged,
// opened again (generated anew, every file rewritten, the same warnings) and
// opened once more (reused, nothing written).
inline void expect_damaged_reports_regenerated(const std::filesystem::path& directory, const open_report_t& open)
{
    const auto first = open();
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->empty()) << "the report needs warnings to show that they come back";
    age_report_files(directory);
    ASSERT_EQ(open(), first);
    ASSERT_TRUE(report_files_untouched(directory)) << "a complete report is reused";

    for (const auto& damage : report_damages()) {
        SCOPED_TRACE(damage.name);
        age_report_files(directory);
        damage.apply(directory);
        const auto regenerated = open();
        ASSERT_TRUE(regenerated.has_value());
        EXPECT_EQ(*regenerated, *first) << "the report's warnings are back";
        for (const char* name : report_file_names) {
            EXPECT_NE(std::filesystem::last_write_time(directory / name), report_files_long_ago)
                << name << " is written anew";
        }
        EXPECT_FALSE(std::filesystem::exists(directory / "warnings.xml.tmp"));

        age_report_files(directory);
        EXPECT_EQ(open(), first);
        EXPECT_TRUE(report_files_untouched(directory)) << "the regenerated report is reused";
    }
}

} // namespace vantor::analysis::report::testing
