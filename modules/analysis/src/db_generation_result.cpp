/*
 * Gathers the capture directory, database state, capture metadata, processed images and jitdump
 * paths into one heap-allocated result, moving the bulky parts in, and derives jitdump metadata
 * paths from that result.
 */
#include "analysis/db_generation_result.hpp"

namespace vantor::analysis {

// In the initializer list the plain names mean the parameters, so db_directory() is asked of the
// argument and does not depend on the order of the members. A named rvalue reference is an lvalue,
// hence the std::move on each.
db_generation_result_t::db_generation_result_t(const capture_directory_t& capture_directory,
                                               db::state_metadata_t&& state, capture_metadata_t&& capture_metadata,
                                               std::vector<elfdwarf::processed_image_t>&& processed_images,
                                               std::set<std::filesystem::path>&& jitdump_files,
                                               const bool& regenerate_reports)
    : capture_directory(capture_directory), db_metadata_model(capture_directory.db_directory(), std::move(state)),
      capture_metadata(std::move(capture_metadata)), processed_images(std::move(processed_images)),
      jitdump_files(std::move(jitdump_files)), regenerate_reports(regenerate_reports)
{}

std::unique_ptr<db_generation_result_t>
make_db_generation_result(const capture_directory_t& capture_directory, db::state_metadata_t&& state,
                          capture_metadata_t&& capture_metadata,
                          std::vector<elfdwarf::processed_image_t>&& processed_images,
                          std::set<std::filesystem::path>&& jitdump_files, const bool& regenerate_reports)
{
    return std::make_unique<db_generation_result_t>(capture_directory, std::move(state), std::move(capture_metadata),
                                                    std::move(processed_images), std::move(jitdump_files),
                                                    regenerate_reports);
}

} // namespace vantor::analysis

namespace vantor {

std::filesystem::path get_jitdump_metadata_path(const analysis::db_generation_result_t& result, report_sub_item_t item)
{
    // Resolves to the overload that takes a root path, so both forms give the same path for one
    // capture.
    return get_jitdump_metadata_path(result.capture_directory.root, item);
}

} // namespace vantor
