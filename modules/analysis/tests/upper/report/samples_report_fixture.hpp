/*
 * Builds a capture on disk and runs the samples report generator over it. A test first sets the
 * members it wants changed, then calls write, which saves the metadata documents, encodes the
 * samples by hand into per-thread streams, and opens the finished database for reading. After that
 * it calls generate, as often as it likes, to make or reuse the report. The order is fixed because
 * generate dereferences result and capture, which stay null until write fills them. The progress
 * factory is shared by the executor and the generation, so it guards what it records with a mutex.
 */
#pragma once

// A small capture for the samples report: the mapping fixture's images
// (libapp.so with f at 0x1000 and g at 0x1200, libother.so with h at 0x1000)
// under a capture directory whose db holds the metadata documents, process
// "app" (upid 1, pid 100) with its main thread 42 (tid 100) and thread 43
// (tid 101) (and more workers when the samples name them), and a capture
// database of backtrace samples.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../profile/mapper_fixture.hpp"
#include "analysis/analysis_options.hpp"
#include "analysis/db/write/metadata/db_applications_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_counters_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_devices_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_executable_paths_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.hpp"
#include "analysis/db/write/metadata/executable_path_pool.hpp"
#include "analysis/db_generation_result.hpp"
#include "analysis/report/backtrace_report_generator.hpp"
#include "core/binary_file_sink.hpp"
#include "core/codec/packed_int.hpp"
#include "core/executors/cancellation_predicate.hpp"
#include "core/executors/percent_progress_monitor.hpp"
#include "core/executors/simple_thread_executor.hpp"
#include "core/mapped_file.hpp"
#include "db/read/db_metadata_file.hpp"
#include "db/read/db_page_file.hpp"
#include "db/read/db_structure_base.hpp"
#include "db/write/db_structure_base.hpp"

namespace vantor::analysis::report::testing {

inline constexpr unique_thread_id_t main_thread{42};
inline constexpr unique_thread_id_t worker_thread{43};
inline constexpr unique_process_id_t app_process{1};

// A periodic sample: its time, its thread and its frames (address, image:
// 0 libapp.so, 1 libother.so), leaf first.
struct capture_sample_t {
    // Samples go into their thread's stream in list order without sorting, so a test lists them by
    // ascending time.
    std::int64_t timestamp = 0;
    unique_thread_id_t thread = main_thread;
    // The image number is added to first_path_id when the frame is encoded, so it must follow the
    // order in which write adds the executable paths.
    std::vector<std::pair<std::uint64_t, int>> frames;
    std::uint32_t classification = 0;
    // Key and value pairs; an empty list still writes its count of 0 into the record.
    std::vector<std::pair<std::uint32_t, std::int64_t>> counters;
};

// Packs into a stack buffer of the largest possible size and appends just the bytes used, so
// records differ in length with their values.
inline void put_packed(std::vector<std::uint8_t>& out, std::int64_t value)
{
    std::uint8_t buffer[codec::max_packed_int_size];
    const std::size_t size = codec::pack_packed_int(value, std::span<std::uint8_t>(buffer));
    out.insert(out.end(), buffer, buffer + size);
}

// The capture sample record of a sample without registers.
inline std::vector<std::uint8_t> capture_record(const capture_sample_t& sample, std::int64_t first_path_id)
{
    std::vector<std::uint8_t> out;
    put_packed(out, 0);
    put_packed(out, sample.classification);
    put_packed(out, 0);
    put_packed(out, 0);
    put_packed(out, 0);
    // Appended as one raw byte, not through put_packed like the fields around it.
    out.push_back(1);
    // The count goes ahead of the pairs, since nothing else in the record marks where the frames
    // end.
    put_packed(out, static_cast<std::int64_t>(sample.frames.size()));
    for (const auto& [address, image] : sample.frames) {
        put_packed(out, static_cast<std::int64_t>(address));
        // With first_path_id 3, image 0 (libapp.so) becomes path id 3 and image 1 (libother.so)
        // becomes 4.
        put_packed(out, first_path_id + image);
    }
    put_packed(out, static_cast<std::int64_t>(sample.counters.size()));
    for (const auto& [key, value] : sample.counters) {
        put_packed(out, key);
        put_packed(out, value);
    }
    put_packed(out, 0);
    return out;
}

// Remembers what a generation or a load reported.
struct recorded_progress_factory_t final : percent_progress_monitor_factory_t {
    struct monitor_t final : percent_progress_monitor_t {
        explicit monitor_t(recorded_progress_factory_t& owner) : owner_(owner) {}
        void set_label(std::string_view) override {}
        void set_percent(std::uint8_t percent) override
        {
            // The mutex belongs to the factory, because monitors running on different threads
            // update the same totals.
            std::lock_guard lock(owner_.mutex);
            // Keeps the highest percentage seen by the factory's monitors, so a second monitor
            // starting again from 0 does not lower it.
            owner_.last_percent = std::max<int>(owner_.last_percent, percent);
        }
        void complete() override
        {
            std::lock_guard lock(owner_.mutex);
            ++owner_.completed;
        }
        void warning(std::string_view) override {}
        // A plain reference, so the factory has to outlive its monitors.
        recorded_progress_factory_t& owner_;
    };

