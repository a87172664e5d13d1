#pragma once

// The last stage of a qerb generation, after every core's records went
// through the consumers: the system-call timeline and the metadata
// documents of the database folder. state.xml, the mark of a complete
// database, is left to the generator, which writes it only once the
// database files are closed.

#include <cstdint>
#include <filesystem>

#include "qerb/analysis/record_producer.hpp"

namespace vantor {
class warning_tracker_t;
}

namespace vantor::analysis::model {
class generic_process_model_t;
}

namespace vantor::qerb::analysis {

struct qerb_trace_xml_t;
class qerb_counter_registry_t;
class syscall_tracker_t;
class process_tree_collector_t;
class cam_timeline_writer_t;

struct qerb_database_outputs_t {
    const qerb_trace_xml_t& model;
    const qerb_counter_registry_t& counters;
    const process_tree_collector_t& collector;
    const warning_tracker_t& warnings;
    // The earliest first and the latest last time over all cores.
    time_range_t range;
    // Both present when the trace collects Linux system calls.
    const syscall_tracker_t* syscalls = nullptr;
    cam_timeline_writer_t* cam = nullptr;
};

// The processes and threads the collector met, named from the PID/TID
// mapping file, with the idle process when a core was idle.
vantor::analysis::model::generic_process_model_t build_qerb_process_model(const process_tree_collector_t& collector,
                                                                          time_range_t range);

// Writes the timeline, then virtual-machines.xml, applications.xml,
// counters.xml, devices.xml, executable_paths.xml, kernel-symbols.xml and
// warnings.xml into the db folder. A document that cannot be written
// throws codec_exception_t.
void write_qerb_database_outputs(const qerb_database_outputs_t& outputs, const std::filesystem::path& db_directory);

} // namespace vantor::qerb::analysis
