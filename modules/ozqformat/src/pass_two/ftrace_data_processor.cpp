/*
 * Turns raw tracepoint records into timeline events. process_tracepoint dispatches on the
 * tracepoint's name: idle, context switch, frequency, print, GPU and custom annotation records
 * have their own handling, and the rest go through the table of configured counters. Events go to
 * the enqueuer, while the returned result tells the caller of a counter to be counted by
 * occurrence or of the state a task was switched out in. Idle handling keeps a stack for each CPU
 * between calls, so records must come in time order.
 */
#include "ozqformat/pass_two/ftrace_data_processor.hpp"

#include <array>
#include <bit>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tracepoint_field_values.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using detail::field_value;
using detail::low_16_value;
using detail::signed_value;
using detail::small_value;
using detail::unsigned_value;
using ds::ftrace::tracepoint_value_t;

// A text shorter than the prefix is compared whole and so does not match.
bool starts_with(std::string_view text, std::string_view prefix) noexcept
{
    return text.substr(0, prefix.size()) == prefix;
}

struct task_state_rule_t {
    std::uint16_t state_bits;
    // The markers tested first, each with its result.
    std::array<std::pair<std::uint16_t, std::uint32_t>, 2> markers;
    // By index: 0 without state bit, else 1 + the lowest set bit.
    std::array<std::uint32_t, 13> states;
};

// One row for each result of kernel_version_class. The width of state_bits must fit the states
// array: 0xfff has 12 bits and so needs indices 0 to 12, which fills all 13 entries.
constexpr std::array<task_state_rule_t, 7> task_state_rules = {{
    {0x1ff, {{{0x200, 0}, {0, 0}}}, {1, 3, 2, 4, 4, 5, 5, 5, 0, 0}},
    {0x3ff, {{{0x400, 0}, {0, 0}}}, {1, 3, 2, 4, 4, 5, 5, 5, 0, 0, 3}},
    {0x7ff, {{{0x800, 0}, {0, 0}}}, {1, 3, 2, 4, 4, 5, 5, 5, 0, 0, 3, 0}},
    {0xfff, {{{0x1000, 0}, {0, 0}}}, {1, 3, 2, 4, 4, 5, 5, 5, 0, 0, 3, 0, 0}},
    {0xff, {{{0x1000, 1}, {0x100, 0}}}, {1, 3, 2, 4, 4, 5, 5, 3, 6}},
    {0xff, {{{0x100, 0}, {0, 0}}}, {1, 3, 2, 4, 4, 5, 5, 3, 6}},
    {0x3f, {{{0, 0}, {0, 0}}}, {1, 3, 2, 4, 4, 5, 5}},
}};

} // namespace

std::uint32_t to_task_state(std::int32_t kernel_version_class, std::uint16_t prev_state) noexcept
{
    // A class out of range takes row 6, the one for an invalid version, so at() cannot throw out
    // of this noexcept function.
    const auto& rule = task_state_rules.at(
        static_cast<std::size_t>(kernel_version_class >= 0 && kernel_version_class <= 6 ? kernel_version_class : 6));
    for (const auto& [marker, result] : rule.markers) {
        // A marker of 0 is an unused place. The first match wins: in class 4, 0x1100 gives 1 from
        // 0x1000 and never gets to 0x100.
        if (marker != 0 && (prev_state & marker) != 0) {
            return result;
        }
    }
    // The lowest set bit decides. In class 5, 0x82 has bit 1 lowest, so index 2 gives state 2;
    // with no state bit set, index 0 gives 1.
    const std::uint16_t states = prev_state & rule.state_bits;
    return rule.states[states == 0 ? 0 : 1 + static_cast<std::size_t>(std::countr_zero(states))];
}

