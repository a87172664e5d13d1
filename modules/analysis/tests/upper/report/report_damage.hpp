#pragma once

// Damage done to a report left complete on disk (samples, SPE and CAM
// reports alike), and the check that the next open, without any
// regeneration option, generates the report anew with its warnings instead
// of serving what is left; and, when the report generated anew fails its
// load as well, that this failure leaves the open.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/report/generator_helpers.hpp"
#include "core/binary_file_sink.hpp"
#include "core/codec_error.hpp"
#include "core/warning.hpp"
#include "temporary_directory.hpp"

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

// A damage that the report generated anew carries as well: the damaged bytes
// of one file, made from the good file, and the failure of the load.
struct regenerated_damage_t {
    const char* name;
    const char* file;
    std::string (*damage)(const std::string& good);
    const char* failure;
};

inline const std::vector<regenerated_damage_t>& regenerated_report_damages()
{
    static const std::vector<regenerated_damage_t> damages = {
        {"index.db cut inside its first entry", "index.db",
         [](const std::string& good) { return good.substr(0, index_header_size + 2); },
         "failed to unpack value; chunk too short"},
        {"data.db cut to 1 byte", "data.db", [](const std::string& good) { return good.substr(0, 1); },
         "(offset + length) <= file_mapping.size()"},
        // Every block in place, every packed integer malformed: the open
        // passes and the load itself fails. Twice the good file's size: the
        // report generated anew need not lay its blocks out in as few bytes
        // as the one the damage is made from, and a block beyond the damaged
        // file would fail the open instead.
        {"data.db overwritten with 0xff bytes", "data.db",
         [](const std::string& good) { return std::string(2 * good.size(), '\xff'); },
         "failed to unpack value; invalid encoding"},
        // The reuse test would take this header for a report to generate
        // anew; right after generation it is the parse's failure, not a
        // report without data.
        {"index.db header magic damaged", "index.db",
         [](const std::string& good) {
             std::string damaged = good;
             damaged[0] = static_cast<char>(~damaged[0]);
             return damaged;
         },
         "codec error 9: Invalid db metadata file"},
    };
    return damages;
}

// Opens the report of the kind under test through the given file
// operations: whether a report came back.
using open_report_with_t = std::function<bool(const report_file_operations_t&)>;

// The failure's text; a codec error's carries its code, which callers
// match on as well.
inline std::string failure_text_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const codec_exception_t& failure) {
        return "codec error " + std::to_string(failure.code().value()) + ": " + failure.what();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

// The report in directory is opened once; then, for each damage, damaged on
// disk and opened again through file operations that give the report
// generated anew the same damage: as soon as the writer holds the file open,
// the damaged bytes are renamed over it, so the writer fills a file the path
// no longer names and the load after the generation reads the damage. That
// open fails with the damage's failure after one generation (two sinks: a
// third attempt would open two more) and gives no report; the open after it
// generates the report again.
inline void expect_second_failure_returned(const std::filesystem::path& directory, const open_report_with_t& open)
{
    ASSERT_TRUE(open({}));
    for (const auto& damage : regenerated_report_damages()) {
        SCOPED_TRACE(damage.name);
        const std::string damaged = damage.damage(::vantor::testing::read_text_file(directory / damage.file));
        ::vantor::testing::write_text_file(directory / damage.file, damaged);

        int sinks_opened = 0;
        report_file_operations_t damaging;
        damaging.open_sink = [&](const std::filesystem::path& path) {
            ++sinks_opened;
            auto sink = std::make_unique<binary_file_sink_t>(path);
            if (path.filename() == damage.file) {
                const auto replacement = path.parent_path() / "replacement";
                ::vantor::testing::write_text_file(replacement, damaged);
                std::filesystem::rename(replacement, path);
            }
            return sink;
        };
        bool served = false;
        EXPECT_EQ(failure_text_of([&] { served = open(damaging); }), damage.failure);
        EXPECT_FALSE(served) << "no report is served";
        EXPECT_EQ(sinks_opened, 2) << "one generation, no third attempt";

        EXPECT_TRUE(open({})) << "the next open generates the report again";
    }
}

// Why the open under test generates its report again, if it does: the
// caller asked (ZQ_OPTION_REGENERATE_REPORTS), or the report no longer
// matches the capture (its database was generated in this open, or an
// image's metadata changed).
enum class regeneration_t { none, asked, stale };

// Opens the report of the kind under test, regenerating it as asked,
// through the given file operations, with the cancellation flag set
// before the open or not: whether a report came back.
using open_report_as_t =
    std::function<bool(regeneration_t regeneration, const report_file_operations_t&, bool cancelled)>;

// What lies in report-new beside the report's directory.
inline std::set<std::string> beside_the_report(const std::filesystem::path& directory)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory.parent_path())) {
        if (entry.path().filename() != directory.filename()) {
            names.insert(entry.path().filename().string());
        }
    }
    return names;
}

