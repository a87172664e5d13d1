/*
 * Runs the second pass over a capture: it replays the frames and external channel data listed by
 * pass one into the database's index and data files, then writes the metadata documents. The steps
 * depend on their order: the metric events are checked, the directory and files are made, the
 * sources are replayed, the documents are written while the replay's state still exists, the files
 * are closed, and the state document comes last. A replay that is cut short still goes through the
 * documents and the closing, but ends without the state document.
 */
#include "ozqformat/capture/detail/generate_db_pass_two.hpp"

#include <memory>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/binary_file_sink.hpp"
#include "core/capture_layout.hpp"
#include "core/extended_length_path.hpp"
#include "ozqformat/capture/detail/aux_data_loader.hpp"
#include "ozqformat/capture/detail/pass_two_documents.hpp"
#include "ozqformat/external/ftrace_v2_header.hpp"
#include "ozqformat/pass_two/frame_index_reloader.hpp"
#include "ozqformat/pass_two/reload_sources.hpp"
#include "ozqformat/pass_two/spe_data_processor.hpp"
#include "ozqformat/pass_two/vm_pass_two_state.hpp"

namespace vantor::ozqformat::capture::detail {

namespace {

using analysis::analysis_result_t;
using state::external_protocol_t;

// Pass two generates the database of VM 0.
constexpr vm_uid_t vm0{0};
// Data chunks start on this boundary.
constexpr std::uint64_t data_chunk_alignment = 64;
// Above the size of a data chunk (64 KiB at most), so that each chunk reaches
// the file in one call rather than in pieces of the default buffer.
constexpr std::size_t database_file_buffer_size = 256 * 1024;
// The highest protocol value a channel processor may exist for.
constexpr auto last_known_protocol = external_protocol_t::dulra_gpu_timeline;

// Whether <capture>/db is a directory now; false, with nothing created,
// when something else stands there. Other failures to create it throw.
bool make_db_directory(const std::filesystem::path& db_directory)
{
    std::error_code error;
    // create_directories() returns false both on failure and when the directory is already there,
    // so is_directory() tells the two apart.
    if (std::filesystem::create_directories(db_directory, error) || std::filesystem::is_directory(db_directory)) {
        return true;
    }
    // An error with nothing at the path, such as a missing permission, is thrown. An existing file
    // in the directory's place falls through to false, which the caller turns into a result code.
    if (error && !std::filesystem::exists(db_directory)) {
        throw std::filesystem::filesystem_error("cannot create the database directory", db_directory, error);
    }
    return false;
}

// Moves the entry of VM 0 out of the map and leaves a moved-from value behind, so it is good for
// one call per map. A VM 0 without an entry gives an empty value; entries of other VMs are left
// untouched.
template <class map_t>
typename map_t::mapped_type take_vm0(map_t& per_vm)
{
    const auto found = per_vm.find(vm0);
    return found == per_vm.end() ? typename map_t::mapped_type() : std::move(found->second);
}

cpufreq_counter_series_mapper_t make_cpufreq_mapper(const capture_xml_properties_t& properties)
{
    // The list can be local because the mapper's constructor reads it once and keeps only the
    // keys.
    std::vector<cpufreq_counter_series_mapper_t::counter_name_t> names;
    names.reserve(properties.counters.size());
    for (const auto& [key, description] : properties.counters) {
        names.push_back({description.counter.common.counter_name, key});
    }
    return cpufreq_counter_series_mapper_t(names, properties.cluster_names, properties.source_cluster_names,
                                           properties.core_to_cluster, properties.core_count);
}

// The bytes of the capture's data files; a file that cannot be measured
// counts nothing.
std::uint64_t data_files_size(const data_mapping_set_t& data_files)
{
    std::uint64_t total = 0;
    const std::uint32_t count = data_files.count();
    for (std::uint32_t index = 0; index < count; ++index) {
        std::error_code error;
        // The overload with an error code keeps a missing file from ending the pass: files of 100
        // and 50 bytes and one that cannot be read give 150.
        const auto size = std::filesystem::file_size(data_files.file_path(index), error);
        if (!error) {
            total += size;
        }
    }
    return total;
}

} // namespace

// The reload list, the channel lists and VM 0's SPE chunks, ranges and markers are moved from, and
// the kernel symbols are taken out of vm, so the same inputs cannot serve a second run. A
// directory that cannot be used and a cancelled replay come back as results; other failures leave
// as exceptions.
analysis_result_t generate_db_pass_two_t::operator()(
    const std::filesystem::path& capture_path, std::string_view edition, ozqformat_progress_monitor_t& progress,
    const cancellation_view_t& cancellation, const capture_xml_properties_t& properties, data_mapping_set_t& data_files,
    state::per_vm_state_trackers_t& vm, const timestamp_mapper_t& timestamp_mapper,
    single_vm_spe_target_description_mapper_t& spe_targets, const spe_timestamp_mapper_t& spe_timestamp_mapper,
    std::vector<pass_one::frame_reload_item_t>&& reload_list, state::aux_chunks_t&& spe_aux_chunks,
    state::aux_ranges_t&& aux_ranges, pass_one::mapped_aux_markers_t&& aux_markers,
    pass_one::external_frame_lists_t&& external_frame_lists, perfprotocol::core_cluster_map_t&& core_cluster_map,
    const std::optional<pass_one::first_summary_t>& first_summary,
    const pass_one::summary_attributes_t& summary_attributes, const pass_one::metadata_records_t& metadata,
    const std::set<vm_uid_t>& application_mode_vms, const db::dbgen_feature_flags_t& feature_flags) const
{
    // Refused before anything is written: its samples have no weight.
    check_metric_sampling_events(vm.perf_state);
    const analysis::capture_directory_t directory{capture_path};
    progress.set_step(ozqformat_progress_step_t::database_prep, 0, 0);
    if (!make_db_directory(directory.db_directory())) {
        return analysis_result_t::failed_to_create_db_directory;
    }

    // Declared in the order of construction: on every way out they are torn
    // down in reverse, the reloader (with the channels' processors) first,
    // the database root last.
    auto root = std::make_unique<db::capture_root_t>(
        feature_flags,
        std::make_unique<binary_file_sink_t>(to_extended_length_path(directory.index_db_path()),
                                             database_file_buffer_size),
        std::make_unique<binary_file_sink_t>(to_extended_length_path(directory.data_db_path()),
                                             database_file_buffer_size),
        data_chunk_alignment);
    // The callback is optional and is tested before each use. At this point the sinks exist but
    // nothing has been replayed.
    if (reached) {
        reached(pass_two_point_t::database_opened);
    }
    // The key mapper, the allocator, the path set and the pool go to the state for the replay and
    // to the documents afterwards. Being declared before the state, they also outlive it.
    atrace_counter_key_mapper_t atrace_counter_keys;
    unique_thread_id_allocator_t allocator;
    pass_two::referenced_executable_paths_t referenced_paths;
    pass_two::executable_path_pool_t pool;
    const static_counter_series_mapper_t static_counters(properties);
    const tracepoint_counter_series_mapper_t tracepoint_counters(properties);
    const cpufreq_counter_series_mapper_t cpufreq_counters = make_cpufreq_mapper(properties);

    // The set is ordered, so VM 0 is looked for at its front.
    const bool vm0_application_mode = !application_mode_vms.empty() && *application_mode_vms.begin() == vm0;
    // The module mappings go to the state and the entries to the documents, so this value has to
    // last until both are done.
    state::kallsyms_tracker_t::taken_symbols_t kernel_symbols = vm.kallsyms_tracker.take_symbols();

    auto state = std::make_unique<pass_two::vm_pass_two_state_t>(pass_two::vm_pass_two_state_t::inputs_t{
        feature_flags,
        vm0,
        *root,
        pool,
        properties,
        vm,
        static_counters,
        cpufreq_counters,
        tracepoint_counters,
        atrace_counter_keys,
        spe_targets,
        referenced_paths,
        allocator,
        timestamp_mapper,
        pass_two::spe_data_inputs_t{aux_data_loader_t(data_files, take_vm0(spe_aux_chunks)), take_vm0(aux_ranges),
                                    take_vm0(aux_markers), spe_timestamp_mapper},
        kernel_symbols.module_mappings,
        vm0_application_mode,
        properties.off_cpu_profiling,
        make_families,
        pass_two::make_vm_spe_data_processor,
        data_files_size(data_files)});

    // The consumer is built on the state's enqueuer and records, so the state has to exist first.
    // The source that uses it goes away with the reloader, before the state does.
    pass_two::pass_two_frame_consumer_t frame_consumer(state->enqueuer(), vm.perf_state, state->perf_records(),
                                                       perfprotocol::make_frame_format_gates(properties.protocol));
    auto reloader = std::make_unique<pass_two::frame_index_reloader_t>(progress, cancellation, *state);
    if (!reload_list.empty()) {
        reloader->add_source(std::make_unique<pass_two::frame_index_reload_source_t>(
            std::move(reload_list), data_files, frame_consumer, state->perf_records(), state->enqueuer()));
    }
    // The entries are moved into their source, which is why the loop takes them by a mutable
    // reference. A channel without a protocol or without entries adds no source.
    for (auto& [channel, entries] : external_frame_lists) {
        if (channel.protocol_type == external_protocol_t::none || entries.empty()) {
            continue;
        }
        std::shared_ptr<external::external_protocol_processor_t> processor;
        // A protocol above the last known one leaves the processor null, yet its source is still
        // added below.
        if (channel.protocol_type <= last_known_protocol) {
            std::optional<external::ftrace_v2_page_layout_t> layout;
            if (channel.protocol_type == external_protocol_t::ftrace_2) {
                // The header page and event are checked only when a channel of this protocol has
                // entries, so other captures do not depend on them. The layout lives in this
                // block, so the pointer to it holds for the call to make_processor() and no
                // longer.
                layout = external::check_ftrace_v2_header(vm.ftrace_header_page, vm.ftrace_header_event);
            }
            processor = make_processor(channel, layout ? &*layout : nullptr, *state);
        }
        // Only this one protocol passes the VM's id on to the source; the others pass no value.
        const std::optional<std::uint64_t> channel_value =
            channel.protocol_type == external_protocol_t::dulra_graphics_1
                ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(channel.vm_uid))
                : std::nullopt;
        reloader->add_source(std::make_unique<pass_two::external_channel_reload_source_t>(
            std::move(entries), data_files, std::move(processor), channel_value));
    }

