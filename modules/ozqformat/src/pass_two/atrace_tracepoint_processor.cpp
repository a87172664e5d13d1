/*
 * Parses userspace trace markers, which reach it from print tracepoints, into annotation and
 * counter events on the enqueuer. The first character picks the form: 'B' pushes a flame
 * annotation and 'E' pops one, 'S' and 'F' begin and end an async annotation by cookie, and 'C'
 * sets a counter. A pop carries no name, so a task's markers have to arrive in order. Malformed
 * text is dropped without an event.
 */
#include "ozqformat/pass_two/atrace_tracepoint_processor.hpp"

#include <string>

#include "analysis/capture_metadata.hpp"
#include "core/types/integer_text.hpp"

namespace vantor::ozqformat::pass_two {

// Gives equal names equal colours by putting a number from 1 to 4 in the top byte: a hash of 6
// leaves 2, so the result is 0x3000000.
std::uint32_t atrace_name_colour(std::string_view name) noexcept
{
    const auto hash = static_cast<std::uint64_t>(analysis::fnv1a_string_hash_t{}(name));
    return static_cast<std::uint32_t>(1 + hash % 4) * 0x1000000u;
}

void atrace_tracepoint_processor_t::process_marker(std::int64_t timestamp, const task_id_t& task, std::string_view text)
{
    if (text.empty() || !enabled_) {
        return;
    }
    const char form = text.front();
    if (form == 'E') {
        // Only a bare "E" or one followed by a bar pops, so ordinary text such as "End" does not.
        if (text.size() == 1 || text[1] == '|') {
            enqueuer_->enqueue_mapped(
                timestamp, events::annotation_text_flame_pop_event_t{task, std::string(atrace_flame_channel)});
        }
        return;
    }
    if (form != 'B' && form != 'C' && form != 'S' && form != 'F') {
        return;
    }
    if (text.size() <= 2 || text[1] != '|') {
        return;
    }
    const std::size_t second_bar = text.find('|', 2);
    if (second_bar == std::string_view::npos) {
        return;
    }
    // The value is taken after the last bar, so a name may hold bars itself: "C|12|a|b|7" gives
    // the name "a|b" and the value 7. A 'B' marker has no value, and its name runs to the end.
    const std::size_t last_bar = text.rfind('|');
    if (form != 'B' && last_bar <= second_bar) {
        return;
    }
    // The number only has to parse; events carry the caller's task instead.
    if (!parse_decimal_i32(text.substr(2, second_bar - 2))) {
        return;
    }

    if (form == 'B') {
        const std::string_view name = text.substr(second_bar + 1);
        enqueuer_->enqueue_mapped(
            timestamp, events::annotation_text_flame_push_event_t{
                           task, atrace_name_colour(name), std::string(atrace_flame_channel), std::string(name)});
        return;
    }
    const std::string_view name = text.substr(second_bar + 1, last_bar - second_bar - 1);
    const std::string_view last = text.substr(last_bar + 1);
    if (form == 'C') {
        const std::optional<std::int64_t> value = parse_integer_i64(last, 10);
        if (name.empty() || !value) {
            return;
        }
        events::counter_event_t event;
        event.task = task;
        event.key = static_cast<std::int32_t>(keys_->key_for(name));
        event.key_kind = events::counter_key_kind_t::atrace_counter;
        event.value = *value;
        enqueuer_->enqueue_mapped(timestamp, std::move(event));
        return;
    }
    const std::optional<std::uint32_t> cookie = parse_integer_u32(last, 10);
    if (!cookie) {
        return;
    }
    if (form == 'S') {
        enqueuer_->enqueue_mapped(timestamp, events::annotation_text_async_begin_event_t{
                                                 task, *cookie, atrace_name_colour(name),
                                                 std::string(atrace_async_channel), std::string(name)});
    } else {
        enqueuer_->enqueue_mapped(
            timestamp, events::annotation_text_async_end_event_t{task, *cookie, std::string(atrace_async_channel)});
    }
}

} // namespace vantor::ozqformat::pass_two