// A regeneration that the caller asked for and that is cancelled, or fails
// as a full disk fails it, leaves the report an earlier open made in place,
// untouched, and nothing beside it; the next open without regeneration
// reuses it, and a regeneration that completes replaces it. A report that no
// longer matches the capture is gone once its regeneration failed, for the
// next open to generate it again.
inline void expect_failed_regeneration_keeps_the_report(const std::filesystem::path& directory,
                                                        const open_report_as_t& open)
{
    ASSERT_TRUE(open(regeneration_t::none, {}, false));
    const auto contents = [&] {
        std::vector<std::string> files;
        for (const char* name : report_file_names) {
            files.push_back(::vantor::testing::read_text_file(directory / name));
        }
        return files;
    };
    const auto before = contents();
    age_report_files(directory);
    const auto kept = [&] {
        EXPECT_EQ(contents(), before);
        EXPECT_TRUE(report_files_untouched(directory));
        EXPECT_EQ(beside_the_report(directory), std::set<std::string>{}) << "the staged report is gone";
    };

    report_file_operations_t full_disk;
    full_disk.open_sink = [](const std::filesystem::path& path) {
        return std::make_unique<binary_file_sink_t>(path.filename() == "data.db" ? "/dev/full" : path);
    };
    {
        SCOPED_TRACE("cancelled");
        EXPECT_FALSE(open(regeneration_t::asked, {}, true));
        kept();
    }
    {
        SCOPED_TRACE("on a full disk");
        EXPECT_THROW(open(regeneration_t::asked, full_disk, false), std::ios_base::failure);
        kept();
    }
    {
        SCOPED_TRACE("reused after both");
        EXPECT_TRUE(open(regeneration_t::none, {}, false));
        kept();
    }
    {
        SCOPED_TRACE("replaced by a regeneration that completes");
        EXPECT_TRUE(open(regeneration_t::asked, {}, false));
        for (const char* name : report_file_names) {
            EXPECT_NE(std::filesystem::last_write_time(directory / name), report_files_long_ago) << name;
        }
        EXPECT_EQ(beside_the_report(directory), std::set<std::string>{});
        // Made as report-new was, so that whoever may read the capture may
        // read its reports.
        EXPECT_EQ(std::filesystem::status(directory).permissions(),
                  std::filesystem::status(directory.parent_path()).permissions());
    }
    {
        SCOPED_TRACE("stale, on a full disk");
        EXPECT_THROW(open(regeneration_t::stale, full_disk, false), std::ios_base::failure);
        EXPECT_FALSE(std::filesystem::exists(directory / "warnings.xml"));
        EXPECT_EQ(beside_the_report(directory), std::set<std::string>{});
        EXPECT_TRUE(open(regeneration_t::none, {}, false));
        EXPECT_TRUE(std::filesystem::exists(directory / "warnings.xml")) << "generated again";
    }
}

} // namespace vantor::analysis::report::testing