tracepoint_result_t ftrace_data_processor_t::process_tracepoint(std::int64_t timestamp, std::uint32_t cpu,
                                                                std::optional<std::uint32_t> pid,
                                                                std::optional<std::uint32_t> tid,
                                                                const ds::ftrace::tracepoint_format_t& format,
                                                                std::span<const std::uint8_t> raw, bool from_ftrace)
{
    const std::string_view name = format.name;
    // Without raw data no field can be read, so only a counter that needs none is reported. This
    // comes before the tests on names and so holds for them too.
    if (raw.empty()) {
        const auto* entry = tracepoint_counters_->find(name);
        if (entry != nullptr && entry->counter.common.ftrace_tracepoint_field.empty()) {
            return {static_cast<std::uint32_t>(entry->counter.key), std::nullopt};
        }
        return {};
    }
    if (name == "cpu_idle") {
        const auto state = small_value(field_value(format, "state", raw));
        const auto idle_cpu = small_value(field_value(format, "cpu_id", raw));
        if (state && idle_cpu) {
            on_cpu_idle(timestamp, *idle_cpu, *state);
        }
        return {};
    }
    if (name == "sched_switch") {
        if (from_ftrace) {
            return {};
        }
        const auto prev_state = low_16_value(field_value(format, "prev_state", raw));
        const auto next = small_value(field_value(format, "next_pid", raw));
        if (!prev_state || !next) {
            return {};
        }
        const std::uint32_t state = to_task_state(kernel_version_class_, *prev_state);
        // The event names the task switched in, but the state is that of the task leaving the CPU.
        enqueuer_->enqueue_mapped(timestamp,
                                  events::thread_context_switch_event_t{task_id_t{std::nullopt, *next}, cpu, state});
        return {std::nullopt, state};
    }

    // May be null: cpu_frequency can still find a key for its CPU, and print and the annotation
    // tracepoints do not need an entry.
    const auto* entry = tracepoint_counters_->find(name);
    if (name == "cpu_frequency") {
        const auto frequency = unsigned_value(field_value(format, "state", raw));
        const auto frequency_cpu = small_value(field_value(format, "cpu_id", raw));
        if (frequency && frequency_cpu) {
            on_cpu_frequency(timestamp, *frequency_cpu, *frequency, entry);
        }
        return {};
    }
    if (name == "print") {
        const tracepoint_value_t buffer = field_value(format, "buf", raw);
        const auto* text = std::get_if<std::string>(&buffer);
        if (text != nullptr && tid) {
            std::string_view marker = *text;
            // With its newline left on, "E\n" would not count as a pop, and the newline would end
            // up in the last field of the other forms.
            while (!marker.empty() && marker.back() == '\n') {
                marker.remove_suffix(1);
            }
            if (!marker.empty()) {
                atrace_.process_marker(timestamp, task_id_t{pid, *tid}, marker);
            }
        }
        return {};
    }
    // The GPU driver's and the custom annotation tracepoints are never
    // counted by their occurrences, and the ftrace page channel's records of
    // them give nothing.
    if (starts_with(name, "dulra_")) {
        if (!from_ftrace) {
            on_gpu_tracepoint(timestamp, cpu, format, raw);
        }
        return {};
    }
    if (starts_with(name, "dovek_")) {
        if (!from_ftrace) {
            on_custom_tracepoint(timestamp, cpu, format, raw);
        }
        return {};
    }

    if (entry == nullptr) {
        return {};
    }
    const std::string& field_name = entry->counter.common.ftrace_tracepoint_field;
    // A counter without a field counts occurrences, so its key goes back to the caller and no
    // event is queued here. With a field, the value is queued and the result stays empty.
    if (field_name.empty()) {
        return {static_cast<std::uint32_t>(entry->counter.key), std::nullopt};
    }
    const auto value = signed_value(field_value(format, field_name, raw));
    if (value) {
        events::counter_event_t event;
        event.device_no = cpu;
        if (tid) {
            event.task = task_id_t{pid, *tid};
        }
        event.key = static_cast<std::int32_t>(entry->counter.key);
        event.key_kind = events::counter_key_kind_t::static_counter;
        event.value = *value;
        enqueuer_->enqueue_mapped(timestamp, std::move(event));
    }
    return {};
}

// Each stack entry tells whether that idle state was 0, which counts as online. Entering 1, then
// 0, then leaving twice reports offline, online, offline, online: the first exit uncovers state 1
// again, and the second empties the stack.
void ftrace_data_processor_t::on_cpu_idle(std::int64_t timestamp, std::uint32_t cpu, std::uint32_t state)
{
    std::vector<bool>& stack = idle_stacks_[cpu];
    bool online = false;
    if (state == cpu_idle_exit_state) {
        // An exit may come without its entry, as when the capture starts while the CPU is idle;
        // popping an empty vector would be undefined.
        if (!stack.empty()) {
            stack.pop_back();
        }
        online = stack.empty() || stack.back();
    } else {
        stack.push_back(state == 0);
        online = state == 0;
    }
    enqueuer_->enqueue_mapped(timestamp, events::idle_event_t{cpu, online});
}

void ftrace_data_processor_t::on_cpu_frequency(std::int64_t timestamp, std::uint32_t cpu, std::uint64_t frequency,
                                               const analysis::db::write::counter_consumer_description_t* counter)
{
    // The CPU's own frequency counter takes precedence over the one configured for the tracepoint.
    // With neither, the record is dropped.
    std::optional<counter_key_t> key = cpufreq_counters_->find(cpu);
    if (!key && counter != nullptr) {
        key = counter->counter.key;
    }
    if (!key) {
        return;
    }
    events::counter_event_t event;
    event.device_no = cpu;
    event.key = static_cast<std::int32_t>(*key);
    event.key_kind = events::counter_key_kind_t::static_counter;
    // The kernel reports kHz and the event carries Hz: 1800000 becomes 1800000000.
    event.value = static_cast<std::int64_t>(frequency * 1000);
    enqueuer_->enqueue_mapped(timestamp, std::move(event));
}

} // namespace vantor::ozqformat::pass_two
