// The CAM report: the analysis pass over 10^6 job start/stop pairs of one
// stream pair (one job in ten lasts longer than the index's key span, so its
// entry arrives out of order and blocks are sorted before they are written),
// against a plain walk over the same capture streams that only decodes each
// record's tag and fields; and the load of the finished report database, as
// a reuse and as a regeneration would find it.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/cam/cam_stream_processor.hpp"
#include "analysis/db/codec/cam_capture_record.hpp"
#include "analysis/db/write/cam/db_cam_event_streams.hpp"
#include "analysis/report/cam_metadata.hpp"
#include "core/binary_file_sink.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/mapped_file.hpp"
#include "core/warning_tracker.hpp"
#include "db/db_feature_flags.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_structure_base.hpp"
#include "temporary_directory.hpp"
#include "testing/quiet_step_monitor.hpp"

namespace {

using namespace vantor;
namespace cam = vantor::analysis::cam;
namespace capture = vantor::db::codec;
using capture_root_t = vantor::db::write::capture_db_root_t<>;

// Starts run from 0 to 9,999,990 in steps of job_spacing. A long job spans 200,000 starts, a tenth
// of them long, so about 20,000 long jobs are open at once; changing the spacing changes that too.
constexpr std::int64_t job_pairs = 1'000'000;
constexpr std::int64_t job_spacing = 10;
constexpr std::int64_t short_job = 5;
// Longer than the span after which a block of entries is written.
constexpr std::int64_t long_job = 2'000'000;
constexpr std::uint32_t view = 20220613;
constexpr std::uint32_t track = 1;

// Gives the stream writer the one lookup it asks of its tracker, answering each thread id with
// itself, so no thread table has to be filled first.
struct flat_tracker_t {
    unique_thread_id_t get_process_utid(unique_thread_id_t utid) const noexcept { return utid; }
};

using null_progress_t = vantor::testing::quiet_step_monitor_t<simple_progress_step_t>;

// The capture database, written once for the whole run.
struct cam_capture_t {
    // Declared before the reader, so it is destroyed after it: the reader is gone before the
    // directory that holds its files.
    vantor::testing::temporary_directory_t directory;
    std::unique_ptr<cam::capture_db_reader_t> reader;
    std::int64_t records = 0;

    // Works in two steps: the inner block writes and closes both files, then they are mapped and
    // opened for reading. The writers live only in that block, so nothing is still being written
    // when the reader opens the files.
    cam_capture_t()
    {
        {
            capture_root_t root(vantor::db::all_features_policy(),
                                std::make_unique<binary_file_sink_t>(directory.path() / "index.db"),
                                std::make_unique<binary_file_sink_t>(directory.path() / "data.db"),
                                vantor::db::db_data_chunk_alignment);
            const flat_tracker_t tracker;
            analysis::db::write::db_cam_event_streams_t<flat_tracker_t, capture_root_t> streams(root, vm_uid_t{0},
                                                                                                tracker);
            const auto process = unique_thread_id_t::system_wide;
            streams.write_to_process(0, view, process, capture::cam_view_definition_record_t{view, -1, "Timeline"});
            streams.write_to_process(0, view, process,
                                     capture::cam_track_definition_record_t{capture::cam_invalid_uid, track, "Queue"});
            // Starts and stops in time order.
            std::vector<std::pair<std::int64_t, std::uint32_t>> stops;
            stops.reserve(job_pairs);
            // Stop times are worked out first because they do not follow start order. Job 0 starts
            // at 0 and stops at 2,000,000, while job 1 starts at 10 and stops at 15.
            for (std::int64_t i = 0; i < job_pairs; ++i) {
                const auto start = i * job_spacing;
                stops.emplace_back(start + (i % 10 == 0 ? long_job : short_job), static_cast<std::uint32_t>(i));
            }
            // Pairs compare by time first, then by job number. Equal times do not occur with these
            // constants: long jobs stop at multiples of 100, short ones at times ending in 5.
            std::sort(stops.begin(), stops.end());
            std::size_t next_stop = 0;
            // Writes the pending stops up to and including the given time. next_stop is kept
            // between calls, so each stop is written once and the sorted list is passed over a
            // single time.
            const auto write_stops_until = [&](std::int64_t time) {
                while (next_stop < stops.size() && stops[next_stop].first <= time) {
                    streams.write_to_process(stops[next_stop].first, view, process,
                                             capture::cam_job_stop_record_t{stops[next_stop].second});
                    ++next_stop;
                }
            };
            for (std::int64_t i = 0; i < job_pairs; ++i) {
                const auto start = i * job_spacing;
                // Stops due at or before this start go first, which keeps the records in time
                // order. At 2,000,000 the stop of job 0 is written before the start of job
                // 200,000, which has the same time.
                write_stops_until(start);
                streams.write_to_process(start, view, process,
                                         capture::cam_job_start_record_t{track, static_cast<std::uint32_t>(i), 0,
                                                                         i % 2 == 0 ? "draw" : "compute", "pass"});
            }
            // The last start is at 9,999,990, and later stops are still pending: the final short
            // job's at 9,999,995 and those of the 20,000 long jobs started from 8,000,000 on.
            write_stops_until(INT64_MAX);
            streams.close();
            root.close();
        }
        // Mapped just for parsing: this mapping ends with the constructor, while that of data.db
        // is handed to the page file inside the reader.
        const mapped_file_t index(directory.path() / "index.db");
        reader = vantor::db::read::open_db_root<vantor::db::db_root_type_key_t>(
            vantor::db::read::open_db_page_file(mapped_file_t(directory.path() / "data.db")),
            vantor::db::read::parse_db_metadata_file(vantor::db::all_features_policy(), index.span()));
        // The two definitions plus a start and a stop for each pair, 2,000,002 in all; it is the
        // item count of one iteration.
        records = 2 + 2 * job_pairs;
    }

