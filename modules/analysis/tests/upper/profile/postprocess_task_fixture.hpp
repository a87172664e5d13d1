/*
 * Encodes sample records by hand as packed integers, stores them through the database writer, runs
 * the task on the result and decodes what the report then holds, so that a test can compare plain
 * values. write_capture has to come first: it leaves capture open, and the other steps reach the
 * stream through that reader. append_stream_blocks may then extend the index before run starts the
 * task. Capture and report live in separate temporary directories, and each writer is closed and
 * destroyed before its files are mapped for reading.
 */
#pragma once

// A small capture database of one thread's backtrace stream, and the
// post-processing task run over it into a fresh report database.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <vector>

#include "analysis/db/read/metadata/db_counters_metadata_reader.hpp"
#include "analysis/db/read/metadata/db_virtual_machines_metadata_reader.hpp"
#include "analysis/profile/backtrace_postprocess_operation.hpp"
#include "core/binary_file_sink.hpp"
#include "core/codec/packed_int.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/executor_interface.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/mapped_file.hpp"
#include "db/db_format.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_structure_base.hpp"
#include "mapper_fixture.hpp"
#include "temporary_directory.hpp"

namespace vantor::analysis::profile::testing {

constexpr vm_uid_t vm{0};
constexpr unique_thread_id_t thread{42};

// Keeps the percentages in the order of the calls, repeats included, so that a test can check the
// whole sequence; labels and warnings are dropped.
struct recorded_progress_t final : percent_progress_monitor_t {
    void set_label(std::string_view) override {}
    void set_percent(std::uint8_t percent) override { percents.push_back(percent); }
    void complete() override { completed = true; }
    void warning(std::string_view) override {}

    std::vector<int> percents;
    bool completed = false;
};

inline void put(std::vector<std::uint8_t>& out, std::int64_t value)
{
    std::uint8_t buffer[codec::max_packed_int_size];
    const std::size_t size = codec::pack_packed_int(value, std::span<std::uint8_t>(buffer));
    out.insert(out.end(), buffer, buffer + size);
}

// A capture sample record without registers.
inline std::vector<std::uint8_t> capture_record(std::uint32_t sample_key, std::uint32_t classification,
                                                const std::vector<std::pair<std::uint64_t, std::int64_t>>& frames,
                                                const std::vector<std::pair<std::uint32_t, std::int64_t>>& counters,
                                                std::int64_t duration = 0)
{
    // The fields carry no tags, so their order is the format and a count has to precede each list.
    // With two frames and one counter the record is 14 packed values and one raw byte: five
    // values, the byte, the count 2, four values, the count 1, two values and the duration.
    std::vector<std::uint8_t> out;
    put(out, sample_key);
    put(out, classification);
    put(out, 4); // wait_io, for off-CPU samples
    put(out, 0);
    put(out, 0);
    out.push_back(1);
    put(out, static_cast<std::int64_t>(frames.size()));
    for (const auto& [address, path] : frames) {
        // An address with its top bit set turns negative here but keeps its bits.
        put(out, static_cast<std::int64_t>(address));
        put(out, path);
    }
    put(out, static_cast<std::int64_t>(counters.size()));
    for (const auto& [key, value] : counters) {
        put(out, key);
        put(out, value);
    }
    put(out, duration);
    return out;
}

// The timestamp and sequence form the index key of one record; the record holds encoded bytes, as
// capture_record returns them.
struct capture_entry_t {
    std::int64_t timestamp;
    std::uint64_t sequence;
    std::vector<std::uint8_t> record;
};

// Members are initialized in declaration order, and later initializers read earlier ones: mapper
// needs model, counters and vms, while pool and app_id need model. Moving a user above what it
// needs would read a member before it is constructed.
struct fixture_t {
    testing::mapping_model_t model;
    vantor::testing::temporary_directory_t capture_dir;
    vantor::testing::temporary_directory_t report_dir;
    const db::read::counters_metadata_t counters;
    const backtrace_sample_mapper_t::vm_records_t vms{{vm, {.duration = 1000}}};
    backtrace_sample_mapper_t mapper{counters, model.kernel_symbols, vms, model.resolver};
    images::image_map_pool_t pool{model.warnings, model.const_map, model.state};
    std::int64_t app_id = static_cast<std::int64_t>(model.app->id);

    // Null until open_capture has run; stream_blocks, stream_id and run dereference it, so they
    // need a written capture first.
    std::unique_ptr<capture_db_reader_t> capture;
    std::uint64_t vm_directory = 0;

    void write_capture(const std::vector<capture_entry_t>& entries)
    {
        using root_t = ::vantor::db::write::capture_db_root_t<>;
        {
            root_t root(
                ::vantor::db::all_features_policy(), std::make_unique<binary_file_sink_t>(capture_dir / "index.db"),
                std::make_unique<binary_file_sink_t>(capture_dir / "data.db"), ::vantor::db::db_data_chunk_alignment);
            // The stream sits at backtraces, vm, thread; open_capture and stream_id follow the
            // same keys to find it.
            auto threads = root.root_directory<std::uint64_t>(::vantor::db::db_root_type_key_t::backtraces)
                               .get_or_add_child_directory<std::uint64_t>(static_cast<std::uint64_t>(vm));
            auto stream = threads.open_stream(static_cast<std::uint64_t>(thread));
            for (const auto& entry : entries) {
                // The bytes have to be copied in before the commit, whose result ties the index
                // entry to them.
                const auto out = stream->allocate(entry.record.size());
                std::copy(entry.record.begin(), entry.record.end(), out.begin());
                stream->add_l1_entry(entry.timestamp, entry.sequence, stream->commit(0));
            }
            stream->close();
            root.close();
        }
        open_capture();
    }

