/*
 * Builds the paths of a capture's report data without touching the disk. Each function extends the
 * result of another, so the samples index of /c is /c/report-new/samples/index.db, and changing
 * one segment moves everything below it.
 */
#include "core/capture_layout.hpp"

#include "core/assertion_failure.hpp"

namespace vantor {

namespace {

const char* sub_item_name(report_sub_item_t item)
{
    switch (item) {
    case report_sub_item_t::samples:
        return "samples";
    case report_sub_item_t::spe:
        return "spe";
    case report_sub_item_t::cam:
        return "cam";
    }
    // Reached only by a value outside the cases above. Without a default case, compilers can warn
    // when a new enumerator has no name here.
    VANTOR_FAIL("Unexpected report_sub_item_t");
}

} // namespace

std::filesystem::path report_new_directory(const std::filesystem::path& capture_directory)
{
    return capture_directory / "report-new";
}

std::filesystem::path report_sub_item_directory(const std::filesystem::path& capture_directory, report_sub_item_t item)
{
    return report_new_directory(capture_directory) / sub_item_name(item);
}

std::filesystem::path get_report_index_db_path(const std::filesystem::path& capture_directory, report_sub_item_t item)
{
    return report_sub_item_directory(capture_directory, item) / "index.db";
}

std::filesystem::path get_report_data_db_path(const std::filesystem::path& capture_directory, report_sub_item_t item)
{
    return report_sub_item_directory(capture_directory, item) / "data.db";
}

std::filesystem::path get_jitdump_metadata_path(const std::filesystem::path& capture_directory, report_sub_item_t item)
{
    return report_sub_item_directory(capture_directory, item) / "jitdump";
}

} // namespace vantor
