#pragma once

// The fixed layout of a capture directory, which is also its report
// directory. Nothing here touches the disk: the functions only join names.

#include <cstdint>
#include <filesystem>

namespace vantor::analysis {

struct capture_directory_t {
    std::filesystem::path root;

    [[nodiscard]] std::filesystem::path db_directory() const { return root / "db"; }
    [[nodiscard]] std::filesystem::path index_db_path() const { return db_directory() / "index.db"; }
    [[nodiscard]] std::filesystem::path data_db_path() const { return db_directory() / "data.db"; }
    [[nodiscard]] std::filesystem::path images_directory() const { return root / "images"; }
    [[nodiscard]] std::filesystem::path debug_files_directory() const { return images_directory() / "debug-files"; }
    [[nodiscard]] std::filesystem::path jitdumps_directory() const { return root / "jitdumps"; }
};

} // namespace vantor::analysis

namespace vantor {

// The kind of a report database; the values are also the keys of the report
// directories under a report database's root.
enum class report_sub_item_t : std::uint32_t {
    samples = 0,
    spe = 1,
    cam = 2,
};

std::filesystem::path report_new_directory(const std::filesystem::path& capture_directory);
// Throws assertion_failure_t "Unexpected report_sub_item_t" for other values.
std::filesystem::path report_sub_item_directory(const std::filesystem::path& capture_directory, report_sub_item_t item);
std::filesystem::path get_report_index_db_path(const std::filesystem::path& capture_directory, report_sub_item_t item);
std::filesystem::path get_report_data_db_path(const std::filesystem::path& capture_directory, report_sub_item_t item);
std::filesystem::path get_jitdump_metadata_path(const std::filesystem::path& capture_directory, report_sub_item_t item);

} // namespace vantor
