/*
 * Writes the metadata documents of VM 0's database from what the replay left in the state, the
 * trackers and the stream writers. The counters document is the involved one: it joins the counter
 * keys registered in the replay with their definitions and greatest device numbers, and regroups
 * the metric event records by metric. The state document is a separate call, made from values that
 * write_pass_two_documents() returns, so the caller can hold it back until the database files are
 * closed. The metric check can also be run by itself, before anything is written.
 */
#include "ozqformat/capture/detail/pass_two_documents.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
#include "core/codec_error.hpp"
#include "core/types/input_hash.hpp"
#include "data-source/perf/perf_abi.hpp"
#include "ozqformat/capture/detail/generic_process_model_builder.hpp"
#include "ozqformat/capture/detail/vm_state_writers.hpp"
#include "ozqformat/db/counter_stream_family.hpp"

namespace vantor::ozqformat::capture::detail {

namespace {

using analysis::db::write::counters_metadata_writer_t;
using analysis::db::write::metric_event_description_t;

// Pass two writes the database of VM 0.
constexpr vm_uid_t vm0{0};
constexpr std::uint64_t vm0_key = 0;

// The keys of a set in ascending order, so that the documents of a capture
// come out the same every time.
std::vector<std::int32_t> sorted(const input_set_t<std::int32_t>& keys)
{
    std::vector<std::int32_t> result(keys.begin(), keys.end());
    std::sort(result.begin(), result.end());
    return result;
}

analysis::db::device_cpus_t vm0_cores(const perfprotocol::core_cluster_map_t& cores)
{
    analysis::db::device_cpus_t cpus;
    // Creates the entry of VM 0 even when no cores are known, so the VM is listed with an empty
    // set.
    auto& vm_cores = cpus[vm0];
    for (const auto& [core, cluster_and_record] : cores) {
        vm_cores.emplace(core, analysis::db::device_cpu_t{cluster_and_record.first, cluster_and_record.second});
    }
    return cpus;
}

// The metrics of a VM's metric event records, each with its events by code
// and the period-sampled cycles event that weighs its samples.
struct metric_sampling_event_t {
    std::int32_t key = 0;
    // Borrowed from the perf state tracker, which has to outlive the collected metrics.
    const ds::perf::perf_event_attr_t* attribute = nullptr;
};
struct metric_events_t {
    std::map<std::uint64_t, metric_event_description_t> events; // by code
    // May be empty only while the metrics are being collected; collect_metrics() throws if it
    // stays so, and readers then use it without a test.
    std::optional<metric_sampling_event_t> sampling_event;
};
struct metrics_t {
    // True when there is at least one record and each event other than cycles is sampled by
    // period.
    bool ebs_based = false;
    std::map<std::uint32_t, metric_events_t> metrics; // by metric key
};

// Turns the records around: the tracker has one record per event with the metrics it serves, the
// result has one entry per metric with its events. A record of event key 5 that serves metrics 1
// and 2 is entered in both, under its event code.
metrics_t collect_metrics(const state::perf_state_tracker_t& perf_state)
{
    // In key order: the tracker keeps them hashed.
    std::map<std::uint32_t, const state::metric_event_t*> records;
    for (const auto& [key, record] : perf_state.metric_event_keys) {
        records.emplace(key, &record);
    }

    metrics_t result;
    result.ebs_based = !records.empty();
    for (const auto& [event_key, record] : records) {
        const ds::perf::perf_event_attr_t* attribute = perf_state.find_attribute(event_key);
        VANTOR_ASSERT_MSG(attribute != nullptr, "attribute != nullptr");
        // In the perf ABI the period and the frequency share one field, so a value other than zero
        // is not enough. With the freq flag set, 1000 means 1000 samples per second and not one
        // sample per 1000 events.
        const bool period_sampled = attribute->sample_period != 0 &&
                                    !ds::perf::has_perf_attr_flag(attribute->flag_bits, ds::perf::perf_attr_flag::freq);
        const auto type = static_cast<analysis::db::metric_event_type_t>(record->type);
        const bool cycles = type == analysis::db::metric_event_type_t::cycles;
        // A cycles event sampled by frequency does not clear the flag here; a metric left without
        // a period-sampled one is refused at the end.
        if (!cycles && !period_sampled) {
            result.ebs_based = false;
        }
        for (const std::uint32_t metric_key : record->metric_keys) {
            metric_events_t& metric = result.metrics[metric_key];
            // An event code may occur once per metric, so a second record with the same code for
            // the same metric trips the assertion.
            const bool inserted =
                metric.events
                    .emplace(record->event_code,
                             metric_event_description_t{record->event_code, static_cast<std::int32_t>(event_key), type})
                    .second;
            VANTOR_ASSERT(inserted);
            // A metric has one event to weigh its samples by, so a second period-sampled cycles
            // event trips the assertion.
            if (cycles && period_sampled) {
                VANTOR_ASSERT_MSG(!metric.sampling_event, "inserted");
                metric.sampling_event = metric_sampling_event_t{static_cast<std::int32_t>(event_key), attribute};
            }
        }
    }
    // A metric sampled by frequency has no period to weigh its samples by:
    // the capture cannot be described.
    for (const auto& [metric_key, metric] : result.metrics) {
        // A metric with no cycles event at all is refused here too, and one such metric is enough
        // to refuse the whole capture.
        if (!metric.sampling_event) {
            throw codec_exception_t(codec_error_t::invalid_perf_event_attr,
                                    "metric has no period-sampled cycles event: key " + std::to_string(metric_key));
        }
    }
    return result;
}

// Describes every kind of counter in one document. The registry and the streams belong to the
// state's writer, so the object must be used while the state is alive.
class counters_document_t {
public:
    explicit counters_document_t(const pass_two_document_inputs_t& inputs) noexcept
        : inputs_(&inputs), registry_(&inputs.state.writer().counter_key_registry()),
          streams_(&inputs.state.writer().stream_sets().counters)
    {}

