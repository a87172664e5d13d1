#pragma once

// The "FTRACE 2" channel: the raw pages of one CPU's ftrace ring buffer, the
// CPU being the channel's instance number. Pages are gathered across calls,
// then their events walked with the kernel's header_event and header_page
// layout: every data event becomes one raw_ftrace_record_t at its running
// time, and a page that reports lost events a warning event. Pass one cuts
// after every page, so pages are indexed and replayed one by one. A page
// that contradicts its own layout fails an assertion.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/assertion_failure.hpp"
#include "core/types/ids.hpp"
#include "core/warning.hpp"
#include "data-source/ftrace/tracepoint_format.hpp"
#include "data-source/perf/timestamp_tuple.hpp"
#include "ozqformat/external/external_protocol_processor.hpp"
#include "ozqformat/external/ftrace_records.hpp"
#include "ozqformat/external/ftrace_v2_header.hpp"
#include "ozqformat/pass_two/pass_two_events.hpp"

namespace vantor::ozqformat::external {

// An integer field of a page header as the unsigned value of its width;
// none for anything else.
std::optional<std::uint64_t> ftrace_page_header_value(const ds::ftrace::tracepoint_field_t& field,
                                                      std::span<const std::uint8_t> page);

// "Missed 7 ftrace events on CPU 3", or "Missed some ftrace events on CPU 3"
// without a count.
std::string ftrace_missed_events_text(std::optional<std::uint32_t> count, std::uint32_t cpu);

template <typename state_t, external_event_sink sink_t>
class estate_ftrace_v2_t final : public external_protocol_processor_t, public construct_in_place_t {
public:
    // layout: the VM's headers as check_ftrace_v2_header accepted them.
    estate_ftrace_v2_t(state_t&, sink_t& sink, const ftrace_v2_page_layout_t& layout, std::uint32_t cpu)
        : sink_(&sink), layout_(layout), cpu_(cpu), type_len_mask_(low_bits(layout.header_event.type_len_bits)),
          time_delta_shift_(layout.header_event.type_len_bits),
          time_delta_mask_(low_bits(layout.header_event.time_delta_bits)),
          time_delta_bits_(layout.header_event.time_delta_bits)
    {}

    void consume(const std::uint8_t* data, std::size_t size) override
    {
        const std::uint64_t page_size = layout_.page_size;
        std::size_t at = 0;
        if (!buffer_.empty()) {
            // Grown with the bytes that came, whatever size the header names.
            const std::size_t taken =
                static_cast<std::size_t>(std::min<std::uint64_t>(page_size - buffer_.size(), size));
            buffer_.insert(buffer_.end(), data, data + taken);
            at = taken;
            if (buffer_.size() < page_size) {
                return;
            }
            process_page(buffer_);
            cut_piece(*sink_, at, std::optional<capture::timestamp_tuple_t>());
        }
        while (size - at >= page_size) {
            process_page(std::span(data + at, static_cast<std::size_t>(page_size)));
            at += static_cast<std::size_t>(page_size);
            cut_piece(*sink_, at, std::optional<capture::timestamp_tuple_t>());
        }
        buffer_.assign(data + at, data + size);
    }

    // An incomplete last page is dropped.
    void finish() override {}

private:
    static constexpr std::uint64_t commit_length_mask = 0xFFFFF;
    static constexpr std::uint64_t commit_missed_count_bit = std::uint64_t{1} << 30;
    static constexpr std::uint64_t commit_missed_events_bit = std::uint64_t{1} << 31;

    // A header's bit widths come from the capture: widths of a word or more
    // keep every bit instead of shifting out of range.
    static std::uint32_t low_bits(std::uint64_t width) noexcept
    {
        return width >= 32 ? 0xFFFFFFFFu : (std::uint32_t{1} << width) - 1;
    }
    std::uint64_t shifted(std::uint32_t word) const noexcept
    {
        return time_delta_bits_ >= 64 ? 0 : std::uint64_t{word} << time_delta_bits_;
    }

    static std::uint32_t word_at(std::span<const std::uint8_t> bytes) noexcept
    {
        std::uint32_t word;
        std::memcpy(&word, bytes.data(), sizeof word);
        return word;
    }

    static std::uint64_t round_up_to_4(std::uint64_t length) noexcept { return (length + 3) & ~std::uint64_t{3}; }

