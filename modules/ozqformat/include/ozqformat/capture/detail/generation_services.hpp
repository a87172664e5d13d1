#pragma once

// The parts of generate_db that tests replace: pass two (to stop it at a
// named point), image processing (to make it fail), and the removal of the
// db directory with its pause (to answer "sharing violation").

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "analysis/images/image_metadata_directory.hpp"
#include "analysis/processed_image.hpp"
#include "core/filesystem_utils.hpp"
#include "core/mapped_file.hpp"
#include "ozqformat/capture/detail/generate_db_pass_two.hpp"
#include "ozqformat/capture/generate_db.hpp"

namespace vantor {
class percent_progress_monitor_factory_t;
}

namespace vantor::ozqformat::capture::detail {

using processed_images_t = std::vector<elfdwarf::processed_image_t>;

// Processes the named images, polling both flags; none when there was
// nothing to do or it stopped early, and then it has set internal_stop.
using image_processing_t = std::function<std::optional<processed_images_t>(
    percent_progress_monitor_factory_t& progress, executor_interface_t& executor,
    const cancellation_predicate_t& cancellation, cancellation_predicate_t& internal_stop,
    const analysis::capture_directory_t& capture, const analysis::images::image_name_set_t& names,
    bool read_debug_information)>;

struct generation_services_t {
    generate_db_pass_two_t pass_two;
    // The image model's processing of a (not bare-metal) capture.
    image_processing_t process_images;
    // One attempt at removing the db directory.
    filesystem::tree_remover_t remove_once = &filesystem::remove_tree_once;
    pause_function_t pause = &sleep_for_pause;

    static generation_services_t library();
};

analysis::db_generation_pair_t
generate_db(const analysis::capture_directory_t& capture, const analysis::analysis_options_t& options,
            analysis_session_parameters_t& session, const cancellation_predicate_t& cancellation,
            executor_interface_t& executor, const analysis::images::image_collector_t* image_collector,
            const analysis::images::jitdump_collector_t* jitdump_collector,
            const db::dbgen_feature_flags_t& feature_flags, const generation_services_t& services);

// Whether the db directory is gone afterwards: removed with up to ten
// attempts, 100 ms apart, while removal meets a sharing violation.
bool remove_db_directory(const analysis::capture_directory_t& capture, const generation_services_t& services);

} // namespace vantor::ozqformat::capture::detail
