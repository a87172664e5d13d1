/*
 * Turns the frame-level records of the second pass into events on the enqueuer. Task maps and
 * thread names go in without a time, while device state changes and counter entries carry a
 * delta-clock time. Block counter records and perf data blocks are handed on to a reader or parser
 * that works through them one by one. Legacy keys are only checked and queue nothing.
 */
#include "ozqformat/pass_two/pass_two_frame_consumer.hpp"

#include <string>

#include "core/assertion_failure.hpp"
#include "ozqformat/pass_two/block_counter_event_reader.hpp"
#include "ozqformat/pass_two/vm_sorted_event_consumer.hpp"

namespace vantor::ozqformat::pass_two {

namespace {

// Proc records of processes and maps carry no time: they are queued before
// every event at or after the capture start.
constexpr capture::timestamp_tuple_t no_time{};

capture::timestamp_tuple_t delta_time(std::int64_t timestamp)
{
    return {capture::clock_source_t::delta, static_cast<std::uint64_t>(timestamp)};
}

} // namespace

void parse_perf_records(perf_record_parser_t& parser, const codec::perf_data_block_t& block)
{
    // Each parse call returns where the next record begins, and the walk ends once that reaches
    // the block size. In a 48-byte block with records at 0 and 16, the offsets run 0, 16, 48. An
    // offset that failed to grow would loop forever, hence the assertion.
    std::uint64_t offset = 0;
    while (offset < block.bytes.size()) {
        const std::uint64_t next = parser.parse(block, offset);
        VANTOR_ASSERT_MSG(next > offset, "next_record_offset > record_offset");
        offset = next;
    }
}

void pass_two_frame_consumer_t::on_block_counter_frame(const frame_context_t&, std::int32_t cpu,
                                                       capture::perfprotocol::block_counter_reader_t& records)
{
    // The reader lives for one frame, so nothing it gathers carries over to the next frame or to
    // another CPU.
    block_counter_event_reader_t reader(*enqueuer_, static_cast<std::uint32_t>(cpu));
    while (const auto record = records.next()) {
        reader.consume(record->key, record->value);
    }
}

void pass_two_frame_consumer_t::on_memmap(const frame_context_t&, std::int32_t pid, std::int32_t tid,
                                          std::string_view maps)
{
    events::thread_linux_maps_event_t event;
    event.task = task_id_t{static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(tid)};
    // The view is copied into a string the event owns, so the queued event does not depend on the
    // frame's buffer.
    event.maps = std::string(maps);
    enqueuer_->enqueue(no_time, std::move(event));
}

void pass_two_frame_consumer_t::on_comm(const frame_context_t&, capture::perfprotocol::proc_comm_record_t&& record)
{
    events::thread_properties_event_t event;
    event.task = task_id_t{static_cast<std::uint32_t>(record.pid), static_cast<std::uint32_t>(record.tid)};
    // Only a process's main thread names its parent; a negative ppid is none.
    if (record.pid == record.tid && record.ppid && *record.ppid >= 0) {
        // A main thread's tid equals its pid, so the parent's task repeats ppid: pid 40, tid 40,
        // ppid 1 gives parent {1, 1}, while tid 41 of the same process leaves the parent unset.
        const auto ppid = static_cast<std::uint32_t>(*record.ppid);
        event.parent = task_id_t{ppid, ppid};
    }
    event.name = std::move(record.comm);
    event.executable = std::move(record.image);
    enqueuer_->enqueue(no_time, std::move(event));
}

// Three keys make the check read index 2, so the block needs at least three values.
void pass_two_frame_consumer_t::on_legacy_keys(const frame_context_t&, const std::vector<std::int32_t>& keys,
                                               const ds::perf::perf_read_values_t& values)
{
    // More keys than the block has values: std::out_of_range, as in pass one.
    static_cast<void>(values.values.at(keys.size() - 1));
}

void pass_two_frame_consumer_t::on_online(const frame_context_t&, std::int64_t timestamp, std::int32_t device_no)
{
    // Online and offline queue the same event type, and only this flag tells them apart.
    enqueuer_->enqueue(delta_time(timestamp), events::idle_event_t{static_cast<std::uint32_t>(device_no), true});
}

void pass_two_frame_consumer_t::on_offline(const frame_context_t&, std::int64_t timestamp, std::int32_t device_no)
{
    enqueuer_->enqueue(delta_time(timestamp), events::idle_event_t{static_cast<std::uint32_t>(device_no), false});
}

void pass_two_frame_consumer_t::on_counter_entry(const frame_context_t&, std::int64_t timestamp,
                                                 const capture::perfprotocol::proc_counter_entry_t& entry)
{
    events::counter_event_t event;
    event.device_no = static_cast<std::uint32_t>(entry.device_no);
    event.key = entry.key;
    event.key_kind = events::counter_key_kind_t::static_counter;
    event.value = entry.value;
    enqueuer_->enqueue(delta_time(timestamp), std::move(event));
}

void pass_two_frame_consumer_t::on_perf_data_block(const frame_context_t& context, std::int32_t device_no,
                                                   std::uint64_t block_offset, std::span<const std::uint8_t> block)
{
    parse_perf_records(*perf_parser_, codec::perf_data_block_t{context.frame_address, block_offset, block,
                                                               static_cast<std::uint32_t>(device_no)});
}

} // namespace vantor::ozqformat::pass_two