    percent_progress_monitor_wrapper_t create(std::string_view label) override
    {
        {
            // The inner block releases the lock before on_create runs; std::mutex is not
            // recursive, so a callback that locked it again would otherwise deadlock.
            std::lock_guard lock(mutex);
            labels.emplace_back(label);
        }
        // Calling an empty std::function throws std::bad_function_call, and most tests leave this
        // one unset.
        if (on_create) {
            on_create(label);
        }
        return percent_progress_monitor_wrapper_t(std::make_unique<monitor_t>(*this));
    }

    // Called with each label as its monitor is made, outside the lock.
    std::function<void(std::string_view)> on_create;

    // Guards the three members below while a generation runs; tests read them without it after
    // generate has returned.
    std::mutex mutex;
    std::vector<std::string> labels;
    int last_percent = 0;
    int completed = 0;
};

using capture_root_t = ::vantor::db::write::capture_db_root_t<>;

// Member order matters here: directory is initialised from model, and executor from factory, so
// model and factory must stay declared ahead of them.
struct samples_capture_t {
    profile::testing::mapping_model_t model;
    // devices.xml, written when a cluster is named.
    db::cluster_names_t cluster_names;
    // Used together with cluster_names; it has no effect while that is empty.
    db::device_cpus_t cpus;
    // Adds further data to the capture database before it is closed.
    std::function<void(capture_root_t&)> write_more;
    // Threads of that data, added to the process model as workers.
    std::set<unique_thread_id_t> more_threads;
    capture_directory_t directory{model.root.directory.path()};
    // Both this and capture are null until write has run, and a later write replaces them.
    std::unique_ptr<db_generation_result_t> result;
    std::unique_ptr<profile::capture_db_reader_t> capture;
    recorded_progress_factory_t factory;
    simple_thread_executor_t executor{factory, 2};
    analysis_options_t options{};
    // Path id of libapp.so; libother.so has the next one. write interns the two paths in that same
    // order, and the frame encoding relies on it.
    std::int64_t first_path_id = 3;
    // The build id libother.so's executable path carries.
    build_id_t other_build_id;

    // Gives libother.so's image a build id its executable path does not
    // carry: generation warns once for the samples in it (call before write).
    void mismatch_other_build_id()
    {
        // Starts from the usual libother.so entry and changes just its build id, so its symbols
        // still resolve as in the other tests.
        auto entry = profile::testing::mapper_other_entry();
        entry.header.build_id = build_id_t::from_hex_string("0123456789abcdef0123456789abcdef01234567");
        model.root.write("libother.so", entry);
        const cancellation_predicate_t cancellation;
        // The map is loaded again so that the model sees the rewritten image file and its new
        // build id.
        model.const_map = images::load_image_map(capture_directory_t{model.root.directory.path()}, {}, {},
                                                 model.warnings, cancellation);
        // Differs from the id given to the image above. write passes it to the path pool, which is
        // why it has to be set beforehand.
        other_build_id = build_id_t::from_hex_string("fedcba9876543210fedcba9876543210fedcba98");
    }

