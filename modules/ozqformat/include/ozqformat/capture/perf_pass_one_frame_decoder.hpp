/*
 * Splits one frame into records by switching on its leading type byte. decode_frame consumes that
 * byte and passes the same iterator to one private function per frame type, so the cursor is the
 * state they share and fields must be read in the order in which they lie in the frame. Records
 * reach the consumer as soon as they are read: when a later read in the frame throws, the earlier
 * records have already been delivered. perf_data blocks and external data go over as spans into
 * the frame's own bytes, together with their offset from the start of the iterator's range.
 */
#pragma once

// Reads each frame of a data file with the layout of its type and hands the
// records to a consumer, which decides what they mean: pass one indexes them,
// pass two turns them into events. The decoder keeps nothing between frames.
//
// A consumer offers frame_format_gates() and one operation per record kind:
// on_summary_message, on_summary_core, on_block_counter_frame,
// on_external_close, on_external_bytes, on_pea, on_keys, on_tracepoint_format,
// on_memmap, on_comm, on_legacy_keys (with find_attribute for the block's
// layout), on_online, on_offline, on_kallsyms, on_counter_entry,
// on_ftrace_header_page, on_ftrace_header_event, on_metric_event_key,
// on_module_build_id, on_perf_data_block, on_spe_aux, on_sync_point and
// on_metadata.

#include <cstdint>
#include <span>
#include <string>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "ozqformat/capture/frame_records.hpp"

namespace vantor::ozqformat::capture::perfprotocol {

// Walks the blocks of a perf_data frame from `it` (after the type byte) to
// the frame's end: on_block(device_no, block_offset, block) for each
// non-empty block. A block longer than what is left fails with code 2
// "perf_data.record".
template <typename on_block_t>
void for_each_perf_data_block(codec::frame_iterator_t& it, on_block_t&& on_block)
{
    while (it.remaining() > 0) {
        const auto device_no = static_cast<std::int32_t>(codec::read_packed_int("perf_data.record.device_no", it));
        const std::uint32_t length = codec::read_u32_le("perf_data.record.length", it);
        // Checked before the span is built, so a block never reaches past the frame. With 10 bytes
        // left, a length of 10 is accepted as the last block and 12 throws; the cursor then stands
        // at the end, so nothing more can be read from this iterator.
        if (length > it.remaining()) {
            it.cursor = it.end;
            throw codec_exception_t(codec_error_t::input_too_short, "perf_data.record");
        }
        // Taken after the block's header and before the cursor moves, so it names the first
        // payload byte, counted from the iterator's begin. With the type byte at 0, a device
        // number packed into one byte and the four-byte length, the payload starts at offset 6.
        const std::uint64_t block_offset = it.offset();
        const std::span<const std::uint8_t> block(it.cursor, length);
        // Moving on before the callback keeps the position of the next block's header independent
        // of how much of this block the callback looks at. An empty block is stepped over in the
        // same way.
        it.cursor += length;
        if (length != 0) {
            on_block(device_no, block_offset, block);
        }
    }
}

// The consumer is a template parameter, so its operations are bound at compile time and need no
// common base class. The class has no data members; whatever one record must know of an earlier
// one has to be kept by the consumer.
template <typename consumer_t>
class perf_pass_one_frame_decoder_t {
public:
    // Consumes the frame through it, which spans exactly the frame.
    void decode_frame(const frame_context_t& context, consumer_t& consumer, codec::frame_iterator_t& it)
    {
        // At least the type byte must be there, since the next line dereferences the cursor
        // without a further check.
        VANTOR_ASSERT_MSG(it.valid(), "!!frame_iter");
        const auto type = static_cast<dovek_frame_type_t>(*it.cursor++);
        switch (type) {
        case dovek_frame_type_t::summary:
            return decode_summary(context, consumer, it);
        case dovek_frame_type_t::block_counter:
            return decode_block_counter(context, consumer, it);
        case dovek_frame_type_t::external:
            return decode_external(context, consumer, it);
        case dovek_frame_type_t::proc:
            return decode_proc(context, consumer, it);
        case dovek_frame_type_t::perf_data:
            return decode_perf_data(context, consumer, it);
        case dovek_frame_type_t::spe_aux:
            return decode_spe_aux(context, consumer, it);
        case dovek_frame_type_t::perf_sync_thread:
            return decode_perf_sync_thread(context, consumer, it);
        case dovek_frame_type_t::metadata:
            return decode_metadata(context, consumer, it);
        }
        // Each case above returns, so this is reached only when the type byte matches none of the
        // enumerators listed.
        throw codec_exception_t(codec_error_t::invalid_frame_id);
    }

private:
    // For fields kept in 32 bits. Timestamps call codec::read_packed_int directly so that they
    // stay 64 bits wide.
    static std::int32_t read_i32(codec::field_label_t label, codec::frame_iterator_t& it)
    {
        return static_cast<std::int32_t>(codec::read_packed_int(label, it));
    }

