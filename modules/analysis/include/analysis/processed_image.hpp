#pragma once

// What image processing reports for each image whose metadata is current
// after a run. Declared here, below the image reader that fills it, so that
// the database-generation result can hold it.

#include <filesystem>
#include <string>

namespace vantor::elfdwarf {

struct processed_image_t {
    // The listed name: the file name in the images directory (an archive's
    // file name for a member).
    std::string name;
    // The member's path inside the archive; empty for a plain image.
    std::string entry;
    // The image file, or the archive of a member.
    std::filesystem::path path;
    // The debug file used; empty when there was none.
    std::filesystem::path debug_path;
    // The metadata was written in this run (false: the existing entry was
    // current and reused).
    bool regenerated = false;

    friend bool operator==(const processed_image_t&, const processed_image_t&) = default;
};

} // namespace vantor::elfdwarf