    void write(const std::filesystem::path& directory)
    {
        write_static_counters();
        // The streams of metrics are found by event key, but the document describes metrics by
        // metric key. The device numbers are therefore noted per event here, apart from the
        // descriptions that write_metrics() adds.
        note_metric_device_numbers();
        write_annotation_counters(registry_->userspace_annotation_keys,
                                  events::counter_key_kind_t::userspace_annotation_counter,
                                  &counters_metadata_writer_t::add_userspace_annotation_counter);
        write_annotation_counters(registry_->kernel_annotation_keys,
                                  events::counter_key_kind_t::kernel_annotation_counter,
                                  &counters_metadata_writer_t::add_kernel_annotation_counter);
        write_atrace_counters();
        write_metrics();
        write_spe();
        writer_.save(directory);
    }

private:
    // Gives null when the series has no counter stream. Static counters are looked up by key
    // alone; the other kinds are found below a root key that depends on the kind.
    const analysis::db::write::counter_event_stream_consumer_t* counter_stream(events::counter_key_kind_t kind,
                                                                               std::int32_t key) const
    {
        const auto ckey = static_cast<counter_key_t>(key);
        if (kind == events::counter_key_kind_t::static_counter) {
            const auto found = streams_->consumers().find(ckey);
            return found == streams_->consumers().end() ? nullptr : found->second.get();
        }
        return streams_->find_series(db::counter_values_root_key(kind), ckey);
    }

    // The greatest device number of a series: its counter stream's, else its
    // activity stream's; when it has both, they must agree.
    std::uint32_t max_device_no(events::counter_key_kind_t kind, std::int32_t key) const
    {
        const auto* counter = counter_stream(kind, key);
        // Not every kind has an activity root; without one, only the counter stream is considered.
        const auto activity_root = db::activity_root_key(kind);
        const auto* activity =
            activity_root ? streams_->find_activity_series(*activity_root, static_cast<counter_key_t>(key)) : nullptr;
        // A registered key must have at least one stream, or there would be no device number to
        // report.
        VANTOR_ASSERT_MSG(counter != nullptr || activity != nullptr, "(c_stream != nullptr) || (a_stream != nullptr)");
        // A counter stream up to device 3 with no activity stream gives 3, and so do two streams
        // up to 3. Greatest numbers of 3 and 2 trip the assertion.
        VANTOR_ASSERT_MSG(counter == nullptr || activity == nullptr ||
                              counter->max_device_no() == activity->max_device_no(),
                          "((c_stream != nullptr) != (a_stream != nullptr)) || "
                          "(c_stream->get_max_device_no() == a_stream->get_max_device_no())");
        return static_cast<std::uint32_t>(counter != nullptr ? counter->max_device_no() : activity->max_device_no());
    }

    // Null when the static counter mapper does not know the key. It serves static counters and
    // metrics alike.
    const analysis::db::write::counter_consumer_description_t* definition(std::int32_t key) const
    {
        return inputs_->static_counters.find(static_cast<counter_key_t>(key));
    }

