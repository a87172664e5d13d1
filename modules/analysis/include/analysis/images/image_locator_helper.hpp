#pragma once

// What the image locator asks of a candidate file, and the warning the image
// maps raise when an image's build id is not the one the target reported.

#include <optional>

#include <boost/filesystem/path.hpp>

#include "analysis/images/image_metadata.hpp"
#include "core/types/build_id.hpp"
#include "elfdwarf/file.hpp"

namespace vantor {
class warning_tracker_t;
}

namespace vantor::analysis::images {

class image_locator_helper_t {
public:
    // The candidate's debug link and build id; none (with a warning record)
    // when it is not an ELF image the reader accepts. Other errors pass.
    std::optional<elfdwarf::image_identity_t> read_identity(const boost::filesystem::path& path) const;
};

// Records the "Brennock Profiler" warning for an image whose build id differs
// from the target's. Leaving the image out is the caller's decision.
void warn_build_id_mismatch(warning_tracker_t& warnings, const image_metadata_location_t& image,
                            const build_id_t& target_build_id, const build_id_t& image_build_id);

} // namespace vantor::analysis::images
