/*
 * Turns SPE records into samples by locating each program counter in the process's mappings, then
 * writes them to the consumer's SPE stream set. A thread's exit ends its stream there.
 */
#include "ozqformat/db/spe_stream_writer.hpp"

#include <utility>

#include "analysis/db/write/spe/spe_sample_location.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"

namespace vantor::ozqformat::db {

void spe_stream_writer_t::on_spe_record(std::int64_t timestamp, events::spe_record_event_t& event,
                                        tracked_thread_t& thread, bool write)
{
    pass_two::linux_task_state_tracker_t& tracker = consumer_->tracker();
    // Without a known process leader, the thread's own mappings are searched instead.
    const tracked_thread_t* process = thread.find_process_leader();
    const analysis::db::write::spe_sample_location_t where = analysis::db::write::locate_spe_sample(
        event.pc, process != nullptr ? process->mappings : thread.mappings, tracker.idle_thread().mappings);
    // Negative ids stand for no path. This runs before the write test, so paths count as
    // referenced even when the sample is not written.
    if (where.executable_path_id >= 0) {
        tracker.referenced_paths().insert(static_cast<analysis::db::executable_path_id_t>(where.executable_path_id));
    }
    ::vantor::codec::spe_sample_payload_t payload{
        std::move(event.counters), event.events, event.data_source,
        ::vantor::codec::spe_operation_type_t{event.operation_class, event.operation_subclass},
        event.operation_field_bits};
    // The payload took the counters by move, so this puts the event back into a defined, empty
    // state.
    event.counters = {};
    if (!write) {
        return;
    }
    consumer_->stream_sets().spe.write_record(
        timestamp, thread.utid,
        {event.cpu, where.location, where.executable_path_id, analysis::db::write::spe_pc_attribute(event.pc)}, payload,
        event.has_delta ? std::optional<std::int64_t>(event.delta) : std::nullopt);
}

void spe_stream_writer_t::on_thread_exit(std::int64_t, unique_thread_id_t thread)
{
    consumer_->stream_sets().spe.end_thread(thread);
}

} // namespace vantor::ozqformat::db
