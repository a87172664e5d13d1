/*
 * Decodes records one at a time from a list of byte spans, resuming at a given span index and
 * offset. next() feeds the current span's remaining bytes through the packet decoder into the
 * builder and watches the emitted count to learn that a record is ready. It returns null once the
 * spans run out.
 */
#include "data-source/spe/spe_range_decoder.hpp"

#include "core/assertion_failure.hpp"

namespace vantor::ds::spe {

spe_range_decoder_t::spe_range_decoder_t(std::span<const spe_byte_span_t> spans, spe_resume_point_t from)
    : spans_(spans), span_index_(from.span_index), offset_(from.offset)
{
    VANTOR_ASSERT(from.span_index <= spans.size());
    // At the end position there is no span to index, so only offset 0 is accepted there.
    VANTOR_ASSERT(from.span_index == spans.size() ? from.offset == 0 : from.offset <= spans[from.span_index].size());
    for (std::size_t i = 0; i < from.span_index; ++i) {
        span_start_ += spans[i].size();
    }
}

spe_record_t* spe_range_decoder_t::next()
{
    const std::uint64_t emitted_before = builder_.emitted_count();
    while (span_index_ < spans_.size()) {
        const spe_byte_span_t rest = spans_[span_index_].subspan(offset_);
        offset_ += decoder_.feed(rest, [this, emitted_before](const spe_packet_t& packet) {
            return processor_.process(builder_, packet) && builder_.emitted_count() != emitted_before;
        });
        if (builder_.emitted_count() != emitted_before) {
            return &*slot_;
        }
        span_start_ += spans_[span_index_].size();
        ++span_index_;
        offset_ = 0;
    }
    return nullptr;
}

} // namespace vantor::ds::spe
