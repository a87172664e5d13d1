#pragma once

// The image run's last check in the targets that run it: every
// image-metadata entry the run has just written must load, as reports load
// it. A load that throws is a finding.

#include <vector>

#include "analysis/images/function_record_map.hpp"
#include "analysis/images/image_metadata_directory.hpp"
#include "analysis/processed_image.hpp"
#include "core/capture_layout.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/warning_tracker.hpp"

namespace vantor::fuzz {

inline void load_written_entries(const analysis::capture_directory_t& capture,
                                 const std::vector<elfdwarf::processed_image_t>& processed)
{
    for (const elfdwarf::processed_image_t& image : processed) {
        const cancellation_predicate_t cancellation;
        warning_tracker_t warnings;
        const analysis::images::image_metadata_location_t location{
            analysis::images::image_metadata_dir(capture, image.path, image.entry), image.name, image.entry};
        (void)analysis::images::function_record_map_t::load(analysis::images::image_instance_uid_t{1}, location,
                                                            cancellation, warnings);
    }
}

} // namespace vantor::fuzz
