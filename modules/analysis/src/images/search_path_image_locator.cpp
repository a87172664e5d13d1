/*
 * Creates the image locator that looks through search paths with the Boost-based file system
 * calls. An empty list gives null, so callers must test the result.
 */
#include "analysis/images/search_path_image_locator.hpp"

namespace vantor::analysis::images {

template class search_path_image_locator_t<filesystem::simple_fs_commands_api_t, image_locator_helper_t>;

std::unique_ptr<image_collector_t> make_search_path_image_locator(std::vector<boost::filesystem::path> search_paths)
{
    if (search_paths.empty()) {
        return nullptr;
    }
    return std::make_unique<search_path_image_locator_t<filesystem::simple_fs_commands_api_t, image_locator_helper_t>>(
        std::move(search_paths));
}

} // namespace vantor::analysis::images
