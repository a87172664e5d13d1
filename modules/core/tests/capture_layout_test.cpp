/*
 * Pins the directory and file names of a capture and its reports as complete paths, so a change to
 * one part of the layout shows up here.
 */
#include "core/capture_layout.hpp"

#include "core/assertion_failure.hpp"

#include <gtest/gtest.h>

namespace vantor {
namespace {

namespace fs = std::filesystem;

TEST(capture_layout, capture_directory_paths)
{
    const analysis::capture_directory_t capture{"/cap"};
    EXPECT_EQ(capture.db_directory(), fs::path("/cap") / "db");
    EXPECT_EQ(capture.index_db_path(), fs::path("/cap") / "db" / "index.db");
    EXPECT_EQ(capture.data_db_path(), fs::path("/cap") / "db" / "data.db");
    EXPECT_EQ(capture.images_directory(), fs::path("/cap") / "images");
    EXPECT_EQ(capture.debug_files_directory(), fs::path("/cap") / "images" / "debug-files");
    EXPECT_EQ(capture.jitdumps_directory(), fs::path("/cap") / "jitdumps");
}

TEST(capture_layout, report_paths)
{
    struct case_t {
        report_sub_item_t item;
        const char* name;
    };
    // The same checks run for each kind: the kind picks the directory below report-new, and the
    // file names inside it stay the same.
    for (const auto& c : {case_t{report_sub_item_t::samples, "samples"}, case_t{report_sub_item_t::spe, "spe"},
                          case_t{report_sub_item_t::cam, "cam"}}) {
        const fs::path dir = fs::path("/cap") / "report-new" / c.name;
        EXPECT_EQ(report_sub_item_directory("/cap", c.item), dir);
        EXPECT_EQ(get_report_index_db_path("/cap", c.item), dir / "index.db");
        EXPECT_EQ(get_report_data_db_path("/cap", c.item), dir / "data.db");
        EXPECT_EQ(get_jitdump_metadata_path("/cap", c.item), dir / "jitdump");
    }
    // A trailing separator gets no second one.
    EXPECT_EQ(get_report_data_db_path("/cap/", report_sub_item_t::spe).lexically_normal(),
              fs::path("/cap/report-new/spe/data.db"));
    // Compared as text, since two paths that differ only by a doubled separator are equal when
    // compared as paths.
    EXPECT_EQ(report_new_directory("/cap/").string(), "/cap/report-new");
}

TEST(capture_layout, unknown_report_kind_is_an_assertion)
{
    // 3 lies outside the three kinds used above. It has to raise an assertion rather than yield a
    // path.
    try {
        (void)report_sub_item_directory("/cap", static_cast<report_sub_item_t>(3));
        ADD_FAILURE();
    } catch (const assertion_failure_t& e) {
        EXPECT_STREQ(e.what(), "Unexpected report_sub_item_t");
    }
}

} // namespace
} // namespace vantor
