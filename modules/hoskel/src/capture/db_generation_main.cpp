/*
 * Turns hoskel.raw of a capture directory into index.db and data.db, with the documents that
 * describe them. The raw file is mapped, its header read and its records put in time order before
 * anything is written. walk_records then decodes the records and hands them to a consumer that
 * feeds the streams of database_t, while the thread map, path pool and warnings gather what the
 * documents need. The documents follow the walk, then the files are closed, and the state metadata
 * comes last, so a run that ends early has none.
 */
#include "hoskel/capture/db_generation_main.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

#include "analysis/db/write/metadata/db_applications_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_counters_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_devices_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_executable_paths_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_state_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_warnings_metadata_writer.hpp"
#include "analysis/db/write/metadata/summary_txt_writer.hpp"
#include "core/assertion_failure.hpp"
#include "core/binary_file_sink.hpp"
#include "core/extended_length_path.hpp"
#include "core/mapped_file.hpp"
#include "core/warning_tracker.hpp"
#include "db/db_feature_flags.hpp"
#include "analysis/images/image_metadata_directory.hpp"
#include "elfdwarf/file.hpp"
#include "hoskel/capture/record_walk.hpp"
#include "hoskel/capture/v1/capture_backtrace_writer.hpp"
#include "hoskel/capture/v1/counter_map.hpp"
#include "hoskel/capture/v1/db_writer_event_consumer.hpp"
#include "hoskel/capture/v1/unique_thread_map.hpp"
#include "hoskel/codec/find_header_magic.hpp"
#include "hoskel/codec/v1/record_codec.hpp"
#include "hoskel/recordbuffer/record_buffer.hpp"
#include "hoskel/recordbuffer/timestamp_order.hpp"

namespace vantor::hoskel::capture {
namespace {

namespace fs = std::filesystem;
using ozqformat::capture::delta_timestamp_t;
using ::vantor::analysis::analysis_result_t;

// The machine number used throughout the documents. The capture backtrace writer opens its streams
// with 0 as well, and the two have to agree.
constexpr vm_uid_t vm{0};
constexpr std::uint64_t chunk_alignment = 64;

// The documents of a walk that ended: devices.xml to summary.txt, in that
// order, into the db directory.
void write_documents(const fs::path& db_directory, const v1::counter_map_t& counter_map,
                     const v1::unique_thread_map_t& thread_map,
                     const ::vantor::analysis::db::write::executable_path_pool_t& pool,
                     const warning_tracker_t& warnings, std::int64_t earliest_time, std::int64_t latest_time)
{
    namespace write = ::vantor::analysis::db::write;
    // Shared by the devices document and the summary, so that both describe the same cores.
    const ::vantor::analysis::db::device_cpus_t cores = counter_map.make_device_cores(vm);
    write::device_metadata_writer_t(counter_map.cluster_names(), cores).save(db_directory);

    write::counters_metadata_writer_t counters;
    // The callback is given series ids, and find_series is dereferenced at once, so each id below
    // series_count() must resolve in the map.
    counters.add_printed_static_counters(
        static_cast<std::uint64_t>(vm), counter_map.series_count(),
        [&counter_map](std::size_t id, write::static_counter_t& counter) {
            counter.counter = *counter_map.find_series(static_cast<std::uint32_t>(id));
            counter.key = static_cast<std::uint32_t>(counter.counter.key);
            // Only a per_core series spans several devices. If max_core_no() is 7, such a series
            // gets 7 and a series of another mode gets 0.
            counter.max_device_no =
                counter.counter.common.mode != counter_mode_t::per_core ? 0 : counter_map.max_core_no();
        });
    counters.save(db_directory);

    // Backtrace frames refer to these entries by id, so the pool is written out after the walk,
    // when no record can add another path.
    write::executable_paths_metadata_writer_t paths(pool.kernel_build_id);
    for (const ::vantor::analysis::db::executable_path_t& entry : pool.entries()) {
        paths.add_path(entry, true);
    }
    paths.save(db_directory);

    write::applications_metadata_writer_t(thread_map.export_process_model(vm)).save(db_directory);
    write::kernel_symbols_metadata_writer_t().save(db_directory);

    // Holds the warnings gathered up to here, from indexing to the end of the walk.
    write::warnings_metadata_writer_t warnings_document;
    warnings_document.add_warnings(warnings);
    warnings_document.save(db_directory);

    // A negative time counts as not set, and one such value clears both. Times 500 and 2500 give
    // start 500, end 2500 and a duration of 2000; with -1 in either place all three are 0. The
    // assertion below therefore holds by construction.
    const bool range_set = earliest_time >= 0 && latest_time >= 0;
    const std::int64_t start = range_set ? earliest_time : 0;
    const std::int64_t end = range_set ? latest_time : 0;
    VANTOR_ASSERT_MSG(delta_timestamp_t{start} >= delta_timestamp_t::zero,
                      "earliest_timestamp >= delta_timestamp_t::zero");
    write::virtual_machines_metadata_writer_t machines;
    machines.add_vm(vm, delta_timestamp_t{start}, 0, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end),
                    std::nullopt, false);
    machines.save(db_directory);

