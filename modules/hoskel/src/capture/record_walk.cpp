/*
 * Feeds the records of a capture to the consumer in the order of the time index, which need not be
 * the order they lie in the buffer. For each entry walk_records seeks to the record, reads its
 * fixed prefix, and lets the type choose the decoder and the consumer call. The codec must be made
 * for the same index, as its first timestamp is the lower bound each entry is held to.
 */
#include "hoskel/capture/record_walk.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::hoskel::capture {

using codec::v1::hoskel_record_type_t;

walk_outcome_t walk_records(std::span<const recordbuffer::timestamp_index_entry_t> index,
                            recordbuffer::record_buffer_t& record_buffer, codec::v1::record_codec_t& codec,
                            v1::event_consumer_t& consumer, const stop_request_t& cancel,
                            progress_monitor_t<hoskel_progress_step_t>& progress)
{
    const std::uint64_t first_timestamp = codec.first_timestamp();
    for (std::size_t i = 0; i < index.size(); ++i) {
        // Asked before each record, so a cancel takes effect between two records. What the
        // consumer has received stays with it, and closing the streams is left to the caller. An
        // empty index returns completed without asking.
        if (cancel.is_cancelled()) {
            return walk_outcome_t::cancelled;
        }
        // Counts the records already done: four records report 0, 1, 2 and 3 of 4.
        progress.set_step_progress(i, index.size());

        const recordbuffer::timestamp_index_entry_t& entry = index[i];
        // The seek has to come first, as reader_at takes only a length.
        record_buffer.seek(entry.offset);
        codec::byte_buffer_reader_t body = record_buffer.reader_at(entry.length);
        // These reads must keep their order: they take 4, 4 and 8 bytes, and the decoders continue
        // in body from byte 16.
        const auto type = static_cast<hoskel_record_type_t>(body.read_u32());
        const std::uint32_t core = body.read_u32();
        const std::uint64_t timestamp = body.read_u64();
        const std::uint64_t frame_timestamp = entry.timestamp;
        // A record carries either the time of its index entry or the marker use_last_timestamp.
        // The entry's time is the one used from here on, so the marker does not reach the
        // decoders.
        VANTOR_ASSERT_MSG(
            (codec::v1::hoskel_timestamp_t(timestamp) == codec::v1::hoskel_timestamp_t(frame_timestamp)) ||
                (codec::v1::hoskel_timestamp_t(timestamp) == codec::v1::hoskel_timestamp_t::use_last_timestamp),
            "(codec::v1::hoskel_timestamp_t(timestamp) == frame_timestamp) || "
            "(codec::v1::hoskel_timestamp_t(timestamp) == "
            "codec::v1::hoskel_timestamp_t::use_last_timestamp)");
        VANTOR_ASSERT(frame_timestamp >= first_timestamp);

        // The absolute tick: the consumer's one conversion puts records on
        // the same base as the header's task times.
        const std::uint64_t time = frame_timestamp;
        switch (type) {
        case hoskel_record_type_t::counter_sample:
            consumer.on_sample(codec.decode_sample_record(time, core, body, false));
            break;
        case hoskel_record_type_t::counter_sample_with_pc:
            consumer.on_sample(codec.decode_sample_record(time, core, body, true));
            break;
        case hoskel_record_type_t::context_switch:
            consumer.on_context_switch(codec.decode_context_switch_record(time, core, body));
            break;
        case hoskel_record_type_t::custom_counter_sample:
            consumer.on_sample(codec.decode_custom_counter_sample_record(time, core, body));
            break;
        case hoskel_record_type_t::annotation:
            consumer.on_annotation(codec.decode_annotation_record(time, core, body));
            break;
        case hoskel_record_type_t::idle:
            consumer.on_idle(codec.decode_idle_record(time, core, body));
            break;
        case hoskel_record_type_t::pc_sample:
            consumer.on_pc_sample(codec.decode_pc_sample_record(time, core, body));
            break;
        case hoskel_record_type_t::pmu_event_value:
            consumer.on_counter(codec.decode_counter_record(time, core, body));
            break;
        case hoskel_record_type_t::warning: {
            const codec::v1::record_warning_t warning = codec.decode_warning_record(time, core, body);
            consumer.on_warning(warning.time, warning.core, warning.type);
            break;
        }
        default:
            VANTOR_FAIL("Unexpected hoskel_record_type_t");
        }
    }
    return walk_outcome_t::completed;
}

} // namespace vantor::hoskel::capture
