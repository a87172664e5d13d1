/*
 * Builds the analysis database of a qerb capture, or reuses one that is already complete.
 * generate_db decides between the two and runs generate_db_worker as an executor task. The worker
 * opens the writers, and generate feeds each core's files through one record producer, whose
 * consumers write counters and scheduler events and collect threads and system calls. Metadata
 * follows once all cores are read, then the streams and database files are closed, and the state
 * document comes last. A qerb_exception_t on the way removes the folder again.
 */
#include "qerb/analysis/generate_db.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "analysis/db/read/metadata/db_state_metadata_reader.hpp"
#include "analysis/db/read/reusable_database.hpp"
#include "analysis/db/write/metadata/db_state_metadata_writer.hpp"
#include "core/assertion_failure.hpp"
#include "core/binary_file_sink.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/executor_interface.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/filesystem_utils.hpp"
#include "core/logging/logging.hpp"
#include "core/warning_tracker.hpp"
#include "db/db_feature_flags.hpp"
#include "db/write/db_structure_base.hpp"
#include "qerb/analysis/consumers/context_switch_counter.hpp"
#include "qerb/analysis/consumers/instruction_counter.hpp"
#include "qerb/analysis/consumers/process_tree_collector.hpp"
#include "qerb/analysis/consumers/syscall_tracker.hpp"
#include "qerb/analysis/database_outputs.hpp"
#include "qerb/analysis/db_cam_timeline_writer.hpp"
#include "qerb/analysis/db_stream_manager.hpp"
#include "qerb/analysis/pid_tid_mapping.hpp"
#include "qerb/analysis/qerb_exception.hpp"
#include "qerb/analysis/qerb_trace_xml.hpp"
#include "qerb/analysis/record_producer.hpp"
#include "qerb/analysis/trace_file.hpp"
#include "qerb/libqerb/qerb_trace_handle.hpp"

namespace vantor::qerb::analysis {

namespace {

using vantor::analysis::analysis_options_t;
using vantor::analysis::analysis_result_t;
using vantor::analysis::capture_directory_t;
using vantor::analysis::db_generation_pair_t;

using root_t = ::vantor::db::write::capture_db_root_t<>;
using stream_manager_t = db_stream_manager_t<root_t>;
using cam_writer_t = db_cam_timeline_writer_t<root_t>;

// 32 MiB of records: a core's records that cannot be timed yet wait here for
// the next read.
constexpr std::uint64_t record_buffer_records = 1048576;

db_generation_pair_t no_result(analysis_result_t result)
{
    return {nullptr, result};
}

bool path_exists(const std::filesystem::path& path)
{
    std::error_code error;
    // The overload with an error code returns false when the status cannot be read, so such a path
    // counts as absent instead of throwing.
    return std::filesystem::exists(path, error);
}

// Removes db with the sharing-violation retries; a folder that stays is
// logged, since generating over its leftovers could make them look current.
bool remove_db_directory(const capture_directory_t& capture_directory)
{
    const auto db = capture_directory.db_directory();
    if (!path_exists(db)) {
        return true;
    }
    vantor::filesystem::remove_with_retry(db.string());
    // The second check decides the result, whatever the removal itself reported.
    if (path_exists(db)) {
        VANTOR_LOG(error) << "The database folder " << db << " could not be removed";
        return false;
    }
    return true;
}

// Returns a reference into the model, so the model must outlive it. A core number that is not in
// data_files makes at throw std::out_of_range.
const std::filesystem::path& first_data_file(const qerb_trace_xml_t& model, std::uint32_t core)
{
    const auto& files = model.data_files.at(core);
    if (files.empty()) {
        throw qerb_exception_t("No data file for core " + std::to_string(core));
    }
    return files.front();
}

std::uint64_t total_trace_size(const qerb_trace_xml_t& model)
{
    std::uint64_t total = 0;
    for (const auto& [core, files] : model.data_files) {
        for (const auto& file : files) {
            std::error_code error;
            const auto size = std::filesystem::file_size(file, error);
            // A file whose size cannot be read is left out of the total. That only makes the
            // percentage run ahead, and file_progress_t caps it at 100.
            if (!error) {
                total += size;
            }
        }
    }
    return total;
}

// Progress over the bytes of every trace file; each file's position counts
// from 0.
class file_progress_t {
public:
    file_progress_t(percent_progress_monitor_wrapper_t& monitor, std::uint64_t total) noexcept
        : monitor_(&monitor), total_(total)
    {}

    void start_file() noexcept { previous_ = 0; }

