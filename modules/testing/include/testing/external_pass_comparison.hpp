#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/warning.hpp"

// A channel processor runs twice over the same bytes: pass one only learns
// which timestamps and warnings each piece of the stream carries, pass two
// queues the events. These sinks record what a processor tells each pass,
// and expect_passes_agree checks that the two runs tell the same story:
// pass one observed exactly the timestamps of the events pass two queued,
// in order, raised a warning wherever pass two did, and marked a piece for
// every record pass two wrote outside the queue.
namespace vantor::testing {

// Pass one's side: timestamps observed, warnings raised, pieces marked, cuts.
template <class timestamp_t>
class pass_one_recording_sink_t {
public:
    struct cut_t {
        std::uint64_t offset = 0;
        std::optional<timestamp_t> timestamp;
        friend bool operator==(const cut_t&, const cut_t&) = default;
    };

    void observe_timestamp(const timestamp_t& timestamp) { observed.push_back(timestamp); }
    void add_warning(const std::string&, const std::string&, warning_category_t, warning_severity_t) { ++warnings; }
    void mark_warning() noexcept { ++marks; }
    void cut(std::uint64_t offset, const std::optional<timestamp_t>& timestamp) { cuts.push_back({offset, timestamp}); }

    std::vector<timestamp_t> observed;
    std::size_t warnings = 0;
    std::size_t marks = 0;
    std::vector<cut_t> cuts;
};

// Pass two's side: events with their timestamps in the order queued, and
// the capture's warning list (an equal warning is listed once). writer_t is
// what the processor reaches through the sink for records outside the queue.
template <class timestamp_t, class event_variant_t, class writer_t = std::nullptr_t>
class pass_two_recording_sink_t {
public:
    struct queued_t {
        timestamp_t timestamp;
        event_variant_t event;
    };

    template <class event_t>
    void enqueue(const timestamp_t& timestamp, event_t&& event)
    {
        events.push_back({timestamp, event_variant_t(std::forward<event_t>(event))});
    }

    void add_warning(std::string title, std::string text, warning_category_t category, warning_severity_t severity)
    {
        ++warning_calls;
        warning_t warning{std::move(title), std::move(text), category, severity};
        if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) {
            warnings.push_back(std::move(warning));
        }
    }

    writer_t& writer() noexcept { return writer_; }
    const writer_t& writer() const noexcept { return writer_; }

    // The events of one type, in order.
    template <class event_t>
    std::vector<event_t> events_of() const
    {
        std::vector<event_t> found;
        for (const queued_t& queued : events) {
            if (const auto* event = std::get_if<event_t>(&queued.event)) {
                found.push_back(*event);
            }
        }
        return found;
    }

    std::vector<timestamp_t> timestamps() const
    {
        std::vector<timestamp_t> found;
        for (const queued_t& queued : events) {
            found.push_back(queued.timestamp);
        }
        return found;
    }

    std::vector<queued_t> events;
    std::vector<warning_t> warnings;
    std::size_t warning_calls = 0;

private:
    writer_t writer_{};
};

// pass_two_records: the records pass two wrote outside the queue.
template <class timestamp_t, class event_variant_t, class writer_t>
void expect_passes_agree(const pass_one_recording_sink_t<timestamp_t>& pass_one,
                         const pass_two_recording_sink_t<timestamp_t, event_variant_t, writer_t>& pass_two,
                         std::size_t pass_two_records)
{
    EXPECT_EQ(pass_one.observed, pass_two.timestamps()) << "pass one observes the timestamps pass two queues";
    EXPECT_EQ(pass_one.warnings, pass_two.warning_calls) << "both passes raise the same warnings";
    EXPECT_EQ(pass_one.marks, pass_two_records) << "pass one marks a piece for every record pass two writes";
}

// Feeds the bytes to a processor in the chunks the ascending cut positions
// make, then finishes it.
template <class processor_t>
void feed_in_chunks(processor_t& processor, std::span<const std::uint8_t> bytes, const std::vector<std::size_t>& cuts)
{
    std::size_t begin = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : bytes.size();
        processor.consume(bytes.data() + begin, end - begin);
        begin = end;
    }
    processor.finish();
}

// The ways a channel's bytes may reach its processor, as cut positions for
// feed_in_chunks: whole, split in two at every inner byte, one byte at a
// time. A processor must tell the same story for every plan.
inline std::vector<std::vector<std::size_t>> split_plans(std::size_t size)
{
    std::vector<std::vector<std::size_t>> plans{{}};
    std::vector<std::size_t> every_byte;
    for (std::size_t at = 1; at < size; ++at) {
        plans.push_back({at});
        every_byte.push_back(at);
    }
    if (size > 2) {
        plans.push_back(std::move(every_byte));
    }
    return plans;
}

} // namespace vantor::testing