    ::vantor::analysis::write_summary_txt(db_directory, end - start, cores, std::nullopt, {}, {});
}

// What the walk owns from the db directory on: the root over the two files
// and the streams opened in it.
struct database_t {
    database_t(const ::vantor::analysis::capture_directory_t& capture_directory,
               const backtrace_writer_factory_t& make_backtrace_writer,
               ::vantor::analysis::db::write::counter_split_budget_t counter_budget)
        : root(::vantor::db::all_features_policy(),
               std::make_unique<binary_file_sink_t>(to_extended_length_path(capture_directory.index_db_path())),
               std::make_unique<binary_file_sink_t>(to_extended_length_path(capture_directory.data_db_path())),
               chunk_alignment),
          streams(root, make_backtrace_writer(root), std::move(counter_budget))
    {}

    // The streams first, then the root: index.db and data.db are complete
    // when this returns.
    void close(std::int64_t last_time)
    {
        streams.close(last_time);
        root.close();
    }

    // Declared before streams, which are built over it: members are constructed in this order and
    // destroyed in reverse. Swapped, make_backtrace_writer would be handed a root that does not
    // exist yet.
    v1::capture_root_t root;
    v1::capture_db_streams_t streams;
};

} // namespace

// Makes image entries from the files on disk, for a capture whose header lists none. Each
// executable section becomes one entry: address 0x8000, size 0x400 and file offset 0x1000 give
// map_address 0x8000, map_length 0x400 and image_address 0x1000. A file with two such sections
// gives two entries under one path; a file with none leaves only its name.
directory_images_t collect_directory_images(const ::vantor::analysis::capture_directory_t& capture_directory)
{
    directory_images_t result;
    for (const auto& [file_name, file] :
         ::vantor::analysis::images::list_image_files(capture_directory.images_directory())) {
        // Refers to the string stored in result.names, not to the listing's own, which is gone
        // after the loop. The set travels with the entries that take their path from it.
        const std::string& name = *result.names.insert(file_name).first;
        const elfdwarf::file_t image(to_extended_length_path(fs::absolute(file)));
        for (const elfdwarf::section_record_t& section : elfdwarf::get_sections(image.elf())) {
            if (section.is_executable()) {
                // A file on disk does not tell when or by which task it was mapped, so both are 0.
                result.images.push_back({.timestamp = 0,
                                         .task_id = 0,
                                         .map_address = section.address(),
                                         .map_length = section.size(),
                                         .image_address = section.file_offset(),
                                         .path = name});
            }
        }
    }
    return result;
}