    // The L0 entries of the thread's capture stream, in index order.
    std::span<const ::vantor::db::l0_index_entry_t> stream_blocks() const
    {
        return capture->find_stream_entries(stream_id());
    }

    // Appends L0 entries of the thread's stream to the written index.db (the
    // database writer lists a block once, with the keys it holds) and opens
    // the capture again.
    void append_stream_blocks(const std::vector<::vantor::db::l0_index_entry_t>& blocks)
    {
        // Each block becomes eight packed values: the entry type, the stream id, both keys with
        // their sequences, and the offset and size of its L1 data. Two blocks append 16 values.
        // data.db stays as it is, so the offsets have to point to L1 data already there.
        std::vector<std::uint8_t> bytes;
        for (const ::vantor::db::l0_index_entry_t& block : blocks) {
            for (const std::uint64_t field : {static_cast<std::uint64_t>(::vantor::db::metadata_entry_type_t::l0_index),
                                              stream_id(), static_cast<std::uint64_t>(block.first_key),
                                              block.first_sequence, static_cast<std::uint64_t>(block.last_key),
                                              block.last_sequence, block.l1_offset.offset, block.l1_offset.size}) {
                put(bytes, static_cast<std::int64_t>(field));
            }
        }
        // Append mode matters: without it, opening the ofstream would truncate the index that
        // write_capture wrote.
        std::ofstream index(capture_dir / "index.db", std::ios::binary | std::ios::app);
        index.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        index.close();
        // Tested after close, so that a failed flush shows as well. ASSERT_TRUE returns from this
        // method only; the calling test goes on, with the earlier capture still open.
        ASSERT_TRUE(index) << "index.db takes the entries";
        open_capture();
    }

    void open_capture()
    {
        // This mapping lasts only until the end of the method, while the one of data.db is handed
        // on to the reader.
        const mapped_file_t index(capture_dir / "index.db");
        capture = ::vantor::db::read::open_db_root<::vantor::db::db_root_type_key_t>(
            ::vantor::db::read::open_db_page_file(mapped_file_t(capture_dir / "data.db")),
            ::vantor::db::read::parse_db_metadata_file(::vantor::db::all_features_policy(), index.span()));
        const auto backtraces = capture->child_directory_id(::vantor::db::db_root_type_key_t::backtraces);
        vm_directory =
            ::vantor::db::read::find_child(capture->contents().directories, backtraces, static_cast<std::uint64_t>(vm));
    }

    std::uint64_t stream_id() const
    {
        return ::vantor::db::read::find_child(capture->contents().streams, vm_directory,
                                              static_cast<std::uint64_t>(thread));
    }

    // Runs the task into a fresh report database, split into up to `parts`
    // parts on `executor` when there is one; the records of each group, in
    // index order, with their entries.
    struct result_t {
        bool finished = false;
        // A plain copy of the counter, because a std::atomic could not be moved out with the
        // result.
        std::uint64_t done = 0;
        recorded_progress_t progress;
        std::map<std::uint64_t, std::vector<std::pair<sorted_record_entry_t, backtrace_sample_t>>> groups;
    };

    result_t run(const cancellation_predicate_t& cancellation, executor_interface_t* executor = nullptr,
                 std::size_t parts = 1)
    {
        result_t result;
        std::atomic<std::uint64_t> done{0};
        {
            report_root_t root(std::make_unique<binary_file_sink_t>(report_dir / "index.db"),
                               std::make_unique<binary_file_sink_t>(report_dir / "data.db"));
            report_node_writer_t<report_root_t> node(
                root, root.get_or_add_directory(::vantor::db::report_root_type_key_t::samples));
            // On the heap, so that a touch of them after the task has
            // returned is caught.
            const auto inputs = std::make_unique<postprocess_task_inputs_t>(
                postprocess_task_inputs_t{node, model.paths, pool, mapper, model.symbols, cancellation, vm, thread,
                                          *capture, vm_directory, done, result.progress});
            result.finished = postprocess_backtrace_task(*inputs, executor, parts);
            // Closed whatever the task returned, so that a run that did not finish can be read
            // back too.
            root.close();
        }
        result.done = done.load();
        const mapped_file_t index(report_dir / "index.db");
        const auto report = ::vantor::db::read::open_db_root<::vantor::db::report_root_type_key_t>(
            ::vantor::db::read::open_db_page_file(mapped_file_t(report_dir / "data.db")),
            ::vantor::db::read::parse_db_metadata_file(::vantor::db::no_features_policy(), index.span()));
        if (!report->has_child(::vantor::db::report_root_type_key_t::samples)) {
            return result;
        }
        const auto& directories = report->contents().directories;
        const auto samples = report->child_directory_id(::vantor::db::report_root_type_key_t::samples);
        if (!directories.contains(samples)) {
            return result;
        }
        for (const auto& [group_key, group_id] : directories.at(samples)) {
            // The report has one level more than the capture: samples, group, vm, thread.
            const auto vm_id = ::vantor::db::read::find_child(directories, group_id, static_cast<std::uint64_t>(vm));
            const auto stream =
                ::vantor::db::read::find_child(report->contents().streams, vm_id, static_cast<std::uint64_t>(thread));
            // operator[] creates the entry at once, so a group whose stream is empty still shows
            // up, with no records.
            auto& records = result.groups[group_key];
            for (auto cursors = report->read_stream<sorted_record_entry_t>(stream); cursors.has_current();
                 cursors.advance()) {
                const auto& entry = cursors.current();
                // Entry and decoded sample are stored by value, as the cursor moves on and report
                // ends with this method.
                records.emplace_back(entry, decode_report_sample_record(report->read(entry.offset, entry.size)));
            }
        }
        return result;
    }
};

} // namespace vantor::analysis::profile::testing
