#pragma once

// One hoskel capture, C/hoskel.raw, becomes the analysis database in C/db:
// the records in time order through the database writer event consumer,
// then the metadata documents and summary.txt; state.xml, the mark of a
// complete database, comes last, after index.db and data.db are closed.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "analysis/analysis_result.hpp"
#include "core/capture_layout.hpp"
#include "hoskel/capture/stop_request.hpp"
#include "core/executors/progress_monitor_to_percent_progress.hpp"
#include "hoskel/capture/progress_step.hpp"
#include "hoskel/capture/v1/capture_db_streams.hpp"
#include "hoskel/codec/v1/header_data.hpp"

namespace vantor::hoskel::capture {

// The executable sections of the ELF files under C/images, for captures
// whose header lists no images. `paths` point into `names`.
struct directory_images_t {
    std::set<std::string, std::less<>> names;
    std::vector<codec::v1::image_description_t> images;
};

// Every non-empty regular file of C/images, in name order (the images that
// image processing lists):
// one image description per executable section {map address = the
// section's address, length = its size, image address = its file offset,
// path = the file's name}. A file that is not a readable ELF image throws
// the image reader's exception.
directory_images_t collect_directory_images(const ::vantor::analysis::capture_directory_t& capture_directory);

using backtrace_writer_factory_t =
    std::function<std::unique_ptr<v1::backtrace_sample_writer_t>(v1::capture_root_t& root)>;

// Results: success; cancelled (before indexing ended: C/db untouched; during
// the walk: index.db and data.db closed, no document written);
// invalid_capture_path (no C/hoskel.raw regular file, or no magic);
// failed_to_create_db_directory. Everything else throws. Progress: step 1
// while indexing, step 2 with the record count while writing, step 3 at the
// end.
::vantor::analysis::analysis_result_t
db_generation_main(const ::vantor::analysis::capture_directory_t& capture_directory,
                   progress_monitor_t<hoskel_progress_step_t>& progress, const stop_request_t& cancel,
                   const backtrace_writer_factory_t& make_backtrace_writer);

// The same, writing the samples into the capture database's backtrace
// streams.
::vantor::analysis::analysis_result_t
db_generation_main(const ::vantor::analysis::capture_directory_t& capture_directory,
                   progress_monitor_t<hoskel_progress_step_t>& progress, const stop_request_t& cancel);

// The capture database's backtrace streams.
backtrace_writer_factory_t capture_backtrace_streams();

} // namespace vantor::hoskel::capture