    void write_static_counters()
    {
        for (const std::int32_t key : sorted(registry_->static_keys)) {
            const auto* series = definition(key);
            VANTOR_ASSERT_MSG(series != nullptr, "series != nullptr");
            // Metrics have definitions in the same mapper but are written by write_metrics(), so
            // none may turn up among the static keys.
            VANTOR_ASSERT_MSG(!series->counter.common.metric, "!series->get_counter().common.metric");
            writer_.add_static_counter(vm0_key, static_cast<std::uint32_t>(key), series->counter,
                                       max_device_no(events::counter_key_kind_t::static_counter, key));
        }
    }

    void note_metric_device_numbers()
    {
        for (const std::int32_t key : sorted(registry_->metric_keys)) {
            // The keys registered here are those of metric events, not of metrics. The record
            // names the metrics that the event serves, so a metric is noted once for each of its
            // events.
            const state::metric_event_t* event =
                state::find_metric_event(inputs_->vm.perf_state, static_cast<std::uint32_t>(key));
            VANTOR_ASSERT_MSG(event != nullptr, "series != nullptr");
            writer_.note_metric_max_device_no(vm0_key, event->metric_keys,
                                              max_device_no(events::counter_key_kind_t::metric, key));
        }
    }

    using add_annotation_counter_t = void (counters_metadata_writer_t::*)(std::uint64_t, std::uint32_t,
                                                                          const capture_counter_attributes_t&,
                                                                          std::uint32_t);

    // Userspace and kernel annotations differ only in these three arguments, which must belong to
    // the same kind: the kind picks both the definition and the stream.
    void write_annotation_counters(const input_set_t<std::int32_t>& keys, events::counter_key_kind_t kind,
                                   add_annotation_counter_t add)
    {
        const auto& definitions = registry_->dynamic_counter_definitions;
        for (const std::int32_t key : sorted(keys)) {
            // Looked up by key and kind together, so that the same number may be used by a
            // userspace and a kernel annotation.
            const auto found = definitions.find(db::counter_series_key_t{key, kind});
            VANTOR_ASSERT_MSG(found != definitions.end(), "it != dynamic_counter_definitions.end()");
            (writer_.*add)(vm0_key, static_cast<std::uint32_t>(key), found->second, max_device_no(kind, key));
        }
    }

    void write_atrace_counters()
    {
        for (const std::int32_t key : sorted(registry_->atrace_keys)) {
            // An atrace counter has no stored definition; its name, from the key mapper that the
            // replay was given, is all there is to describe it.
            writer_.add_atrace_counter(vm0_key, static_cast<std::uint32_t>(key),
                                       inputs_->atrace_counter_keys.name_of(static_cast<std::uint32_t>(key)),
                                       max_device_no(events::counter_key_kind_t::atrace_counter, key));
        }
    }

    void write_metrics()
    {
        // Collected again from the tracker, so the rules on sampling events hold for the records
        // as they are after the replay.
        const metrics_t found = collect_metrics(inputs_->vm.perf_state);
        for (const auto& [metric_key, metric] : found.metrics) {
            const auto* series = definition(static_cast<std::int32_t>(metric_key));
            // The definition must be known and marked as a metric, the reverse of the rule for
            // static counters.
            VANTOR_ASSERT_MSG(series != nullptr, "series != nullptr");
            VANTOR_ASSERT_MSG(series->counter.common.metric, "series->get_counter().common.metric");
            std::vector<metric_event_description_t> events;
            events.reserve(metric.events.size());
            // The map is ordered by event code, so the events are listed in ascending order of
            // their codes.
            for (const auto& [code, event] : metric.events) {
                events.push_back(event);
            }
            // The sampling event is used without a test because collect_metrics() does not return
            // a metric that lacks one.
            writer_.add_metric(vm0_key, metric_key, series->counter, metric.sampling_event->key,
                               metric.sampling_event->attribute->sample_period,
                               metric.sampling_event->attribute->config2, found.ebs_based, events);
        }
    }

    void write_spe()
    {
        // Copied into an ordered map so that the CPUs are written in ascending order, whatever
        // order the mapper yields.
        std::map<std::uint32_t, std::uint32_t> bindings(inputs_->spe_targets.begin(), inputs_->spe_targets.end());
        for (const auto& [cpu, key] : bindings) {
            const auto& descriptions = inputs_->properties.spe_descriptions;
            const auto description = descriptions.find(key);
            VANTOR_ASSERT_MSG(description != descriptions.end(), "it != capture_xml_properties.spe_descriptions.end()");
            // The writer is handed a pointer into the capture's properties, which have to stay in
            // place until the document is saved.
            writer_.add_spe(vm0_key, cpu, &description->second);
        }
    }

