/*
 * Turns ftrace data into events, from text lines in on_ftrace_line and from binary records in
 * on_ftrace_event. Both map the timestamp first, so everything after that point works in mapped
 * time and queues with enqueue_mapped. A line is routed by its event name: idle, frequency and
 * marker lines go to tracepoints_, and other names become counter events when a tracepoint counter
 * is set up for them. A record is routed by the id at the start of its payload, which selects the
 * format that process_tracepoint decodes it with.
 */
#include "ozqformat/pass_two/ftrace_record_processor.hpp"

#include <boost/regex.hpp>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/assertion_failure.hpp"
#include "core/codec_error.hpp"
#include "core/types/integer_text.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

// The values of the named arguments of a line; empty for those absent.
template <std::size_t count>
std::array<std::string_view, count> arguments_named(std::string_view arguments,
                                                    const std::array<std::string_view, count>& keys)
{
    std::array<std::string_view, count> values{};
    ds::ftrace::for_each_tab_or_comma_field(arguments, keys, values);
    return values;
}

// Signed decimal first ("+-12" allowed), then unsigned decimal, whose bits
// a value past the signed range keeps.
std::optional<std::int64_t> counter_value(std::string_view text)
{
    if (const auto value = parse_integer_i64(text, 10)) {
        return value;
    }
    // std::from_chars takes no leading plus, so one is removed here; a second one still makes the
    // parse fail.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be consumed, so trailing characters reject it. "18446744073709551615"
    // passes and comes back as -1, with all 64 bits kept.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(value);
}

} // namespace

void ftrace_record_processor_t::on_ftrace_line(const external::ftrace_line_t& line)
{
    static constexpr std::array<std::string_view, 2> cpu_and_state{"cpu_id", "state"};
    const std::int64_t time = static_cast<std::int64_t>(enqueuer_->timestamp_mapper().map(line.timestamp));
    const std::string_view name = line.event_name;
    if (name == "cpu_idle") {
        const auto values = arguments_named(line.arguments, cpu_and_state);
        const auto cpu = parse_integer_u32(values[0], 0);
        const auto state = parse_integer_u32(values[1], 0);
        // A line where either number does not parse is dropped without an event.
        if (cpu && state) {
            tracepoints_->on_cpu_idle(time, *cpu, *state);
        }
        return;
    }
    // Null when no counter is set up for this name. The frequency branch passes it on even when
    // null; the generic path below stops on it.
    const auto* entry = tracepoints_->tracepoint_counters().find(name);
    // The prefix test also takes names with something appended to "tracing_mark_write". The marker
    // text is the whole argument string, and only the tid of its writer is known.
    if (name == "print" || name.starts_with("tracing_mark_write")) {
        if (!line.arguments.empty()) {
            tracepoints_->atrace().process_marker(time, task_id_t{std::nullopt, line.task.tid}, line.arguments);
        }
        return;
    }
    if (name == "cpu_frequency") {
        const auto values = arguments_named(line.arguments, cpu_and_state);
        const auto cpu = parse_integer_u32(values[0], 0);
        const auto state = parse_integer_u32(values[1], 0);
        if (cpu && state) {
            tracepoints_->on_cpu_frequency(time, *cpu, *state, entry);
        }
        return;
    }
    if (entry == nullptr) {
        return;
    }
    // An expression takes precedence over a field name: when both are set, the field is not looked
    // at.
    if (entry->ftrace_regex) {
        // The expression describes the arguments: it is searched there, and
        // its first group, when it took part, is the value.
        boost::match_results<std::string_view::const_iterator> groups;
        if (!boost::regex_search(line.arguments.begin(), line.arguments.end(), groups, *entry->ftrace_regex)) {
            return;
        }
        // A match without a captured value counts as one occurrence, so "(\d+)" on "n=42" gives 42
        // while an expression without groups gives 1.
        std::int64_t value = 1;
        if (groups.size() > 1 && groups[1].matched) {
            const auto parsed =
                counter_value(line.arguments.substr(static_cast<std::size_t>(groups[1].first - line.arguments.begin()),
                                                    static_cast<std::size_t>(groups[1].length())));
            // Captured text that is no number raises an error, unlike the field path below, which
            // skips the line.
            if (!parsed) {
                throw codec_exception_t(codec_error_t::invalid_ftrace_regex, "Does not match a numeric value");
            }
            value = *parsed;
        }
        enqueue_counter(time, line, entry->counter.key, value);
        return;
    }
    const std::string& field = entry->counter.common.ftrace_tracepoint_field;
    // With neither expression nor field, each line counts as 1.
    if (field.empty()) {
        enqueue_counter(time, line, entry->counter.key, 1);
        return;
    }
    const auto values = arguments_named(line.arguments, std::array<std::string_view, 1>{field});
    // An absent field leaves an empty text; when no number can be read, nothing is queued.
    if (const auto value = parse_integer_i64(values[0], 0)) {
        enqueue_counter(time, line, entry->counter.key, *value);
    }
}

