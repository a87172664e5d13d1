#pragma once

// Fetching a capture's images from directories named by the user into the
// report, before image processing. The database generators hold the
// collector through this interface; without search directories there is
// none.

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "analysis/capture_metadata.hpp"
#include "core/capture_layout.hpp"
#include "core/types/input_hash.hpp"

namespace vantor {
class cancellation_predicate_t;
}

namespace vantor::analysis::images {

class image_collector_t {
public:
    virtual ~image_collector_t() = default;

    // Copies every image of `images` (the target's path -> the build id it
    // reported) that the search finds into the report's images directory,
    // with its split debug file into images/debug-files when one is found.
    // Nothing is ever overwritten. The file name of every image copied goes
    // into `collected`; true when anything was copied.
    virtual bool collect_images(const capture_directory_t& layout, const capture_metadata_t& images,
                                const cancellation_predicate_t& cancellation,
                                input_set_t<std::string>& collected) const = 0;
};

// Null for an empty list.
std::unique_ptr<image_collector_t> make_search_path_image_locator(std::vector<boost::filesystem::path> search_paths);

} // namespace vantor::analysis::images