    void at(std::uint64_t position)
    {
        // A position of 0, given when the offset cannot be had, and a repeated position both end
        // here, so progress never goes backwards.
        if (position <= previous_) {
            return;
        }
        // Only the growth since the last call is added. With two files of 100 bytes, position 100
        // in the first gives 50 percent, and after start_file position 40 in the second gives 140
        // of 200, or 70 percent.
        processed_ += position - previous_;
        previous_ = position;
        std::uint8_t percent = 0;
        if (total_ != 0) {
            // The cap also covers files that turn out longer than the total measured beforehand.
            percent = processed_ >= total_ ? 100 : static_cast<std::uint8_t>(processed_ * 100 / total_);
        }
        monitor_->set_percent(percent);
    }

private:
    percent_progress_monitor_wrapper_t* monitor_;
    std::uint64_t total_;
    std::uint64_t processed_ = 0;
    std::uint64_t previous_ = 0;
};

// One generation's writers and consumers, made inside the region whose
// qerb_exception_t removes the database again. trace_bytes: the size of the
// trace files, which bounds the counter consumers' stretches.
struct generation_t {
    // The root is made first because the streams take a reference to it. The warning callback
    // captures this, so the object must stay where it was constructed.
    generation_t(const capture_directory_t& capture_directory, std::uint64_t trace_bytes)
        : root(std::make_unique<root_t>(::vantor::db::all_features_policy(),
                                        std::make_unique<binary_file_sink_t>(capture_directory.index_db_path()),
                                        std::make_unique<binary_file_sink_t>(capture_directory.data_db_path()), 64)),
          streams(std::make_unique<stream_manager_t>(
              *root, ::vantor::analysis::db::write::counter_split_budget_t(
                         trace_bytes, [this](warning_t warning) { warnings.add_warning(std::move(warning)); })))
    {}

    // Consumers before the streams they write to, streams before the root.
    void release_writers() noexcept
    {
        // The consumers handed to the producer are destroyed with it, so syscalls and collector
        // must not be used after this call.
        producer.reset();
        cam.reset();
        streams.reset();
    }