void ftrace_record_processor_t::on_ftrace_event(const external::raw_ftrace_record_t& record)
{
    const std::int64_t time = static_cast<std::int64_t>(enqueuer_->timestamp_mapper().map(record.timestamp));
    const auto& e = record;
    // The payload begins with the 16-bit tracepoint id. It is copied out with memcpy because the
    // bytes need not be aligned for a direct read.
    VANTOR_ASSERT_MSG(e.payload.size() >= 2, "e.payload.size() >= 2");
    std::uint16_t id;
    std::memcpy(&id, e.payload.data(), sizeof id);
    const auto format = formats_->find(id);
    // Records whose id has no known format are skipped.
    if (format == formats_->end()) {
        return;
    }
    std::optional<std::uint32_t> tid;
    if (const auto* common_pid = ds::ftrace::find_field(format->second, "common_pid")) {
        tid = std::visit(
            [](const auto& value) -> std::optional<std::uint32_t> {
                using value_t = std::decay_t<decltype(value)>;
                // Widening goes through the unsigned type of the same width, so a 16-bit -1
                // becomes 65535 and not 4294967295. bool is excluded because std::make_unsigned
                // does not accept it; wider or non-integer values leave the tid unknown.
                if constexpr (std::is_integral_v<value_t> && !std::is_same_v<value_t, bool> && sizeof(value_t) <= 4) {
                    return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<value_t>>(value));
                } else {
                    return std::nullopt;
                }
            },
            ds::ftrace::read_tracepoint_field(*common_pid, e.payload));
    }
    const tracepoint_result_t result =
        tracepoints_->process_tracepoint(time, e.cpu, std::nullopt, tid, format->second, e.payload, true);
    // A count key asks for the occurrence itself to be counted: one event of value 1 on the
    // record's CPU, with a task only when the tid was readable.
    if (result.count_key) {
        events::counter_event_t event;
        event.device_no = e.cpu;
        if (tid) {
            event.task = task_id_t{std::nullopt, *tid};
        }
        event.key = static_cast<std::int32_t>(*result.count_key);
        event.key_kind = events::counter_key_kind_t::static_counter;
        event.value = 1;
        enqueuer_->enqueue_mapped(time, std::move(event));
    }
}

void ftrace_record_processor_t::enqueue_counter(std::int64_t time, const external::ftrace_line_t& line,
                                                counter_key_t key, std::int64_t value)
{
    events::counter_event_t event;
    event.device_no = line.cpu;
    event.task = task_id_t{std::nullopt, line.task.tid};
    event.key = static_cast<std::int32_t>(key);
    event.key_kind = events::counter_key_kind_t::static_counter;
    event.value = value;
    // The time was mapped by on_ftrace_line, so it must not go through the mapper again.
    enqueuer_->enqueue_mapped(time, std::move(event));
}

} // namespace vantor::ozqformat::pass_two
