/*
 * Runs the ELF and DWARF processing of a capture's images with progress reports and two ways to
 * stop it. An empty result means that there were no image names or that processing gave none; only
 * the second case cancels internal_stop.
 */
#include "analysis/process_images.hpp"

#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "elfdwarf/elfdwarf.hpp"
#include "elfdwarf/image_progress.hpp"

namespace vantor::analysis {

std::optional<std::vector<elfdwarf::processed_image_t>>
process_images(percent_progress_monitor_factory_t& progress, executor_interface_t&,
               const cancellation_predicate_t& cancellation, cancellation_predicate_t& internal_stop,
               const capture_directory_t& capture, const images::image_name_set_t& image_names,
               bool read_debug_information, bool bare_metal_capture)
{
    if (image_names.empty()) {
        return std::nullopt;
    }
    // Completed when it goes, whichever way this returns.
    percent_progress_monitor_wrapper_t monitor = progress.create("Image metadata processing");
    elfdwarf::image_progress_t image_progress(monitor);
    // Holds references to both predicates, so it must not outlive this call. Either one is enough
    // to stop the processing.
    const elfdwarf::cancellation_callable_t stopped = [&cancellation, &internal_stop] {
        return cancellation.is_cancelled() || internal_stop.is_cancelled();
    };
    auto processed = elfdwarf::process_capture_images(capture, image_names, read_debug_information, bare_metal_capture,
                                                      image_progress, stopped);
    if (!processed) {
        // Passes the stop on to whatever else watches internal_stop.
        internal_stop.cancel();
    }
    return processed;
}

} // namespace vantor::analysis