    // Members are destroyed in reverse order, so a plain return, as on cancellation, also drops
    // the producer, cam and streams before the root.
    std::unique_ptr<root_t> root;
    std::unique_ptr<stream_manager_t> streams;
    std::unique_ptr<cam_writer_t> cam;
    std::unique_ptr<abstract_record_producer_t> producer;
    warning_tracker_t warnings;
    // Borrowed from consumers that the producer owns. This one stays null when system calls are
    // not collected.
    const syscall_tracker_t* syscalls = nullptr;
    const process_tree_collector_t* collector = nullptr;
    // Decides whether the state document gives the duration in cycles or nanoseconds.
    bool cycle_counting = false;
};

enum class core_outcome_t { done, cancelled };

// Reads a core's files in order as one continuous record sequence. Records the producer cannot use
// yet stay at the front of the buffer, and the next read is appended behind them, even when it
// comes from the next file. The range is widened only if the core is completed and had records.
core_outcome_t process_core(generation_t& generation, std::uint32_t core,
                            const std::vector<std::filesystem::path>& files, std::vector<qerb_record_t>& buffer,
                            file_progress_t& progress, const cancellation_predicate_t& cancellation,
                            time_range_t& range)
{
    auto& producer = *generation.producer;
    // The first file's flags set the register mode for all files of the core.
    const auto flags = probe_trace_content_flags(files.front());
    producer.start_core(core, flags.register_mode);

    std::uint64_t count = 0;
    bool has_records = false;
    for (const auto& file : files) {
        // A trace state serves one file once, so each file gets its own handle, which closes it at
        // the end of the loop body.
        qerb_trace_handle_t trace(0);
        qerb_record_t header{};
        open_trace_file(trace, file, header);
        progress.start_file();
        for (;;) {
            if (cancellation.is_cancelled()) {
                return core_outcome_t::cancelled;
            }
            // This happens when the producer consumed nothing from a full buffer. A read with no
            // room could bring no record, and its 0 would look like the end of the file.
            if (count == record_buffer_records) {
                throw qerb_exception_t("QERB data buffer could not be processed");
            }
            const auto read = read_trace_records(trace, buffer.data() + count, record_buffer_records - count);
            progress.at(trace.position());
            if (read == 0) {
                break;
            }
            has_records = true;
            const auto available = count + read;
            const auto consumed = producer.produce(buffer.data(), available);
            // Without this check the unsigned subtraction below would wrap to a huge count.
            if (consumed > available) {
                throw qerb_exception_t(
                    "QERB record consumer claimed to have processed more records than were in the buffer");
            }
            // With 10 records left over, 100 read and 90 consumed, 20 remain and move to the
            // front. The source and target can overlap, hence memmove; if nothing was consumed
            // they are already in place.
            count = available - consumed;
            if (consumed != 0 && count != 0) {
                std::memmove(buffer.data(), buffer.data() + consumed, count * sizeof(qerb_record_t));
            }
        }
    }
    // No further read can complete the leftover records, so they are handed over with the end of
    // the core.
    const auto core_range = producer.finish_core(buffer.data(), count);
    if (cancellation.is_cancelled()) {
        return core_outcome_t::cancelled;
    }
    // A core whose files hold only their headers has no time: its empty
    // range would move the start of the trace to 0.
    if (!has_records) {
        return core_outcome_t::done;
    }
    range.first = std::min(range.first, core_range.first);
    range.last = std::max(range.last, core_range.last);
    return core_outcome_t::done;
}

// Steps inside the protected region, up to the documents.
std::optional<time_range_t> generate(generation_t& generation, const qerb_trace_xml_t& model,
                                     const analysis_options_t& options, const cancellation_predicate_t& cancellation,
                                     percent_progress_monitor_wrapper_t& monitor)
{
    // The first file of the first core decides the timing for the whole trace. The caller has
    // already turned away an empty data_files, so begin can be dereferenced.
    const auto first_flags = probe_trace_content_flags(first_data_file(model, model.data_files.begin()->first));

    // Timestamps are used only if the trace has them and the options do not ask for cycle
    // counting.
    if (first_flags.has_timing_data && !options.qerb_cycle_counting) {
        generation.producer = std::make_unique<timestamp_counting_record_producer_t>();
    } else {
        generation.cycle_counting = true;
        generation.producer = std::make_unique<cycle_counting_record_producer_t>();
        generation.warnings.add_warning(
            "Accuracy Warning",
            "This trace does not contain any usable timing data. Cycle counting will be used instead. Timeline "
            "accuracy may be affected.",
            warning_severity_t::medium, warning_category_t::qerb);
    }

    auto& producer = *generation.producer;
    auto* context_switches = generation.streams->counter_stream(qerb_counter_kind_t::context_switches);
    VANTOR_ASSERT_MSG(context_switches != nullptr, "ctx_switch_stream != nullptr");
    producer.add_consumer(std::make_unique<context_switch_counter_t>(*context_switches));
    auto* instructions = generation.streams->counter_stream(qerb_counter_kind_t::instructions);
    VANTOR_ASSERT_MSG(instructions != nullptr, "instr_stream != nullptr");
    producer.add_consumer(std::make_unique<instruction_counter_t>(*instructions));
    if (model.collect_linux_syscalls) {
        auto tracker = std::make_unique<syscall_tracker_t>(first_flags.register_mode);
        // The pointer is taken before ownership moves to the producer, because the events are
        // needed when the outputs are written.
        generation.syscalls = tracker.get();
        producer.add_consumer(std::move(tracker));
    }
    auto collector = std::make_unique<process_tree_collector_t>(*generation.streams);
    // The mapping must be loaded before the first record, since the collector looks up processes
    // and names at each context switch.
    read_pid_tid_mapping_file(model.pid_tid_mapping_file, collector->thread_id_map(), generation.warnings);
    generation.collector = collector.get();
    producer.add_consumer(std::move(collector));

    file_progress_t progress(monitor, total_trace_size(model));
    // The range starts inverted, so the first core with records replaces both ends: one core from
    // 100 to 900 gives exactly 100 and 900.
    time_range_t range{~std::uint64_t{0}, 0};
    for (const auto& [core, files] : model.data_files) {
        monitor.set_label("Processing files");
        if (files.empty()) {
            throw qerb_exception_t("No data file for core " + std::to_string(core));
        }
        std::vector<qerb_record_t> buffer(record_buffer_records);
        if (process_core(generation, core, files, buffer, progress, cancellation, range) == core_outcome_t::cancelled) {
            // An empty result means cancelled; failures leave as exceptions instead.
            return std::nullopt;
        }
    }
    if (range.first > range.last) { // no core had a record
        range = {0, 0};
    }
    return range;
}

} // namespace

db_generation_pair_t generate_db_worker(percent_progress_monitor_factory_t& progress, executor_interface_t&,
                                        cancellation_predicate_t& cancellation,
                                        const capture_directory_t& capture_directory, const analysis_options_t& options)
{
    // This runs before the protected region, so an error in the trace description goes straight to
    // generate_db with no folder to clean up.
    const auto model = read_qerb_trace_xml(capture_directory.root / "qerb-trace.xml");
    if (model.data_files.empty()) {
        return no_result(analysis_result_t::failed_to_create_db_directory);
    }
    // Without timestamps each core could only count its own cycles, and those counts cannot be
    // lined up between cores.
    if (model.data_files.size() > 1 && !all_traces_have_timing_data(model)) {
        return no_result(analysis_result_t::time_stamps_missing_for_multi_core_files);
    }

    auto monitor = progress.create("QERB Trace Processing");
    const auto db_directory = capture_directory.db_directory();
    std::filesystem::create_directories(db_directory);
    // Declared outside the try block so that the handler can still release the writers and close
    // the root.
    generation_t generation(capture_directory, total_trace_size(model));

    try {
        const auto range = generate(generation, model, options, cancellation, monitor);
        if (!range) {
            // The folder stays behind without a state document, so what is in it does not count as
            // a complete database.
            return no_result(analysis_result_t::cancelled);
        }
        monitor.complete();
        if (model.collect_linux_syscalls) {
            // Made only now because the timeline is written from the finished set of events, after
            // the last core.
            generation.cam = std::make_unique<cam_writer_t>(*generation.root);
        }
        write_qerb_database_outputs({model, generation.streams->registry(), *generation.collector, generation.warnings,
                                     *range, generation.syscalls, generation.cam.get()},
                                    db_directory);

        // state.xml marks a complete database: only once every stream and
        // both database files are closed without error.
        if (generation.cam) {
            generation.cam->close();
        }
        generation.streams->close_scheduler_stream();
        // The outputs above still read the collector and the tracker, so the writers can be
        // released only after them, and must be before the root closes.
        generation.release_writers();
        generation.root->close();
        // Last chance to cancel. Once the state document is written, the database counts as
        // complete.
        if (cancellation.is_cancelled()) {
            return no_result(analysis_result_t::cancelled);
        }
        // The duration is the length of the merged range: a trace from 1000 to 5000 gives 4000.
        vantor::analysis::db::write::write_state_metadata(
            db_directory, "", model.name, static_cast<std::int64_t>(range->last - range->first),
            generation.cycle_counting ? vantor::analysis::db::time_unit_t::cycles
                                      : vantor::analysis::db::time_unit_t::nanoseconds,
            false, false);
    } catch (const qerb_exception_t& failure) {
        // Writers go first here too, since they write through the root that is closed next.
        generation.release_writers();
        VANTOR_LOG(error) << "Error while generating database - cleaning up now.";
        VANTOR_LOG(error) << "Database generation error was: " << failure.what();
        try {
            // A failed close is only logged, so it cannot replace the first error or stop the
            // cleanup.
            generation.root->close();
        } catch (const std::exception& close_failure) {
            VANTOR_LOG(error) << "Database could not be closed: " << close_failure.what();
        }
        // The root owns the two file sinks and must be gone before the folder is removed, as files
        // still open could block the removal.
        generation.root.reset();
        remove_db_directory(capture_directory);
        return no_result(analysis_result_t::failed_to_create_db_directory);
    }

    // The result is built from the document read back from disk, the same source the reuse path in
    // generate_db relies on.
    auto state = vantor::analysis::db::read::read_state_metadata(db_directory);
    VANTOR_ASSERT_MSG(state.has_value(), "Capture metadata is unexpectedly invalid");
    const bool regenerate_reports = true;
    return {vantor::analysis::make_db_generation_result(capture_directory, std::move(*state), {}, {}, {},
                                                        regenerate_reports),
            analysis_result_t::success};
}

db_generation_pair_t generate_db(const capture_directory_t& capture_directory, const analysis_options_t& options,
                                 cancellation_predicate_t& cancellation, executor_interface_t& executor)
{
    // Reuse needs both an option that allows it and a usable stored state; if either is missing,
    // the code goes on to rebuild.
    if (!options.regenerate_database) {
        if (auto state = vantor::analysis::db::read::reusable_database_state(capture_directory,
                                                                             ::vantor::db::all_features_policy())) {
            VANTOR_LOG(info) << "Database already generated - Skipping";
            const bool regenerate_reports = false;
            return {vantor::analysis::make_db_generation_result(capture_directory, std::move(*state), {}, {}, {},
                                                                regenerate_reports),
                    analysis_result_t::success};
        }
    }
    // Leftovers of an earlier or cancelled run must be gone before new files are written.
    if (!remove_db_directory(capture_directory)) {
        return no_result(analysis_result_t::failed_to_create_db_directory);
    }

    std::optional<db_generation_pair_t> result;
    std::exception_ptr failure;
    // The task holds references to the locals above, so it must have finished by the time
    // run_inline returns.
    executor.run_inline(
        make_simple_executor_task([&](percent_progress_monitor_factory_t& progress, executor_interface_t& runner) {
            try {
                result = generate_db_worker(progress, runner, cancellation, capture_directory, options);
            } catch (...) {
                // The exception is carried out of the task by hand, so that the caller gets the
                // original one whatever the executor does with exceptions.
                failure = std::current_exception();
            }
        }));
    // Checked before the assertion, because a failed worker leaves the result empty.
    if (failure) {
        std::rethrow_exception(failure);
    }
    VANTOR_ASSERT_MSG(result.has_value(), "executor ran the qerb generation");
    return std::move(*result);
}

} // namespace vantor::qerb::analysis