    // Writes the documents and the capture database; without backtraces the
    // database has no directory of root key 5. `metrics` adds a counters
    // metric whose sampling event is key 7.
    void write(const std::vector<capture_sample_t>& samples, bool backtraces = true, bool metrics = false)
    {
        const auto db = directory.db_directory();
        std::filesystem::create_directories(db);
        db::write::executable_path_pool_t pool;
        db::write::executable_paths_metadata_writer_t paths(build_id_t{});
        paths.add_path(*pool.intern("/usr/lib/libapp.so", {}), true);
        paths.add_path(*pool.intern("/usr/lib/libother.so", other_build_id), true);
        paths.save(db);
        db::write::kernel_symbols_metadata_writer_t().save(db);
        if (!cluster_names.empty()) {
            db::write::device_metadata_writer_t(cluster_names, cpus).save(db);
        }
        model::generic_process_model_t processes;
        processes.add_process(app_process, vm_uid_t{0}, 100, std::nullopt, "app");
        processes.add_thread(app_process, main_thread, 100, false, false, false, "app", 0, 1000);
        processes.add_thread(app_process, worker_thread, 101, false, false, false, "worker", 0, 1000);
        // Any further thread of the samples is another worker, tid 100 + (utid - 42).
        std::set<unique_thread_id_t> more;
        // The two standard threads are skipped because they were added above, and the set merges
        // threads named by both sources, so no thread is added twice.
        for (const auto thread : more_threads) {
            if (thread != main_thread && thread != worker_thread) {
                more.insert(thread);
            }
        }
        for (const auto& sample : samples) {
            if (sample.thread != main_thread && sample.thread != worker_thread) {
                more.insert(sample.thread);
            }
        }
        for (const auto thread : more) {
            // Thread 44 gets tid 102 and thread 49 gets 107; threads 42 and 43 fit the same rule
            // with 100 and 101.
            const auto tid = static_cast<std::uint32_t>(100 + static_cast<std::uint64_t>(thread) - 42);
            processes.add_thread(app_process, thread, tid, false, false, false, "worker", 0, 1000);
        }
        db::write::applications_metadata_writer_t(processes).save(db);
        db::write::virtual_machines_metadata_writer_t vms;
        vms.add_vm(vm_uid_t{0}, ozqformat::capture::delta_timestamp_t{0}, 0, 0, 1000, std::nullopt, false);
        vms.save(db);
        if (metrics) {
            db::write::counters_metadata_writer_t counters;
            capture_counter_attributes_t metric;
            metric.common.counter_name = "ARMv8_Cortex_A53_metric_cpi";
            metric.common.basic_properties.title = "CPU";
            metric.common.basic_properties.name = "Cycles per instruction";
            counters.note_metric_max_device_no(0, {7, 8}, 0);
            // The event keys 7 and 8 are the ones noted for the metric just above, and 7 is also
            // passed to add_metric as the sampling key.
            const db::write::metric_event_description_t events[] = {{0x11, 7, db::metric_event_type_t::cycles},
                                                                    {0x08, 8, db::metric_event_type_t::none}};
            counters.add_metric(0, 9, metric, 7, 1000000, 0, false, events);
            counters.save(db);
        }

        {
            // The root lives in its own block, so it is closed and destroyed before the files it
            // writes are mapped for reading below.
            capture_root_t root(
                ::vantor::db::all_features_policy(), std::make_unique<binary_file_sink_t>(directory.index_db_path()),
                std::make_unique<binary_file_sink_t>(directory.data_db_path()), ::vantor::db::db_data_chunk_alignment);
            if (backtraces) {
                auto vm = root.root_directory<std::uint64_t>(::vantor::db::db_root_type_key_t::backtraces)
                              .get_or_add_child_directory<std::uint64_t>(0);
                // Distinct threads are collected first so that each stream is opened once, however
                // the samples of different threads are interleaved.
                std::set<unique_thread_id_t> threads;
                for (const auto& sample : samples) {
                    threads.insert(sample.thread);
                }
                for (const auto thread : threads) {
                    auto stream = vm.open_stream(static_cast<std::uint64_t>(thread));
                    // Numbering restarts for each thread: three samples of thread 42 get 0, 1 and
                    // 2, and the first sample of thread 43 gets 0 again.
                    std::uint64_t sequence = 0;
                    for (const auto& sample : samples) {
                        if (sample.thread != thread) {
                            continue;
                        }
                        const auto record = capture_record(sample, first_path_id);
                        // The steps depend on each other: space for the exact size is allocated,
                        // the record copied in, and then commit yields the value that the index
                        // entry stores.
                        const auto out = stream->allocate(record.size());
                        std::copy(record.begin(), record.end(), out.begin());
                        stream->add_l1_entry(sample.timestamp, sequence++, stream->commit(0));
                    }
                    stream->close();
                }
            } else {
                // Another root directory is opened instead, so the database has a root entry but
                // none for backtraces.
                root.root_directory<std::uint64_t>(::vantor::db::db_root_type_key_t::activity);
            }
            // Runs after the sample streams are closed and before the root is, the last point at
            // which data can still be added.
            if (write_more) {
                write_more(root);
            }
            root.close();
        }
        // This mapping is a local used for parsing the index, while the one of data.db is moved
        // into the reader that capture keeps.
        const mapped_file_t index(directory.index_db_path());
        capture = ::vantor::db::read::open_db_root<::vantor::db::db_root_type_key_t>(
            ::vantor::db::read::open_db_page_file(mapped_file_t(directory.data_db_path())),
            ::vantor::db::read::parse_db_metadata_file(::vantor::db::all_features_policy(), index.span()));
        const db::state_metadata_t state{"capture", "edition", 1, 2, false, false, true};
        result = make_db_generation_result(directory, db::state_metadata_t(state), {}, {}, {}, false);
    }

    // Takes the predicate from the caller so a test can cancel beforehand, in which case the
    // result is null. The default operations are the ordinary file operations; tests replace
    // single ones to provoke failures.
    std::unique_ptr<backtrace_report_t> generate(cancellation_predicate_t& cancellation,
                                                 const report_file_operations_t& operations = {})
    {
        return samples_report_generator_t::generate_report_with(
            operations, {factory, executor, cancellation, options, *result, *capture, model.const_map, model.wrapper});
    }

    std::unique_ptr<backtrace_report_t> generate()
    {
        // A fresh predicate, so an earlier cancelled generation does not affect this one.
        cancellation_predicate_t cancellation;
        return generate(cancellation);
    }

    std::filesystem::path samples_directory() const
    {
        return report_sub_item_directory(directory.root, report_sub_item_t::samples);
    }
};

} // namespace vantor::analysis::report::testing
