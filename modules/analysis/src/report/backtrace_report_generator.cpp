/*
 * Turns the captured backtrace streams into the samples part of the report database, and loads
 * that part back as a report. Each thread's stream becomes a task, and a long stream may be split
 * further so that a few big threads can still use the available CPUs. The tasks share the image
 * maps, the sample mapper and the symbol tables. Symbol and column records are written once the
 * streams are done, because only then are those tables complete.
 */
#include "analysis/report/backtrace_report_generator.hpp"

#include <algorithm>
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
#include "core/usable_cpus.hpp"
#include "report/stream_tasks.hpp"

namespace vantor::analysis::profile {
namespace {

// A stream is split into parts of at least this many bytes of L1 index:
// some ten thousand samples, which outweigh handing a part to a thread.
constexpr std::uint64_t min_part_l1_bytes = std::uint64_t{64} << 10;

// Measures a stream by the L1 sizes noted in its L0 index blocks, so its length is known without
// reading the samples. A stream with no blocks counts as 0 bytes.
std::uint64_t l1_bytes_of(const capture_db_reader_t& capture, std::uint64_t vm_directory, unique_thread_id_t thread)
{
    const std::uint64_t stream_id =
        ::vantor::db::read::find_child(capture.contents().streams, vm_directory, static_cast<std::uint64_t>(thread));
    std::uint64_t bytes = 0;
    for (const ::vantor::db::l0_index_entry_t& block : capture.find_stream_entries(stream_id)) {
        bytes += block.l1_offset.size;
    }
    return bytes;
}

// The parts of a stream of `l1_bytes`: the CPUs the process may use, shared
// among the streams long enough to split.
class stream_split_t {
public:
    // Walks the two levels below the directory, first the virtual machines and then their threads,
    // to count the long streams before any task starts. The share per stream is then fixed for the
    // whole run.
    stream_split_t(const capture_db_reader_t& capture, std::uint64_t directory)
    {
        const auto& directories = capture.contents().directories;
        const ::vantor::db::read::db_directory_base_t<capture_db_reader_t, vm_uid_t> vms(
            capture, directory, ::vantor::db::db_node_kind_t::directory);
        std::size_t long_streams = 0;
        for (const vm_uid_t vm : vms.child_keys()) {
            const auto vm_directory =
                ::vantor::db::read::find_child(directories, directory, ::vantor::db::db_key_of(vm));
            const ::vantor::db::read::db_directory_base_t<capture_db_reader_t, unique_thread_id_t> threads(
                capture, vm_directory, ::vantor::db::db_node_kind_t::stream);
            for (const unique_thread_id_t thread : threads.child_keys()) {
                // A stream counts as long from 128 KiB of index, the least that gives two parts of
                // the minimum size.
                if (l1_bytes_of(capture, vm_directory, thread) >= 2 * min_part_l1_bytes) {
                    ++long_streams;
                }
            }
        }
        // With 16 usable CPUs and 3 long streams, each may have 5 parts. With 8 CPUs and 20 long
        // streams the division gives 0, which is raised to 1. The test for zero streams avoids
        // dividing by zero.
        parts_per_stream_ = long_streams == 0 ? 1 : std::max<std::size_t>(1, usable_cpu_count() / long_streams);
    }

    std::size_t parts(std::uint64_t l1_bytes) const noexcept
    {
        // The stream's own length limits the share as well: with 5 parts allowed, 200 KiB of index
        // gives 3 parts, and 40 KiB gives 0, raised to 1.
        return std::max<std::size_t>(1, std::min<std::uint64_t>(parts_per_stream_, l1_bytes / min_part_l1_bytes));
    }

private:
    std::size_t parts_per_stream_ = 1;
};

} // namespace

// Returns false if the stream tasks did not complete, and true once all records are written. The
// image map pool, symbol tables and mapper live in this frame and reach the tasks by reference, so
// no task may still run when it returns.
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
    const stream_split_t split(capture, backtraces_directory);

    const bool completed = report::run_thread_stream_tasks(
        executor, cancellation, progress, capture, backtraces_directory,
        [&](percent_progress_monitor_factory_t& factory, vm_uid_t vm, std::uint64_t vm_directory,
            unique_thread_id_t thread, std::atomic<std::uint64_t>& done) {
            auto monitor = factory.create(backtrace_progress_label(thread));
            return postprocess_backtrace_task({samples_node, metadata.executable_paths(), image_maps, mapper, symbols,
                                               cancellation, vm, thread, capture, vm_directory, done, monitor},
                                              &executor, split.parts(l1_bytes_of(capture, vm_directory, thread)));
        });
    // Stops before any symbol or column record is written, since the shared tables may be only
    // partly filled.
    if (!completed) {
        return false;
    }

    // Every task has ended: the shared tables are complete.
    root_metadata_record_sink_t<report_root_t> sink(samples_node.root(), samples_node.id());
    profile_metadata_writer_t writer(sink);
    // Reads through the mutable state of the same pool the tasks used, so it must come after them.
    const images::image_map_symbol_source_t image_source(*image_map, *image_maps.mutable_state());
    write_symbol_records(writer, symbols, metadata.kernel_symbols(), image_source, jitted_code_image_hash);
    // Applies only when metrics are defined but no sample fell into their group; a sampled group
    // already has a stream of its own.
    if (mapper.metric_definitions_present() && !mapper.metrics_group_sampled()) {
        // An empty stream, so that the report has its metrics group.
        open_sorted_record_writer(samples_node, profiling_report_group_t{1}, vm_uid_t{0}, unique_thread_id_t{0})
            ->close();
    }
    // A group may come without a column table, and null is then passed on in its place.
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
    // A capture without backtraces is a success, not an error. The test comes before the samples
    // directory is added, so such a report does not gain an empty one from here.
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

// Looks under the same samples key that write_report fills, and takes over ownership of the
// database reader.
std::unique_ptr<backtrace_report_t> backtrace_report_generation_helper_t::load_report(
    const db_generation_result_t& result, const std::shared_ptr<const images::const_image_map_t>& image_map,
    std::unique_ptr<report_db_reader_t> report_root, const cancellation_predicate_t& cancellation)
{
    return detail::load_report_of_node<backtrace_report_t>(result, image_map, std::move(report_root),
                                                           ::vantor::db::report_root_type_key_t::samples, sub_item,
                                                           cancellation);
}

} // namespace vantor::analysis::report
