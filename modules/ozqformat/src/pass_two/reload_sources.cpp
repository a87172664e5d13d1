/*
 * Replays indexed pieces of the capture's data files, one entry for each replay_next call. An
 * entry's bytes are sliced from its file and fed to the perf record parser, the frame decoder or,
 * for part of a block_counter frame, a fresh event reader; external frames go to a processor that
 * finish() closes and lets go. The cursor moves on before anything is decoded and is not checked
 * here, so callers must stop after the last entry.
 */
#include "ozqformat/pass_two/reload_sources.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "ozqformat/codec/frame_readers.hpp"
#include "ozqformat/pass_two/block_counter_event_reader.hpp"
#include "ozqformat/pass_two/vm_sorted_event_consumer.hpp"

namespace vantor::ozqformat::pass_two {

namespace {

// A length with this value takes whatever the frame holds after from_offset.
constexpr std::uint64_t to_end_of_frame = ~std::uint64_t{0};

} // namespace

void frame_index_reload_source_t::replay_next()
{
    const pass_one::frame_reload_item_t& entry = entries_[next_++];
    const state::frame_address_t& address = entry.frame_address;
    const std::span<const std::uint8_t> bytes =
        data_files_->slice(address.file_index, address.frame_offset, address.frame_length);

    if (entry.kind == pass_one::frame_reload_kind_t::perf_record_run) {
        if (!bytes.empty()) {
            parse_perf_records(*perf_parser_, codec::perf_data_block_t{address, 0, bytes, entry.device});
        }
        return;
    }
    // Only an entry that spells out the full frame length is decoded as a whole frame. One from
    // offset 0 with length to_end_of_frame takes the part path.
    if (entry.from_offset == 0 && entry.length == address.frame_length) {
        codec::frame_iterator_t it(bytes);
        decoder_.decode_frame(capture::perfprotocol::frame_context_t{address}, *consumer_, it);
        return;
    }
    replay_block_counter_part(entry, bytes);
}

// Only block_counter frames are indexed in parts. The part is checked
// against the frame without forming offset + length.
void frame_index_reload_source_t::replay_block_counter_part(const pass_one::frame_reload_item_t& entry,
                                                            std::span<const std::uint8_t> frame)
{
    VANTOR_ASSERT_MSG(entry.from_offset <= frame.size(), "n <= s.size()");
    const std::uint64_t rest = frame.size() - entry.from_offset;
    // In a 100-byte frame with from_offset 40, rest is 60, so a length of 80 is cut to 60.
    const std::uint64_t length = entry.length == to_end_of_frame ? rest : std::min(entry.length, rest);
    const codec::frame_iterator_t frame_iter(frame);
    VANTOR_ASSERT_MSG(frame_iter.valid(), "!!frame_iter");
    codec::frame_iterator_t part(frame.subspan(entry.from_offset, length));
    VANTOR_ASSERT_MSG(part.valid(), "!!subframe_iter");
    if (frame.front() != static_cast<std::uint8_t>(capture::perfprotocol::dovek_frame_type_t::block_counter)) {
        throw codec_exception_t(codec_error_t::invalid_frame_id);
    }
    block_counter_event_reader_t reader(*enqueuer_, entry.device);
    while (part.remaining() > 0) {
        const auto key = static_cast<std::int32_t>(codec::read_packed_int("block_counter.record.key", part));
        const std::int64_t value = codec::read_packed_int("block_counter.record.value", part);
        reader.consume(key, value);
    }
}

void external_channel_reload_source_t::replay_next()
{
    const pass_one::external_frame_item_t& entry = entries_[next_++];
    // The entry counts as replayed even without a processor, so the cursor still reaches the end.
    if (!processor_) {
        return;
    }
    const state::frame_address_t& address = entry.frame_address;
    const std::span<const std::uint8_t> bytes =
        data_files_->slice(address.file_index, address.frame_offset, address.frame_length);
    processor_->consume(bytes.data(), bytes.size());
}

void external_channel_reload_source_t::finish()
{
    if (processor_) {
        processor_->finish();
    }
    // The processor dies with the source's share.
    processor_.reset();
}

} // namespace vantor::ozqformat::pass_two
