#pragma once

// The report driver's entry for a capture directory holding hoskel.raw: the
// database is reused when it is complete, else generated beside (or, with
// an image collector, before) the processing of the capture's images.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/analysis_options.hpp"
#include "analysis/capture_metadata.hpp"
#include "analysis/db_generation_result.hpp"
#include "analysis/images/image_collector.hpp"
#include "analysis/images/image_metadata_directory.hpp"
#include "analysis/processed_image.hpp"
#include "core/capture_layout.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/executor_interface.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "hoskel/capture/db_generation_main.hpp"

namespace vantor::hoskel::analysis {

// The capture's image files by name.
using image_names_t = ::vantor::analysis::images::image_name_set_t;

// What generation needs of the image model.
class image_services_t {
public:
    virtual ~image_services_t() = default;

    // Processes the named images of the capture's images directory, polling
    // both flags; none when there was nothing to do or it stopped early (it
    // then sets internal_stop, never the caller's flag).
    virtual std::optional<std::vector<elfdwarf::processed_image_t>>
    process_images(percent_progress_monitor_factory_t& progress, executor_interface_t& executor,
                   const cancellation_predicate_t& cancel, cancellation_predicate_t& internal_stop,
                   const ::vantor::analysis::capture_directory_t& capture, const image_names_t& names,
                   bool read_debug_information) = 0;
    // Whether images are fetched from the user's search directories.
    virtual bool has_collector() const = 0;
    // Copies the images the database names from the search directories into
    // the capture's images directory.
    virtual void collect_images(const ::vantor::analysis::capture_directory_t& capture,
                                const ::vantor::analysis::capture_metadata_t& metadata,
                                const cancellation_predicate_t& cancel) = 0;
};

// The body of the generation task: the walk under a "Process capture"
// monitor. A result other than success sets internal_stop, so that image
// processing beside it stops; the caller's flag is left alone.
::vantor::analysis::analysis_result_t run_db_generation(percent_progress_monitor_factory_t& factory,
                                                        const cancellation_predicate_t& cancel,
                                                        cancellation_predicate_t& internal_stop,
                                                        const ::vantor::analysis::capture_directory_t& capture,
                                                        const capture::backtrace_writer_factory_t& backtraces);

// The image processing of the image model, with the collector when the user
// named search directories (null otherwise).
class library_image_services_t final : public image_services_t {
public:
    explicit library_image_services_t(const ::vantor::analysis::images::image_collector_t* collector) noexcept
        : collector_(collector)
    {}

    std::optional<std::vector<elfdwarf::processed_image_t>>
    process_images(percent_progress_monitor_factory_t& progress, executor_interface_t& executor,
                   const cancellation_predicate_t& cancel, cancellation_predicate_t& internal_stop,
                   const ::vantor::analysis::capture_directory_t& capture, const image_names_t& names,
                   bool read_debug_information) override;
    bool has_collector() const override { return collector_ != nullptr; }
    void collect_images(const ::vantor::analysis::capture_directory_t& capture,
                        const ::vantor::analysis::capture_metadata_t& metadata,
                        const cancellation_predicate_t& cancel) override;

private:
    const ::vantor::analysis::images::image_collector_t* collector_;
};

// The file names of the capture's images directory.
image_names_t list_capture_image_files(const ::vantor::analysis::capture_directory_t& capture);

// Reuse when options leave the database alone and index.db, data.db and a
// readable state.xml are there; otherwise the db directory is removed (5
// when it stays) and generated anew: with a collector, then the images are
// collected and processed; without, while the images already there are
// processed. Walk results other than success remove the db directory and
// come back without a result. Exceptions of either task leave after both
// have finished.
::vantor::analysis::db_generation_pair_t generate_db(const ::vantor::analysis::capture_directory_t& capture,
                                                     const ::vantor::analysis::analysis_options_t& options,
                                                     const cancellation_predicate_t& cancel,
                                                     executor_interface_t& executor, image_services_t& images,
                                                     const capture::backtrace_writer_factory_t& backtraces);

// What the report driver calls: the image model's processing, with the
// collector when there is one, and the capture database's backtrace
// streams.
::vantor::analysis::db_generation_pair_t
generate_db(const ::vantor::analysis::capture_directory_t& capture,
            const ::vantor::analysis::analysis_options_t& options, const cancellation_predicate_t& cancel,
            executor_interface_t& executor, const ::vantor::analysis::images::image_collector_t* image_collector);

} // namespace vantor::hoskel::analysis