    void process_page(std::span<const std::uint8_t> page)
    {
        const std::optional<std::uint64_t> timestamp = ftrace_page_header_value(layout_.timestamp, page);
        VANTOR_ASSERT_MSG(timestamp.has_value(), "timestamp.has_value()");
        const std::optional<std::uint64_t> commit_flags = ftrace_page_header_value(layout_.commit, page);
        VANTOR_ASSERT_MSG(commit_flags.has_value(), "commit_flags.has_value()");
        const std::uint64_t commit = *commit_flags & commit_length_mask;
        const std::uint64_t sizeof_missed = (*commit_flags & commit_missed_count_bit) != 0 ? 4 : 0;
        const std::uint64_t data_offset = layout_.data.offset;
        VANTOR_ASSERT_MSG(data_offset <= page.size() && commit + sizeof_missed <= page.size() - data_offset,
                          "(commit + sizeof_missed + header_field_data->offset) <= page.size()");

        std::span<const std::uint8_t> data =
            page.subspan(static_cast<std::size_t>(data_offset), static_cast<std::size_t>(commit));
        std::uint64_t time = *timestamp;
        const auto& header = layout_.header_event;
        while (!data.empty()) {
            VANTOR_ASSERT_MSG(data.size() >= 4, "data.size() >= 4");
            const std::uint32_t word = word_at(data);
            data = data.subspan(4);
            const std::uint64_t type_len = word & type_len_mask_;
            const std::uint64_t time_delta =
                time_delta_shift_ >= 32 ? 0 : (word >> time_delta_shift_) & time_delta_mask_;
            if (type_len == header.padding) {
                if (time_delta == 0) {
                    break;
                }
                VANTOR_ASSERT_MSG(data.size() >= 4, "data.size() >= 4");
                const std::uint64_t aligned_length = round_up_to_4(word_at(data));
                data = data.subspan(4);
                VANTOR_ASSERT_MSG(aligned_length >= 4, "aligned_length >= 4");
                data = data.subspan(static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), aligned_length)));
                if (time_delta != 1) {
                    time += time_delta;
                }
            } else if (type_len == header.time_extend) {
                VANTOR_ASSERT_MSG(data.size() >= 4, "data.size() >= 4");
                time += time_delta + shifted(word_at(data));
                data = data.subspan(4);
            } else if (type_len == header.time_stamp) {
                VANTOR_ASSERT_MSG(data.size() >= 4, "data.size() >= 4");
                time = shifted(word_at(data)) + time_delta;
                data = data.subspan(4);
            } else if (type_len == 0) {
                VANTOR_ASSERT_MSG(data.size() >= 4, "data.size() >= 4");
                const std::uint32_t length = word_at(data);
                data = data.subspan(4);
                VANTOR_ASSERT_MSG(length >= 4, "length >= 4");
                const std::uint64_t num_bytes = length - 4;
                VANTOR_ASSERT_MSG(data.size() >= num_bytes, "data.size() >= num_bytes");
                const auto payload_size =
                    static_cast<std::size_t>(std::min<std::uint64_t>(round_up_to_4(num_bytes), data.size()));
                time += time_delta;
                emit(time, data.first(payload_size));
                data = data.subspan(payload_size);
            } else {
                const std::uint64_t length = type_len * 4;
                VANTOR_ASSERT_MSG(data.size() >= length, "data.size() >= length");
                time += time_delta;
                emit(time, data.first(static_cast<std::size_t>(length)));
                data = data.subspan(static_cast<std::size_t>(length));
            }
        }

        if ((*commit_flags & commit_missed_events_bit) != 0) {
            std::optional<std::uint32_t> count;
            if (sizeof_missed != 0) {
                count = word_at(page.subspan(static_cast<std::size_t>(data_offset + commit)));
            }
            enqueue_at(*sink_, capture::timestamp_tuple_t{capture::clock_source_t::monotonic, time},
                       events::warning_event_t<void>{warning_t{
                           std::string(ftrace_incomplete_capture_title), ftrace_missed_events_text(count, cpu_),
                           warning_category_t::corruption, warning_severity_t::high}});
        }
    }

    void emit(std::uint64_t time, std::span<const std::uint8_t> payload)
    {
        enqueue_ftrace_record(*sink_, raw_ftrace_record_t{{capture::clock_source_t::monotonic, time}, cpu_, payload});
    }

    sink_t* sink_;
    ftrace_v2_page_layout_t layout_;
    std::uint32_t cpu_;
    std::uint32_t type_len_mask_;
    std::uint64_t time_delta_shift_;
    std::uint32_t time_delta_mask_;
    std::uint64_t time_delta_bits_;
    std::vector<std::uint8_t> buffer_;
};

} // namespace vantor::ozqformat::external
