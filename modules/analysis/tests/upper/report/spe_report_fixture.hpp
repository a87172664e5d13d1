/*
 * Builds a capture with SPE samples on disk, generates the SPE report from it and loads groups of
 * that report for the tests. A test fills a vector of samples, passes it to write(), which turns
 * each sample into a stored record in the stream of its VM and thread, and then calls generate(),
 * as often as it needs on the same capture. The set of threads collected by write() is shared
 * state: it decides which streams exist and later serves as the thread filter of a load. Settings
 * of the inner capture that shape the files have to be made before write().
 */
#pragma once

// A small capture for the SPE report: the samples fixture's images, process
// and documents, with SPE samples under root key 13 (one stream per VM and
// thread; VM 0 unless a sample says otherwise) and, when asked, two clusters: CPUs 0-3 in cluster 0 ("little"),
// CPUs 4-7 in cluster 1 ("big").

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "analysis/db/write/spe/spe_thread_record.hpp"
#include "analysis/report/samples_data.hpp"
#include "analysis/report/spe_report_generator.hpp"
#include "samples_report_fixture.hpp"

namespace vantor::analysis::report::testing {

// These keys select a group when loading, and the report database uses the same number as the key
// of the group's directory.
inline constexpr profile::profiling_report_group_t spe_all_cpus{3};
inline constexpr profile::profiling_report_group_t spe_per_cluster{4};

// One SPE sample: its time, thread and CPU, its pc (with the image it lies
// in: 0 libapp.so, 1 libother.so, -1 none) and its payload.
struct spe_capture_sample_t {
    std::int64_t timestamp = 0;
    unique_thread_id_t thread = main_thread;
    std::uint32_t cpu = 0;
    std::uint64_t pc = 0x1010;
    // An offset from the capture's first path id, not an id itself: with a first id of 3, image 1
    // is stored as 4, and any negative value as -1.
    int image = 0;
    codec::spe_sample_payload_t payload;
    std::optional<std::int64_t> time_since_last_sample;
    std::uint8_t pc_attribute = 0;
    // When not empty, the record's bytes as stored, in place of the fields.
    std::vector<std::uint8_t> raw_record;
    vm_uid_t vm{0};
};

// The capture record of a sample, as the capture writer stores it.
inline std::vector<std::uint8_t> capture_record_bytes(const spe_capture_sample_t& sample, std::int64_t first_path_id)
{
    // The image is not checked against the known ones, so a test can store an id that no image
    // has, for example with image 40.
    const db::write::spe_thread_record_header_t header{sample.cpu, static_cast<std::int64_t>(sample.pc),
                                                       sample.image < 0 ? -1 : first_path_id + sample.image,
                                                       sample.pc_attribute};
    // The buffer is sized by a bound that depends on the number of counters and on whether a time
    // is present. Packing returns the unused tail, and the resize below cuts it off, so that the
    // result ends with the last byte of the record.
    std::vector<std::uint8_t> out(
        db::write::spe_thread_record_bound(sample.payload.counters.size(), sample.time_since_last_sample.has_value()));
    const auto rest = db::write::pack_spe_thread_record(out, header, sample.payload, sample.time_since_last_sample);
    out.resize(out.size() - rest.size());
    return out;
}

struct spe_capture_t {
    samples_capture_t capture;

