#pragma once

// The outcome of generating (or reusing) a capture's analysis database: the
// database's metadata, its images and its jitdump files. Every generator
// builds it through make_db_generation_result; once handed out it is only
// read, possibly by several report tasks at once.

#include <filesystem>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "analysis/analysis_result.hpp"
#include "analysis/capture_metadata.hpp"
#include "analysis/db/read/db_metadata_model.hpp"
#include "analysis/processed_image.hpp"
#include "core/capture_layout.hpp"

namespace vantor::analysis {

struct db_generation_result_t {
    // Reads the database's metadata documents from the capture's db
    // directory; the moved-from arguments are left empty.
    db_generation_result_t(const capture_directory_t& capture_directory, db::state_metadata_t&& state,
                           capture_metadata_t&& capture_metadata,
                           std::vector<elfdwarf::processed_image_t>&& processed_images,
                           std::set<std::filesystem::path>&& jitdump_files, const bool& regenerate_reports);

    capture_directory_t capture_directory;
    db::read::db_metadata_model_t db_metadata_model;
    capture_metadata_t capture_metadata;
    // The images image processing handled in this run; empty when none or
    // when it stopped early.
    std::vector<elfdwarf::processed_image_t> processed_images;
    std::set<std::filesystem::path> jitdump_files;
    // The report databases must be rebuilt even where valid ones exist.
    bool regenerate_reports = false;
};

// What a generator returns: the result, or null with the reason.
using db_generation_pair_t = std::pair<std::unique_ptr<db_generation_result_t>, analysis_result_t>;

// The state record is the database's, already read and found present. A
// metadata document that cannot be read throws out of here, leaking nothing.
std::unique_ptr<db_generation_result_t>
make_db_generation_result(const capture_directory_t& capture_directory, db::state_metadata_t&& state,
                          capture_metadata_t&& capture_metadata,
                          std::vector<elfdwarf::processed_image_t>&& processed_images,
                          std::set<std::filesystem::path>&& jitdump_files, const bool& regenerate_reports);

} // namespace vantor::analysis

namespace vantor {

// The jitted code metadata directory of one report kind of the result.
std::filesystem::path get_jitdump_metadata_path(const analysis::db_generation_result_t& result, report_sub_item_t item);

} // namespace vantor
