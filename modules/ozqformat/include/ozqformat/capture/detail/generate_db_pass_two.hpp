#pragma once

// Pass two: writes the analysis database of a capture from what pass one
// gathered. The pass-one driver is a template over this strategy.

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "analysis/analysis_result.hpp"
#include "analysis/capture_summary.hpp"
#include "core/executors/cancellation_view.hpp"
#include "core/types/ids.hpp"
#include "db/db_feature_flags.hpp"
#include "ozqformat/capture/core_cluster_map.hpp"
#include "ozqformat/capture/data_mapping_set.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"
#include "ozqformat/capture/detail/single_vm_spe_target_description_mapper.hpp"
#include "ozqformat/capture/ozqformat_progress_step.hpp"
#include "ozqformat/capture/timestamp_mapper.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/db/db_stream_families.hpp"
#include "ozqformat/pass_one/external_frame_index.hpp"
#include "ozqformat/pass_one/reload_list.hpp"
#include "ozqformat/pass_two/pass_two_processors.hpp"
#include "ozqformat/state/frame_index.hpp"
#include "ozqformat/state/per_vm_state_trackers.hpp"

namespace vantor::ozqformat::capture::detail {

// Points of a generation where a test may end it (a crash stands in for a
// power cut there): index.db and data.db were just created, and devices.xml,
// the first document, was just completed while both are still open.
enum class pass_two_point_t {
    database_opened,
    first_document_written,
};

struct generate_db_pass_two_t {
    // The record writers of the stream families, and the processors of the
    // external channels.
    db::pass_two_stream_family_factory_t make_families = db::make_db_stream_families;
    pass_two::pass_two_processor_factory_t make_processor = pass_two::default_pass_two_processor_factory();
    // Told when the generation reaches each point; empty in production.
    std::function<void(pass_two_point_t)> reached;

    // Creates <capture>/db, replays the capture into index.db and data.db and
    // writes the metadata documents; state.xml, last, once the database files
    // were closed without error. Returns success when every entry was
    // replayed, cancelled (no state.xml) when cancellation stopped the
    // replay, failed_to_create_db_directory (nothing written) when
    // <capture>/db is not and cannot become a directory. Everything else that
    // fails throws, and leaves no state.xml.
    //
    // The timestamp mappers refer to the VM's time-sync information, which
    // lives until the call returns. The reload list and the external frame
    // lists are in replay order; the SPE maps and the core map are handed
    // over.
    analysis::analysis_result_t operator()(
        const std::filesystem::path& capture_path, std::string_view edition, ozqformat_progress_monitor_t& progress,
        const cancellation_view_t& cancellation, const capture_xml_properties_t& properties,
        data_mapping_set_t& data_files, state::per_vm_state_trackers_t& vm, const timestamp_mapper_t& timestamp_mapper,
        single_vm_spe_target_description_mapper_t& spe_targets, const spe_timestamp_mapper_t& spe_timestamp_mapper,
        std::vector<pass_one::frame_reload_item_t>&& reload_list, state::aux_chunks_t&& spe_aux_chunks,
        state::aux_ranges_t&& aux_ranges, pass_one::mapped_aux_markers_t&& aux_markers,
        pass_one::external_frame_lists_t&& external_frame_lists, perfprotocol::core_cluster_map_t&& core_cluster_map,
        const std::optional<pass_one::first_summary_t>& first_summary,
        const pass_one::summary_attributes_t& summary_attributes, const pass_one::metadata_records_t& metadata,
        const std::set<vm_uid_t>& application_mode_vms, const db::dbgen_feature_flags_t& feature_flags) const;
};

} // namespace vantor::ozqformat::capture::detail