    // False means that the replay was cut short. The result is kept until the documents are
    // written and the files closed, because the teardown is the same either way.
    const bool replayed = reloader->reload();

    // The documents read the state's tracker and stream writer, so they must be written before the
    // state is destroyed below. What the state document needs is returned and held for later.
    const pass_two_state_document_t state_document = write_pass_two_documents(
        directory.db_directory(),
        pass_two_document_inputs_t{
            *state, properties, vm, static_counters, spe_targets, atrace_counter_keys, pool, referenced_paths,
            allocator, kernel_symbols.entries, core_cluster_map, first_summary, summary_attributes, metadata,
            application_mode_vms,
            reached ? std::function<void()>([this] { reached(pass_two_point_t::first_document_written); })
                    : std::function<void()>()});

    // The streams complete their indexes as they go; then the files.
    reloader.reset();
    // The state writes through root, so it goes after the reloader that feeds it and before root
    // closes the files.
    state.reset();
    root->close();
    root.reset();

    // A database whose replay was cut short is no database: without state.xml
    // it is never taken for a complete one.
    if (!replayed) {
        return analysis_result_t::cancelled;
    }
    write_pass_two_state_document(directory.db_directory(), edition, state_document);
    return analysis_result_t::success;
}

} // namespace vantor::ozqformat::capture::detail
