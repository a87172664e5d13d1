/*
 * Writes everything in the database folder that depends on the whole trace, once all cores have
 * been read. It combines the trace description with what the consumers gathered: threads become a
 * process model, system call events a timeline, and counter keys static counters. All metadata is
 * filed under one virtual machine, qerb_vm. The caller still has to close the streams and write
 * the state document afterwards.
 */
#include "qerb/analysis/database_outputs.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "analysis/db/delta_timestamp.hpp"
#include "analysis/db/device_metadata.hpp"
#include "analysis/db/write/metadata/db_applications_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_counters_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_devices_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_executable_paths_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_kernel_symbols_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_virtual_machines_metadata_writer.hpp"
#include "analysis/db/write/metadata/db_warnings_metadata_writer.hpp"
#include "analysis/model/generic_process_model.hpp"
#include "core/types/build_id.hpp"
#include "qerb/analysis/consumers/process_tree_collector.hpp"
#include "qerb/analysis/consumers/syscall_tracker.hpp"
#include "qerb/analysis/qerb_counters.hpp"
#include "qerb/analysis/qerb_trace_xml.hpp"
#include "qerb/analysis/syscall_timeline.hpp"

namespace vantor::qerb::analysis {

namespace {

namespace write = vantor::analysis::db::write;
namespace model = vantor::analysis::model;

constexpr vm_uid_t qerb_vm{0};

std::string process_name(const pid_tid_map_t& map, std::uint64_t process_identifier, bool kernel)
{
    // The map is searched by thread id, so this finds the thread whose id equals the process id
    // and takes its name for the process.
    if (const auto* entry = find_pid_tid_entry(map, process_identifier); entry != nullptr && !entry->name.empty()) {
        return entry->name;
    }
    return kernel ? "kernel" : "Unknown";
}

void write_devices(const qerb_trace_xml_t& model, const std::filesystem::path& db_directory)
{
    vantor::analysis::db::cluster_names_t cluster_names;
    for (const auto& [id, name] : model.clusters) {
        cluster_names.emplace(cluster_no_t{id}, name);
    }
    vantor::analysis::db::device_cpus_t cpus;
    // All cores go under the one virtual machine, keyed by core id, and refer to their cluster by
    // number.
    auto& vm_cpus = cpus[qerb_vm];
    for (const auto& [id, core] : model.cores) {
        vantor::analysis::db::device_cpu_t cpu;
        cpu.cluster = cluster_no_t{static_cast<std::uint32_t>(core.cluster_id)};
        cpu.record.name = core.name;
        cpu.record.cpuid = core.cpuid;
        cpu.record.relativecoreid = core.relativeid;
        vm_cpus.emplace(id, std::move(cpu));
    }
    write::device_metadata_writer_t(cluster_names, cpus).save(db_directory);
}

} // namespace

// Makes the idle process first, then walks the sorted threads and adds each process when its first
// thread turns up. The collector's end_of_batch must have run, since it sets the ids used for idle
// and for the process base.
model::generic_process_model_t build_qerb_process_model(const process_tree_collector_t& collector, time_range_t range)
{
    const auto start = static_cast<std::int64_t>(range.first);
    const auto end = static_cast<std::int64_t>(range.last);
    model::generic_process_model_t processes;
    // The idle process is added only if an idle event was written, so a trace without idle
    // stretches shows none.
    if (collector.idle_seen()) {
        processes.add_process(unique_process_id_t{collector.idle_unique_id()}, qerb_vm, 0, std::nullopt, "idle");
        processes.add_thread(unique_process_id_t{collector.idle_unique_id()}, unique_thread_id_t::idle, 0, false, true,
                             false, "idle", start, end);
    }

    // By thread unique id, so that the model does not depend on the
    // registry's hash order.
    std::vector<const qerb_thread_record_t*> threads;
    threads.reserve(collector.threads().size());
    for (const auto& [id, thread] : collector.threads()) {
        threads.push_back(&thread);
    }
    // The pointers refer into the collector's registry, which must not change while they are in
    // use.
    std::sort(threads.begin(), threads.end(),
              [](const auto* a, const auto* b) { return a->thread_unique_id < b->thread_unique_id; });

    const auto& map = collector.thread_id_map();
    for (const auto* thread : threads) {
        // Process 0 is taken as the kernel only if the thread was last seen above level 0. At
        // level 0 it names no process and the thread is left out.
        const bool kernel = thread->process_identifier == 0 && thread->level != 0;
        if (thread->process_identifier == 0 && !kernel) {
            continue;
        }
        // The base keeps process ids apart from thread ids. With a base of 9, the kernel becomes 9
        // and process 5 becomes 14, so threads of one process land on the same id.
        const unique_process_id_t upid{collector.process_unique_id_base() + thread->process_identifier};
        if (processes.find_process(upid) == nullptr) {
            processes.add_process(upid, qerb_vm, static_cast<std::uint32_t>(thread->process_identifier), std::nullopt,
                                  process_name(map, thread->process_identifier, kernel));
        }
        // Kernel threads are kept even with an identifier of 0. Any other thread needs both ids to
        // be nonzero, so a process can end up in the model with no threads.
        if (kernel || (thread->thread_unique_id != 0 && thread->thread_identifier != 0)) {
            std::string name = thread->name && !thread->name->empty() ? *thread->name : (kernel ? "kernel" : "Unknown");
            // The collector keeps no first or last time for a thread, so each one spans the whole
            // trace range.
            processes.add_thread(upid, unique_thread_id_t{thread->thread_unique_id},
                                 static_cast<std::uint32_t>(thread->thread_identifier), kernel, false, false,
                                 std::move(name), start, end);
        }
    }
    return processes;
}

void write_qerb_database_outputs(const qerb_database_outputs_t& outputs, const std::filesystem::path& db_directory)
{
    const auto& model = outputs.model;
    // Both are null when system call collection is off, and then no timeline is written. The
    // events are complete only after the last core.
    if (outputs.syscalls != nullptr && outputs.cam != nullptr) {
        write_syscall_timeline(*outputs.cam, model, outputs.syscalls->events(),
                               {outputs.collector.thread_id_map(), outputs.collector.highest_thread_unique_id()});
    }

    {
        write::virtual_machines_metadata_writer_t vms;
        vms.add_vm(qerb_vm, ozqformat::capture::delta_timestamp_t(static_cast<std::int64_t>(outputs.range.first)), 0,
                   outputs.range.first, outputs.range.last, std::nullopt, false);
        // Start and end of the machine come from the merged range of all cores, so that range must
        // be final here.
        vms.save(db_directory);
    }

    write::applications_metadata_writer_t(build_qerb_process_model(outputs.collector, outputs.range))
        .save(db_directory);

    {
        // Every value is written for one of the trace's cores.
        const auto core_count = static_cast<std::uint32_t>(std::max<std::size_t>(model.data_files.size(), 1));
        write::counters_metadata_writer_t counters;
        for (const auto key : outputs.counters.keys()) {
            // This is a copy, so setting the core count leaves the shared definitions untouched.
            auto counter = outputs.counters.definitions().at(key);
            counter.common.basic_properties.core_count = core_count;
            // The last argument is the highest core index: 4 data file entries give a count of 4
            // and an index of 3. The minimum of 1 above keeps the unsigned subtraction from
            // wrapping.
            counters.add_static_counter(0, static_cast<std::uint32_t>(key), counter, core_count - 1);
        }
        counters.save(db_directory);
    }

    write_devices(model, db_directory);
    // Nothing is added to this writer or the next; both are saved as they are constructed.
    write::executable_paths_metadata_writer_t(build_id_t{}).save(db_directory);
    write::kernel_symbols_metadata_writer_t().save(db_directory);

    write::warnings_metadata_writer_t warnings;
    // Takes the warnings gathered up to this point, including those from reading the thread
    // mapping and from choosing cycle counting.
    warnings.add_warnings(outputs.warnings);
    warnings.save(db_directory);
}

} // namespace vantor::qerb::analysis