    cam::capture_cam_directory_t cam_directory() const
    {
        return cam::capture_cam_directory_t(*reader, reader->child_directory_id(vantor::db::db_root_type_key_t::cam),
                                            vantor::db::db_node_kind_t::directory);
    }
};

const cam_capture_t& shared_capture()
{
    // Built on the first call and shared by later ones, so the costly writing happens once. The
    // benchmarks fetch it before their timing loop, which keeps that cost out of the results.
    static const cam_capture_t capture;
    return capture;
}

// Writes the report database into the directory and closes it.
void run_analysis(const cam_capture_t& capture, const std::filesystem::path& directory)
{
    using report_root_t = vantor::db::write::report_db_root_t<binary_file_sink_t>;
    report_root_t root(std::make_unique<binary_file_sink_t>(directory / "index.db"),
                       std::make_unique<binary_file_sink_t>(directory / "data.db"));
    auto report_directory = root.root_directory<cam::cam_stream_counter_t>(vantor::db::report_root_type_key_t::cam);
    null_progress_t progress;
    cancellation_predicate_t cancellation;
    warning_tracker_t warnings;
    // Only definitions, starts and stops were written to the capture, so the processor passed for
    // render stages reads nothing and just returns true.
    const cam::render_stage_stream_processor_t no_render_stages =
        [](cam::cam_analysis_context_t&, vm_uid_t, cam::cam_stream_reader_t&,
           std::unique_ptr<cam::cam_stream_reader_t>&) { return true; };
    // A false result is turned into an exception, so that a pass cut short is not timed as if it
    // were a whole one.
    if (!cam::run_cam_analysis(*capture.reader, report_directory, progress, cancellation, capture.cam_directory(),
                               warnings, no_render_stages)) {
        throw std::runtime_error("the analysis stopped");
    }
    root.close();
}

// Every iteration writes a new report into its own temporary directory, so none finds files of an
// earlier one. Creating and removing the directory falls inside the timed loop.
void bm_cam_analysis_phase_one(benchmark::State& state)
{
    const auto& capture = shared_capture();
    for (auto _ : state) {
        vantor::testing::temporary_directory_t report;
        run_analysis(capture, report.path());
    }
    state.SetItemsProcessed(state.iterations() * capture.records);
}

// The same streams walked with a cursor, each record decoded and nothing
// else done: the floor under the analysis.
void bm_plain_cursor_walk_with_tag_decoding(benchmark::State& state)
{
    const auto& capture = shared_capture();
    const auto& reader = *capture.reader;
    const auto cam_directory = capture.cam_directory();
    for (auto _ : state) {
        std::uint64_t tags = 0;
        // Key 0 is the VM number used when the capture was written; below it, the directory under
        // key 1 holds the two streams, found by keys 0 and 1.
        const auto vm = vantor::db::read::find_child(reader.contents().directories, cam_directory.id(), 0);
        const auto pair = vantor::db::read::find_child(reader.contents().directories, vm, 1);
        for (std::uint64_t kind = 0; kind < 2; ++kind) {
            cam::cam_stream_reader_t stream(reader,
                                            vantor::db::read::find_child(reader.contents().streams, pair, kind));
            for (; stream.has_current(); stream.advance()) {
                // Summing the index of each decoded record, and handing the sum to DoNotOptimize,
                // keeps the compiler from dropping the decoding.
                tags += capture::read_cam_capture_record(stream.current_record()).index();
            }
        }
        benchmark::DoNotOptimize(tags);
    }
    state.SetItemsProcessed(state.iterations() * capture.records);
}

// The load of a finished report: the index parsed, each stream's
// definitions read into its view.
void bm_cam_report_load(benchmark::State& state)
{
    const auto& capture = shared_capture();
    vantor::testing::temporary_directory_t report;
    run_analysis(capture, report.path());
    for (auto _ : state) {
        const mapped_file_t index(report.path() / "index.db");
        const auto root = vantor::db::read::open_db_root<vantor::db::report_root_type_key_t>(
            vantor::db::read::open_db_page_file(mapped_file_t(report.path() / "data.db")),
            vantor::db::read::parse_db_metadata_file(vantor::db::no_features_policy(), index.span()));
        warning_tracker_t warnings;
        const auto cam = root->child_directory_id(vantor::db::report_root_type_key_t::cam);
        std::size_t views = 0;
        for (const auto& [key, id] : root->contents().streams.at(cam)) {
            // Starts empty for each stream and is filled as its definitions are read, so a stream
            // that yields no view adds nothing to the count.
            std::optional<analysis::report::cam_view_metadata_t> view_metadata;
            for (const auto& record : root->find_keyed_records(id)) {
                analysis::report::read_cam_metadata({view_metadata, warnings}, static_cast<std::int64_t>(record.key),
                                                    root->read(record.offset, record.size));
            }
            views += view_metadata ? 1 : 0;
        }
        benchmark::DoNotOptimize(views);
    }
}

BENCHMARK(bm_cam_analysis_phase_one)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_plain_cursor_walk_with_tag_decoding)->Unit(benchmark::kMillisecond);
BENCHMARK(bm_cam_report_load)->Unit(benchmark::kMicrosecond);

} // namespace