    const pass_two_document_inputs_t* inputs_;
    const db::counter_key_registry_t* registry_;
    const db::counter_stream_set_t* streams_;
    counters_metadata_writer_t writer_;
};

} // namespace

// Runs the collection only for its exception and assertions and drops the result. The caller does
// this before it creates the database directory.
void check_metric_sampling_events(const state::perf_state_tracker_t& perf_state)
{
    collect_metrics(perf_state);
}

// To be called after the replay and before the state is destroyed. Each document is saved before
// the next is begun, so an exception leaves the earlier ones on disk.
pass_two_state_document_t write_pass_two_documents(const std::filesystem::path& directory,
                                                   const pass_two_document_inputs_t& inputs)
{
    const analysis::db::device_cpus_t cores = vm0_cores(inputs.cores);
    analysis::db::write::device_metadata_writer_t(inputs.properties.cluster_names, cores).save(directory);
    // The function may be empty, and calling an empty std::function throws. It runs once the
    // devices document is saved and before the counters are looked at.
    if (inputs.first_document_written) {
        inputs.first_document_written();
    }

    counters_document_t(inputs).write(directory);

    analysis::db::write::executable_paths_metadata_writer_t paths(inputs.pool.kernel_build_id);
    for (const analysis::db::executable_path_t& entry : inputs.pool.entries()) {
        // Each path of the pool is written, and the ones that the replay did not refer to are told
        // apart by this flag.
        paths.add_path(entry, inputs.referenced_paths.contains(entry.id));
    }
    paths.save(directory);

    // The process ids are drawn from the allocator that was handed to the replay's state, and this
    // step therefore changes the allocator.
    analysis::db::write::applications_metadata_writer_t(
        build_generic_process_model(inputs.state.tracker(), inputs.allocator))
        .save(directory);

    analysis::db::write::kernel_symbols_metadata_writer_t kernel_symbols;
    kernel_symbols.add_module(vm0, inputs.kernel_symbols);
    kernel_symbols.save(directory);

    analysis::db::write::warnings_metadata_writer_t warnings;
    // Warnings from the capture's properties have only a title and a text, so they get a fixed
    // category and severity. Those gathered by the writer are passed on whole.
    for (const auto& [title, text] : inputs.properties.other_warnings) {
        warnings.add_warning(title, text, warning_category_t::dovek_setup, warning_severity_t::medium);
    }
    for (const warning_t& warning : inputs.state.writer().warnings()) {
        warnings.add_warning(warning);
    }
    warnings.save(directory);

    // This flag is for VM 0 alone, while the state document's flag is true when any VM is in the
    // set. A set that holds only VM 2 gives false here and true there.
    const bool vm0_application_mode =
        !inputs.application_mode_vms.empty() && *inputs.application_mode_vms.begin() == vm0;
    analysis::db::write::virtual_machines_metadata_writer_t virtual_machines;
    write_timesync_state(virtual_machines, vm0, inputs.vm.timestamp_tracker.make_timesync_info(), vm0_application_mode);
    virtual_machines.save(directory);

    // A duration of zero is accepted; a negative one trips the assertion before the summary is
    // written.
    const std::int64_t duration = inputs.vm.timestamp_tracker.make_timesync_info().duration;
    VANTOR_ASSERT_MSG(duration >= 0, "vm_duration >= delta_timestamp_t::zero");

    analysis::write_summary_txt(directory, duration, cores, inputs.first_summary, inputs.summary_attributes,
                                inputs.metadata);

    // Carries what the state document needs, so that it can be written once the state is gone.
    return pass_two_state_document_t{inputs.properties.target_name, duration, !inputs.application_mode_vms.empty(),
                                     inputs.properties.backtraces_enabled};
}

// Kept apart from the other documents because its presence marks the database as complete; the
// caller skips it after a cancelled replay.
void write_pass_two_state_document(const std::filesystem::path& directory, std::string_view edition,
                                   const pass_two_state_document_t& document)
{
    // The duration of VM 0 is handed over as the stop time, in nanoseconds.
    analysis::db::write::write_state_metadata(directory, edition, document.capture_name, document.stop_time,
                                              analysis::db::time_unit_t::nanoseconds, document.application_mode,
                                              document.backtraces_enabled);
}

} // namespace vantor::ozqformat::capture::detail