    static void decode_summary(const frame_context_t& context, consumer_t& consumer, codec::frame_iterator_t& it)
    {
        while (it.remaining() > 0) {
            const auto tag = static_cast<summary_record_type_t>(read_i32("summary.record", it));
            switch (tag) {
            case summary_record_type_t::smessage:
                // The gates are asked for again at each message, so a change the consumer makes to
                // them while handling one record applies to the next.
                consumer.on_summary_message(context, read_summary_message(it, consumer.frame_format_gates()));
                break;
            case summary_record_type_t::core:
                consumer.on_summary_core(context, read_summary_core(it));
                break;
            // No record length is read, so the start of the record after an unknown tag cannot be
            // found and the rest of the frame is given up.
            default:
                throw codec_exception_t(codec_error_t::invalid_record_tag, "summary.record");
            }
        }
    }

    static void decode_block_counter(const frame_context_t& context, consumer_t& consumer, codec::frame_iterator_t& it)
    {
        const std::int32_t cpu = read_i32("block_counter.cpu", it);
        block_counter_reader_t records(it);
        // The consumer pulls the records from the reader itself. The reader is a local object, so
        // it must not be used after this call returns.
        consumer.on_block_counter_frame(context, cpu, records);
    }

    static void decode_external(const frame_context_t& context, consumer_t& consumer, codec::frame_iterator_t& it)
    {
        constexpr std::int32_t close_command = -1;
        if (it.remaining() == 0) {
            return;
        }
        std::int32_t fd = read_i32("external.fd", it);
        // Close commands may come before the data, each a -1 followed by the descriptor to close.
        // The values -1, 5, -1, 6, 7 close 5 and 6 and give the remaining bytes to 7. A frame may
        // also end after a close, hence the check before the next descriptor is read.
        while (fd == close_command) {
            consumer.on_external_close(context, read_i32("external.fd", it));
            if (it.remaining() == 0) {
                return;
            }
            fd = read_i32("external.fd", it);
        }
        // A frame that ends right after the descriptor still makes this call, with an empty span.
        consumer.on_external_bytes(context, fd, it.offset(), std::span<const std::uint8_t>(it.cursor, it.remaining()));
        it.cursor = it.end;
    }

    static void decode_proc(const frame_context_t& context, consumer_t& consumer, codec::frame_iterator_t& it)
    {
        // The device number says nothing the records do not.
        read_i32("proc.device_no", it);
        while (it.remaining() > 0) {
            const auto tag = static_cast<proc_record_type_t>(read_i32("proc.record", it));
            decode_proc_record(context, consumer, it, tag);
        }
    }

    // Consumes exactly one record after its tag and leaves the cursor on the next tag, which the
    // loop in decode_proc relies on because records are not framed by a length.
    static void decode_proc_record(const frame_context_t& context, consumer_t& consumer, codec::frame_iterator_t& it,
                                   proc_record_type_t tag)
    {
        switch (tag) {
        case proc_record_type_t::pea: {
            const auto [key, attr] = read_pea_record(it);
            consumer.on_pea(context, key, attr);
            return;
        }
        case proc_record_type_t::keys:
            consumer.on_keys(context, read_keys_record(it));
            return;
        case proc_record_type_t::tracepoint_format:
            consumer.on_tracepoint_format(context, read_text_view(it));
            return;
        case proc_record_type_t::memmap: {
            // Read into locals first: C++ does not fix the order in which call arguments are
            // evaluated, so several reads inside one call could take the fields in the wrong
            // order.
            const std::int32_t pid = read_i32("proc.record.memmap.pid", it);
            const std::int32_t tid = read_i32("proc.record.memmap.tid", it);
            consumer.on_memmap(context, pid, tid, read_text_view(it));
            return;
        }
        case proc_record_type_t::comm:
            consumer.on_comm(context, read_comm_record(it, consumer.frame_format_gates()));
            return;
        case proc_record_type_t::legacy_keys: {
            const std::vector<std::int32_t> keys = read_legacy_keys(it);
            // The attribute of the first key alone decides the layout of the whole values block,
            // so the keys have to be read first.
            const auto values = read_legacy_keys_block(it, consumer.find_attribute(keys.front()));
            consumer.on_legacy_keys(context, keys, values);
            return;
        }
        case proc_record_type_t::online: {
            const std::int64_t timestamp = codec::read_packed_int("proc.record.online.timestamp", it);
            consumer.on_online(context, timestamp, read_i32("proc.record.online.device_no", it));
            return;
        }
        case proc_record_type_t::offline: {
            const std::int64_t timestamp = codec::read_packed_int("proc.record.offline.timestamp", it);
            consumer.on_offline(context, timestamp, read_i32("proc.record.offline.device_no", it));
            return;
        }
        case proc_record_type_t::kallsyms:
            consumer.on_kallsyms(context, read_text_view(it));
            return;
        case proc_record_type_t::counter: {
            constexpr std::int32_t end_of_record = -1;
            const std::int64_t timestamp = codec::read_packed_int("proc.record.counter.timestamp", it);
            // One timestamp covers a list of entries that ends at device number -1 or at the
            // frame's end. After timestamp 100, the values 0, 7, 42, -1 give one entry: device 0,
            // key 7, value 42. Only the device position is compared with -1, so a key or value of
            // -1 is ordinary data.
            while (it.remaining() > 0) {
                proc_counter_entry_t entry;
                entry.device_no = read_i32("proc.record.counter.device_no", it);
                if (entry.device_no == end_of_record) {
                    break;
                }
                entry.key = read_i32("proc.record.counter.key", it);
                entry.value = codec::read_packed_int("proc.record.counter.value", it);
                consumer.on_counter_entry(context, timestamp, entry);
            }
            return;
        }
        case proc_record_type_t::ftrace_header_page:
            consumer.on_ftrace_header_page(context, read_text_view(it));
            return;
        case proc_record_type_t::ftrace_header_event:
            consumer.on_ftrace_header_event(context, read_text_view(it));
            return;
        case proc_record_type_t::metric_event_key:
            consumer.on_metric_event_key(context, read_metric_event_key_record(it));
            return;
        case proc_record_type_t::kernel_build_id:
            // The running kernel's id, under the empty module name.
            consumer.on_module_build_id(context, std::string(), read_build_id(it));
            return;
        case proc_record_type_t::kernel_module_build_id: {
            // The name lies before the build id in the record, so it is read in a statement of its
            // own.
            std::string name = codec::read_length_prefixed_string("proc.record.kernel_module_build_id.module_name", it);
            consumer.on_module_build_id(context, std::move(name), read_build_id(it));
            return;
        }
        }
        throw codec_exception_t(codec_error_t::invalid_record_tag, "proc.record");
    }

