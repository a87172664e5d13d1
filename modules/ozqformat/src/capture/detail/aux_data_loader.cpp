/*
 * Collects the spans that hold a range of one CPU's AUX offsets, cut from that CPU's chunks. The
 * cursor kept for a CPU moves only forward, so its requests must not go back in offset and its
 * chunks must be sorted by AUX offset.
 */
#include "ozqformat/capture/detail/aux_data_loader.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"

namespace vantor::ozqformat::capture::detail {

std::vector<byte_span_t> aux_data_loader_t::load(std::uint32_t cpu, std::uint64_t offset, std::uint64_t length)
{
    std::vector<byte_span_t> spans;
    const auto found = chunks_.find(cpu);
    if (found == chunks_.end()) {
        return spans;
    }
    const std::vector<state::aux_chunk_entry_t>& chunks = found->second;
    cursor_t& cursor = cursors_[cpu];
    VANTOR_ASSERT_MSG(cursor.last_offset <= offset, "last_offset <= offset");

    std::uint64_t remaining = length;
    while (remaining > 0 && cursor.next_chunk < chunks.size()) {
        const state::aux_chunk_entry_t& entry = chunks[cursor.next_chunk];
        // Offsets come from the capture: compare without forming sums that
        // could pass 64 bits.
        if (entry.aux_offset <= offset && offset - entry.aux_offset >= entry.aux_length) {
            ++cursor.next_chunk;
            continue;
        }
        // A gap in the data: the spans found so far are returned and cover less than length.
        if (entry.aux_offset > offset) {
            break;
        }
        const std::uint64_t offset_in_chunk = offset - entry.aux_offset;
        VANTOR_ASSERT_MSG(offset_in_chunk <= entry.aux_length, "offset_in_chunk <= entry.aux_length");
        const std::uint64_t left_in_chunk = entry.aux_length - offset_in_chunk;
        const std::uint64_t n = std::min(remaining, left_in_chunk);
        spans.push_back(data_files_->slice(entry.file_index, entry.offset + offset_in_chunk, n));
        // A chunk used up exactly stays current, and the next call skips it. With chunks at 0 to
        // 100 and 100 to 150, loading 40 bytes at 80 gives 20 from each and leaves last_offset at
        // 120.
        if (remaining > left_in_chunk) {
            ++cursor.next_chunk;
        }
        offset += n;
        remaining -= n;
    }
    cursor.last_offset = offset;
    return spans;
}

} // namespace vantor::ozqformat::capture::detail
