#pragma once

// Image processing as the database generators run it: the capture's listed
// images become image-metadata entries, under one progress monitor.

#include <optional>
#include <vector>

#include "analysis/images/image_metadata_directory.hpp"
#include "analysis/processed_image.hpp"
#include "core/capture_layout.hpp"

namespace vantor {
class cancellation_predicate_t;
class executor_interface_t;
class percent_progress_monitor_factory_t;
} // namespace vantor

namespace vantor::analysis {

// Processes the images named in `image_names` (file names in the capture's
// images directory) under the monitor "Image metadata processing", polling
// both the caller's predicate and the generation's internal stop flag. Empty
// when there is nothing to process (no monitor then) or when it stopped
// early; an early stop sets the internal flag, so that the generation
// beside it stops too, and never the caller's. `bare_metal_capture` selects
// how an image's valid sections are found. The executor is not used.
std::optional<std::vector<elfdwarf::processed_image_t>>
process_images(percent_progress_monitor_factory_t& progress, executor_interface_t& executor,
               const cancellation_predicate_t& cancellation, cancellation_predicate_t& internal_stop,
               const capture_directory_t& capture, const images::image_name_set_t& image_names,
               bool read_debug_information, bool bare_metal_capture);

} // namespace vantor::analysis
