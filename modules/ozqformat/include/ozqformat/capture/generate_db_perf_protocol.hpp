#pragma once

// Pass one over an ozq capture of the perf protocol: reads every frame of
// every data file once, in file order, into the pass-one state, turns the
// external channels into replay lists, fixes the time base, builds the
// reload list and the sanitised CPU clusters, and hands everything to pass
// two, whose result it returns. Nothing is written in pass one.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include "analysis/analysis_result.hpp"
#include "analysis/utils/cluster_sanitiser.hpp"
#include "core/executors/cancellation_view.hpp"
#include "db/db_feature_flags.hpp"
#include "ozqformat/capture/core_cluster_map.hpp"
#include "ozqformat/capture/detail/capture_xml_properties.hpp"
#include "ozqformat/capture/detail/single_vm_spe_target_description_mapper.hpp"
#include "ozqformat/capture/frame_stream.hpp"
#include "ozqformat/capture/ozqformat_progress_step.hpp"
#include "ozqformat/capture/pass_one_steps.hpp"
#include "ozqformat/capture/timestamp_mapper.hpp"
#include "ozqformat/pass_one/pass_one_processors.hpp"
#include "ozqformat/pass_one/vm_event_consumer_and_state.hpp"

namespace vantor::ozqformat::capture::perfprotocol::detail {

// data_source_t offers exists(i), get_mapping(i) and slice(i, offset,
// length) as data_mapping_set_t does. Returns cancelled (1) when cancellation
// is seen after a frame or between steps (pass two is then not called),
// invalid_capture_path (2) without data file 0, otherwise pass two's result.
// Malformed data raises the decoders' exceptions.
template <typename pass_two_t, typename data_source_t>
analysis::analysis_result_t generate_db_perf_protocol(
    pass_two_t& pass_two, const std::filesystem::path& capture_path, std::string_view text,
    ozqformat_progress_monitor_t& progress, const cancellation_view_t& cancellation,
    const capture::detail::capture_xml_properties_t& properties, data_source_t& data_files,
    const db::dbgen_feature_flags_t& feature_flags,
    const pass_one::pass_one_processor_factory_t& processors = pass_one::default_pass_one_processor_factory())
{
    using analysis::analysis_result_t;
    using step_t = ozqformat_progress_step_t;
    auto state = std::make_unique<pass_one::vm_event_consumer_and_state_t>(properties);

    // The files of a capture end at the first missing number.
    std::uint32_t file_count = 0;
    while (file_count < std::numeric_limits<std::uint32_t>::max() && data_files.exists(file_count)) {
        ++file_count;
    }
    if (file_count == 0) {
        progress.set_step(step_t::frame_decoding, 0, 0);
        return analysis_result_t::invalid_capture_path;
    }
    for (std::uint32_t i = 0; i < file_count; ++i) {
        progress.set_step(step_t::frame_decoding, i, file_count);
        const auto mapping = data_files.get_mapping(i);
        state->begin_data_file({mapping.data(), mapping.size()});
        const bool walked = decode_frames(*state, progress, cancellation, i, mapping.data(), mapping.size());
        state->end_data_file();
        if (!walked) {
            return analysis_result_t::cancelled;
        }
    }
    progress.set_step(step_t::frame_decoding, file_count, file_count);
    if (cancellation.is_cancelled()) {
        return analysis_result_t::cancelled;
    }

    progress.set_step(step_t::indexing_channels, 0, 0);
    const pass_one::data_slice_t slice = [&](std::uint32_t file, std::uint64_t offset, std::uint64_t length) {
        return std::span<const std::uint8_t>(data_files.slice(file, offset, length));
    };
    const external_channel_indexes_t channels = index_external_channels(*state, processors, slice);

    if (cancellation.is_cancelled()) {
        return analysis_result_t::cancelled;
    }
    timesync_info_t timesync = state->vm.timestamp_tracker.make_timesync_info();
    const timestamp_mapper_t mapper(timesync);
    progress.set_step(step_t::indexing_frames, 0, 0);
    std::vector<pass_one::frame_reload_item_t> reload_list = make_reload_list(state->frame_index, mapper);

    if (cancellation.is_cancelled()) {
        return analysis_result_t::cancelled;
    }
    progress.set_step(step_t::indexing_spe, 0, 0);
    state::aux_chunks_t spe_aux_chunks = std::exchange(state->frame_index.spe_aux_chunks, {});
    state::aux_ranges_t aux_ranges = std::exchange(state->frame_index.aux_ranges, {});
    pass_one::mapped_aux_markers_t aux_markers =
        map_aux_markers(std::exchange(state->frame_index.aux_markers, {}), mapper);

    if (cancellation.is_cancelled()) {
        return analysis_result_t::cancelled;
    }
    progress.set_step(step_t::indexing_channel_lists, 0, 0);
    pass_one::external_frame_lists_t external_frame_lists = make_external_frame_lists(channels, mapper);

    if (cancellation.is_cancelled()) {
        return analysis_result_t::cancelled;
    }
    auto cores = state->capture_tables.cores;
    analysis::utils::cluster_information_t clusters = analysis::utils::sanitize_cluster_information(
        properties.core_count, properties.cluster_names, properties.core_to_cluster, cores[vm_uid_t{0}]);
    const capture::detail::capture_xml_properties_t pass_one_properties = capture::detail::make_pass_one_properties(
        properties, std::move(clusters.cluster_names), std::move(clusters.core_to_cluster));
    capture::detail::single_vm_spe_target_description_mapper_t spe_targets(pass_one_properties);
    core_cluster_map_t core_cluster_map = make_core_cluster_map(
        pass_one_properties.core_count, pass_one_properties.core_to_cluster, std::move(clusters.core_records));
    const spe_timestamp_mapper_t spe_mapper(timesync);
    const pass_one::capture_tables_t& tables = state->capture_tables;
    return pass_two(capture_path, text, progress, cancellation, pass_one_properties, data_files, state->vm, mapper,
                    spe_targets, spe_mapper, std::move(reload_list), std::move(spe_aux_chunks), std::move(aux_ranges),
                    std::move(aux_markers), std::move(external_frame_lists), std::move(core_cluster_map),
                    tables.first_summary, tables.summary_attributes, tables.metadata, tables.not_system_wide_vms,
                    feature_flags);
}

} // namespace vantor::ozqformat::capture::perfprotocol::detail