    static void decode_perf_data(const frame_context_t& context, consumer_t& consumer, codec::frame_iterator_t& it)
    {
        for_each_perf_data_block(
            it, [&](std::int32_t device_no, std::uint64_t block_offset, std::span<const std::uint8_t> block) {
                // The block is passed on undecoded; splitting it into perf records is left to the
                // consumer.
                consumer.on_perf_data_block(context, device_no, block_offset, block);
            });
    }

    static void decode_spe_aux(const frame_context_t& context, consumer_t& consumer, codec::frame_iterator_t& it)
    {
        const spe_aux_header_t header = read_spe_aux_header(it);
        // The declared length may be smaller than what is left, but not larger. The consumer gets
        // the header, the offset of the first data byte and the count of bytes left, not the data
        // itself; a declared length of 0 is not reported.
        VANTOR_ASSERT_MSG(header.length <= it.remaining(), "length <= frame_iter.remaining()");
        if (header.length != 0) {
            consumer.on_spe_aux(context, header, it.offset(), it.remaining());
        }
        // The SPE data is read again when pass two decodes it.
        it.cursor = it.end;
    }

    static void decode_perf_sync_thread(const frame_context_t& context, consumer_t& consumer,
                                        codec::frame_iterator_t& it)
    {
        // A frame without a body, or with only a device number, is accepted and yields nothing.
        // Once a pid follows, tid and freq are read without such a check.
        if (it.remaining() == 0) {
            return;
        }
        // Device, pid and tid only say which thread measured.
        read_i32("perf_sync_thread.device_no", it);
        if (it.remaining() == 0) {
            return;
        }
        sync_thread_header_t header;
        header.pid = read_i32("perf_sync_thread.pid", it);
        header.tid = read_i32("perf_sync_thread.tid", it);
        header.freq = codec::read_packed_int("perf_sync_thread.freq", it);
        // The header is read once and repeated with each point. A frame that stops after freq
        // makes no call at all, so the consumer never sees a header without a point.
        while (it.remaining() > 0) {
            sync_point_record_t point;
            point.clock_monotonic_raw = codec::read_packed_int("perf_sync_thread.record.clock_monotonic_raw", it);
            point.vcount = codec::read_packed_int("perf_sync_thread.record.vcount", it);
            consumer.on_sync_point(context, header, point);
        }
    }

    static void decode_metadata(const frame_context_t& context, consumer_t& consumer, codec::frame_iterator_t& it)
    {
        while (it.remaining() > 0) {
            const std::int32_t key = read_i32("metadata.record.key", it);
            // Keys are passed on uninterpreted, so an unknown one does not fail the frame here,
            // unlike an unknown summary or proc tag.
            consumer.on_metadata(context, key, read_text_view(it));
        }
    }
};

} // namespace vantor::ozqformat::capture::perfprotocol
