#include "analysis/report/backtrace_report_generator.hpp"

#include <atomic>

#include "analysis/db/read/db_metadata_model.hpp"
#include "analysis/db_generation_result.hpp"
#include "analysis/images/image_hash.hpp"
#include "analysis/images/image_map.hpp"
#include "analysis/images/image_map_symbol_source.hpp"
#include "analysis/profile/backtrace_sample_mapper.hpp"
#include "analysis/profile/global_symbol_tracker.hpp"
#include "analysis/profile/profile_metadata_writer.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "report/stream_tasks.hpp"

namespace vantor::analysis::profile {
bool postprocess_backtrace(executor_interface_t& executor, report_node_writer_t<report_root_t>& samples_node,
                           const db::read::db_metadata_model_t& metadata, warning_tracker_t& warnings,
                           const std::shared_ptr<const images::const_image_map_t>& image_map,
                           jitted_symbol_resolver_t& jitted_symbols, std::uint64_t jitted_code_image_hash,
                           progress_monitor_t<simple_progress_step_t>& progress, cancellation_predicate_t& cancellation,
                           const capture_db_reader_t& capture, std::uint64_t backtraces_directory)
{
    images::image_map_pool_t image_maps(warnings, image_map, images::make_image_map_mutable_state());
    global_symbol_tracker_t::shared_state_t symbols;
    backtrace_sample_mapper_t mapper(metadata, jitted_symbols);

    const bool completed = report::run_thread_stream_tasks(
        executor, cancellation, progress, capture, backtraces_directory,
        [&](percent_progress_monitor_factory_t& factory, vm_uid_t vm, std::uint64_t vm_directory,
            unique_thread_id_t thread, std::atomic<std::uint64_t>& done) {
            auto monitor = factory.create(backtrace_progress_label(thread));
            return postprocess_backtrace_task({samples_node, metadata.executable_paths(), image_maps, mapper, symbols,
                                               cancellation, vm, thread, capture, vm_directory, done, monitor});
        });
    if (!completed) {
        return false;
    }

    // Every task has ended: the shared tables are complete.
    root_metadata_record_sink_t<report_root_t> sink(samples_node.root(), samples_node.id());
    profile_metadata_writer_t writer(sink);
    const images::image_map_symbol_source_t image_source(*image_map, *image_maps.mutable_state());
    write_symbol_records(writer, symbols, metadata.kernel_symbols(), image_source, jitted_code_image_hash);
    if (mapper.metric_definitions_present() && !mapper.metrics_group_sampled()) {
        // An empty stream, so that the report has its metrics group.
        open_sorted_record_writer(samples_node, profiling_report_group_t{1}, vm_uid_t{0}, unique_thread_id_t{0})
            ->close();
    }
    for (const auto& [group, columns] : mapper.groups()) {
        write_column_records(writer, metadata.counters(), group, columns == nullptr ? nullptr : &columns->columns);
    }
    progress.set_step(simple_progress_step_t::finished);
    return true;
}

} // namespace vantor::analysis::profile

namespace vantor::analysis::report {

bool backtrace_report_generation_helper_t::write_report(const report_write_context_t& context)
{
    const auto& inputs = context.inputs;
    if (!inputs.capture.has_child(::vantor::db::db_root_type_key_t::backtraces)) {
        return true;
    }
    profile::report_node_writer_t<profile::report_root_t> samples_node(
        context.root, context.root.get_or_add_directory(::vantor::db::report_root_type_key_t::samples));
    return profile::postprocess_backtrace(
        inputs.executor, samples_node, inputs.result.db_metadata_model, context.warnings, inputs.image_map,
        context.jitted_symbols, images::compute_image_hash(inputs.result.jitdump_files), context.progress,
        inputs.cancellation, inputs.capture,
        inputs.capture.child_directory_id(::vantor::db::db_root_type_key_t::backtraces));
}

std::unique_ptr<backtrace_report_t> backtrace_report_generation_helper_t::load_report(
    const db_generation_result_t& result, const std::shared_ptr<const images::const_image_map_t>& image_map,
    std::unique_ptr<report_db_reader_t> report_root, const cancellation_predicate_t& cancellation)
{
    return detail::load_report_of_node<backtrace_report_t>(result, image_map, std::move(report_root),
                                                           ::vantor::db::report_root_type_key_t::samples, sub_item,
                                                           cancellation);
}

} // namespace vantor::analysis::report