analysis_result_t db_generation_main(const ::vantor::analysis::capture_directory_t& capture_directory,
                                     progress_monitor_t<hoskel_progress_step_t>& progress, const stop_request_t& cancel,
                                     const backtrace_writer_factory_t& make_backtrace_writer)
{
    const fs::path capture_file = capture_directory.root / "hoskel.raw";
    // Tested before the file is mapped, so that a wrong directory gives a result code and nothing
    // is created in it.
    if (!fs::is_directory(capture_directory.root) || !fs::is_regular_file(capture_file)) {
        return analysis_result_t::invalid_capture_path;
    }
    // The header and the record buffer are made from this mapping, so it is declared before them
    // and released after them.
    const mapped_file_t mapping(capture_file);
    const byte_span_t bytes = mapping.span();
    const codec::header_magic_t type_and_version = codec::find_header_magic(bytes);
    if (!type_and_version.found) {
        return analysis_result_t::invalid_capture_path;
    }
    // The magic need not sit at byte 0. With an offset of 16 and a header_size of 32, the header
    // data is read from byte 48.
    const codec::v1::header_data_t header = codec::v1::read_header_data(
        type_and_version,
        bytes.subspan(static_cast<std::size_t>(type_and_version.offset + type_and_version.header_size)));
    const std::unique_ptr<recordbuffer::record_buffer_t> record_buffer = recordbuffer::create_record_buffer(
        header.data_store_type, type_and_version, header.data_store_params, header.file_contents_after_header);
    VANTOR_ASSERT_MSG(record_buffer != nullptr, "record_buffer != nullptr");

    progress.set_step(hoskel_progress_step_t::indexing, 0, 0);
    warning_tracker_t warnings;
    const std::vector<recordbuffer::timestamp_index_entry_t> index =
        recordbuffer::build_timestamp_order(cancel, *record_buffer, warnings);
    // Tested before the index is used, as a stopped ordering may be incomplete, and before the
    // database directory is made, so there is nothing to undo.
    if (cancel.is_cancelled()) {
        return analysis_result_t::cancelled;
    }

    progress.set_step(hoskel_progress_step_t::database_generation, 0, 0);
    // The index is in time order, so its front is the earliest record, and walk_records asserts
    // that no entry lies before it. A capture without records gives 0 and still gets its
    // documents.
    const std::uint64_t first_timestamp = index.empty() ? 0 : index.front().timestamp;
    const v1::counter_map_t counter_map(header);
    // One warning stands for all the texts cut, however many there were.
    if (counter_map.texts_cut()) {
        warnings.add_warning("Long counter texts cut",
                             "Custom chart and series names, units and descriptions longer than " +
                                 std::to_string(v1::max_custom_series_text) + " bytes were cut to that length.",
                             warning_severity_t::low, warning_category_t::corruption);
    }
    codec::v1::record_codec_t codec(header, counter_map, first_timestamp);

    std::error_code error;
    // create_directories also returns false for a directory that already exists, so false is a
    // failure only if no directory is there afterwards. Passing error keeps it from throwing.
    const bool created = fs::create_directories(capture_directory.db_directory(), error);
    if (!created && !fs::is_directory(capture_directory.db_directory())) {
        return analysis_result_t::failed_to_create_db_directory;
    }
    // The counter consumers' stretches are bounded by the size of hoskel.raw.
    database_t database(capture_directory, make_backtrace_writer,
                        ::vantor::analysis::db::write::counter_split_budget_t(
                            bytes.size(), [&warnings](warning_t warning) { warnings.add_warning(std::move(warning)); }));

    // Kept in a local rather than passed as a temporary, so that the names and images last as long
    // as the thread map built from them.
    const directory_images_t fallback =
        header.images.empty() ? collect_directory_images(capture_directory) : directory_images_t();
    ::vantor::analysis::db::write::executable_path_pool_t pool;
    v1::unique_thread_map_t thread_map(header, pool, fallback.images, warnings);
    v1::db_writer_event_consumer_t consumer(header, counter_map, thread_map, warnings, database.streams);

    // A cancelled walk still closes its streams and files, but gets neither documents nor state
    // metadata. The callers of run_db_generation remove the directory when they see the result.
    if (walk_records(index, *record_buffer, codec, consumer, cancel, progress) == walk_outcome_t::cancelled) {
        database.close(consumer.latest_time());
        return analysis_result_t::cancelled;
    }

    const fs::path db_directory = capture_directory.db_directory();
    write_documents(db_directory, counter_map, thread_map, pool, warnings, consumer.earliest_time(),
                    consumer.latest_time());
    database.close(consumer.latest_time());
    // Same rule as in write_documents: 500 and 2500 give 2000 nanoseconds, and a negative time on
    // either side gives 0.
    const std::int64_t stop_time = consumer.earliest_time() >= 0 && consumer.latest_time() >= 0
                                       ? consumer.latest_time() - consumer.earliest_time()
                                       : 0;
    ::vantor::analysis::db::write::write_state_metadata(db_directory, "", header.name, stop_time,
                                                        ::vantor::analysis::db::time_unit_t::nanoseconds, false, false);
    progress.set_step(hoskel_progress_step_t::finished, 0, 0);
    return analysis_result_t::success;
}

// A factory rather than a finished writer, because the writer needs the root, which exists only
// once database_t is being constructed.
backtrace_writer_factory_t capture_backtrace_streams()
{
    return [](v1::capture_root_t& root) { return v1::make_capture_backtrace_writer(root); };
}

analysis_result_t db_generation_main(const ::vantor::analysis::capture_directory_t& capture_directory,
                                     progress_monitor_t<hoskel_progress_step_t>& progress, const stop_request_t& cancel)
{
    return db_generation_main(capture_directory, progress, cancel, capture_backtrace_streams());
}

} // namespace vantor::hoskel::capture