    // With clusters, CPUs 0-3 are cluster 0 and 4-7 cluster 1.
    void write(const std::vector<spe_capture_sample_t>& samples, bool clusters = false, bool spe_root = true)
    {
        if (clusters) {
            capture.cluster_names = {{cluster_no_t{0}, "little"}, {cluster_no_t{1}, "big"}};
            for (std::uint32_t cpu = 0; cpu < 8; ++cpu) {
                db::device_cpu_t described;
                described.cluster = cluster_no_t{cpu < 4 ? 0U : 1U};
                described.record.name = cpu < 4 ? "little" : "big";
                capture.cpus[vm_uid_t{0}][cpu] = described;
            }
        }
        // Threads are added to the set, not put in its place, so a thread that a test entered
        // before write() keeps its place and gets a stream even without samples.
        for (const auto& sample : samples) {
            capture.more_threads.insert(sample.thread);
        }
        if (spe_root) {
            // The samples are copied into the hook, which is stored and may outlive the argument.
            // It also holds this, so the object must not move while the hook is set.
            capture.write_more = [this, samples](capture_root_t& root) {
                auto spe = root.root_directory<std::uint64_t>(::vantor::db::db_root_type_key_t::spe);
                // A thread sampled in two VMs needs two streams, hence the pair; the set drops the
                // duplicates from its many samples and orders the streams by VM.
                std::set<std::pair<vm_uid_t, unique_thread_id_t>> streams;
                for (const auto thread : capture.more_threads) {
                    bool sampled = false;
                    for (const auto& sample : samples) {
                        if (sample.thread == thread) {
                            streams.emplace(sample.vm, thread);
                            sampled = true;
                        }
                    }
                    // A thread without samples still gets a stream under VM 0, which stays empty.
                    if (!sampled) {
                        streams.emplace(vm_uid_t{0}, thread);
                    }
                }
                for (const auto& [vm_uid, thread] : streams) {
                    auto vm = spe.get_or_add_child_directory<std::uint64_t>(static_cast<std::uint64_t>(vm_uid));
                    auto stream = vm.open_stream(static_cast<std::uint64_t>(thread));
                    // Numbers the records of one stream from 0 in the order of the vector, which
                    // is not sorted here. Two samples at the same time are thus told apart by
                    // their sequence.
                    std::uint64_t sequence = 0;
                    for (const auto& sample : samples) {
                        if (sample.thread != thread || sample.vm != vm_uid) {
                            continue;
                        }
                        const auto bytes = sample.raw_record.empty()
                                               ? capture_record_bytes(sample, capture.first_path_id)
                                               : sample.raw_record;
                        const auto out = stream->allocate(bytes.size());
                        std::copy(bytes.begin(), bytes.end(), out.begin());
                        stream->add_l1_entry(sample.timestamp, sequence++, stream->commit(0));
                    }
                    stream->close();
                }
            };
        }
        // Comes last, since the clusters and the hook have to be in place when the capture is
        // written. It passes no samples of its own; the SPE ones come from the hook.
        capture.write({}, false);
    }

    std::unique_ptr<spe_report_t> generate(cancellation_predicate_t& cancellation,
                                           const report_file_operations_t& operations = {})
    {
        return spe_report_generator_t::generate_report_with(
            operations, {capture.factory, capture.executor, cancellation, capture.options, *capture.result,
                         *capture.capture, capture.model.const_map, capture.model.wrapper});
    }

    std::unique_ptr<spe_report_t> generate()
    {
        cancellation_predicate_t cancellation;
        return generate(cancellation);
    }

    std::filesystem::path spe_directory() const
    {
        return report_sub_item_directory(capture.directory.root, report_sub_item_t::spe);
    }
};

// Keeps the last step counts and ignores all other progress, for loads whose progress is of no
// interest.
struct quiet_steps_t final : progress_monitor_t<simple_progress_step_t> {
    void set_step(simple_progress_step_t, std::uint64_t done, std::uint64_t total) override
    {
        last_done = done;
        last_total = total;
    }
    void set_step_progress(std::uint64_t, std::uint64_t) override {}
    void complete() override {}
    void warning(std::string_view) override {}
    std::uint64_t last_done = 0;
    std::uint64_t last_total = 0;
};

// Loads a group of the report with every thread of the capture.
inline std::optional<samples_data_t> load_spe_group(spe_report_t& report, spe_capture_t& spe,
                                                    profile::profiling_report_group_t group,
                                                    const grouping_set_t& grouping = {},
                                                    const load_options_t& options = {})
{
    // The filter names every thread that write() knew, including those with empty streams. The
    // group has to exist in the report, because get_report_group gives null for one that is absent
    // and the result is used at once.
    time_and_thread_filter_t filter;
    filter.threads = spe.capture.more_threads;
    quiet_steps_t progress;
    cancellation_predicate_t cancellation;
    return report.get_report_group(group)->load_sample_data(spe.capture.executor, progress, cancellation, filter,
                                                            grouping, options);
}

} // namespace vantor::analysis::report::testing
