/*
 * Turns the bodies of records into record structures, one decode method per kind of record. The
 * codec remembers the task and switch reason last seen on a core, along with the previous raw
 * counter values of the cores in the header. Samples and context switches update the task state,
 * while idle and PC sample records, which carry no task id, take theirs from it. Records must
 * therefore be decoded in stream order by the same object, or tasks and counter deltas come out
 * wrong.
 */
#include "hoskel/codec/v1/record_codec.hpp"

#include <algorithm>

#include "core/assertion_failure.hpp"
#include "hoskel/checked_access.hpp"

namespace vantor::hoskel::codec::v1 {
namespace {

// Series ids are the counter map's small dense numbers; larger ones are
// checked for repeats by a search instead of a table.
constexpr std::uint32_t dense_series_limit = 1u << 20;

// Strips zeros from the end alone: a, zero, b, zero, zero gives a length of 3 with the inner zero
// kept. Text of nothing but zeros becomes empty. The result is a view into the bytes passed in.
std::string_view without_trailing_zeros(byte_span_t text) noexcept
{
    std::size_t length = text.size();
    while (length > 0 && text[length - 1] == 0) {
        --length;
    }
    return {reinterpret_cast<const char*>(text.data()), length};
}

} // namespace

record_codec_t::record_codec_t(const header_data_t& header, const counter_series_lookup_t& series,
                               std::uint64_t first_timestamp)
    : header_(header), series_(series), first_timestamp_(first_timestamp), described_cores_(header.cores.size())
{
    for (std::size_t core = 0; core < header.cores.size(); ++core) {
        // The slot count fixes how many raw values decode_sample_record() reads for this core, so
        // it must match the events kept from the header.
        described_cores_[core].slots.resize(header.cores[core].pmu_events.size());
    }
}

// Returns a copy of the state, or nothing for a core on which no task has been noted yet.
std::optional<record_codec_t::core_state_t> record_codec_t::core_state(std::uint32_t core) const
{
    const core_state_t* state = find_state(core);
    return state != nullptr ? std::optional(*state) : std::nullopt;
}

// Cores with a header entry live in a vector indexed by core number, the others in a map. Both
// give null until state_of() has created a state, and this lookup never creates one.
const record_codec_t::core_state_t* record_codec_t::find_state(std::uint32_t core) const
{
    if (core < described_cores_.size()) {
        const std::optional<core_state_t>& state = described_cores_[core].state;
        return state ? &*state : nullptr;
    }
    const auto found = other_core_states_.find(core);
    return found != other_core_states_.end() ? &found->second : nullptr;
}

// Creates the state with task_id on first use. An existing state is returned unchanged even if its
// task differs; the callers decide whether to replace it.
record_codec_t::core_state_t& record_codec_t::state_of(std::uint32_t core, std::uint32_t task_id)
{
    if (core < described_cores_.size()) {
        std::optional<core_state_t>& state = described_cores_[core].state;
        if (!state) {
            state = core_state_t{task_id};
        }
        return *state;
    }
    return other_core_states_.try_emplace(core, core_state_t{task_id}).first->second;
}

// The task id is in the record if the header has a task table; otherwise no bytes are consumed and
// the default task is used.
std::uint32_t record_codec_t::read_task(byte_buffer_reader_t& reader)
{
    return header_.has_tasks() ? reader.read_u32() : static_cast<std::uint32_t>(hoskel_task_id_t::dflt);
}

// A core keeps its reason as long as the task stays the same. If task 5 was noted with wait_io, a
// sample of task 5 reports wait_io, while a sample of task 6 resets the reason to scheduled.
context_switch_reason_t record_codec_t::note_task(std::uint32_t core, std::uint32_t task_id)
{
    core_state_t& state = state_of(core, task_id);
    if (state.task_id != task_id) {
        state = {task_id, context_switch_reason_t::scheduled};
    }
    return state.reason;
}

record_codec_t::core_state_t record_codec_t::current_state(std::uint32_t core) const
{
    const core_state_t* state = find_state(core);
    return state != nullptr ? *state : core_state_t{};
}

// Returns false and keeps the first value if the series already has one in this sample. The table
// holds the number of the last sample that used a series, so it needs no clearing: in sample 7 a
// second value for series 3 finds 7 and is refused, while sample 8 finds 7 and accepts it. Callers
// must raise sample_number_ and clear values_ before the first value of a sample.
bool record_codec_t::try_add_value(std::uint32_t series, std::uint64_t value)
{
    bool repeated = false;
    if (series < dense_series_limit) {
        if (series >= sample_of_series_.size()) {
            sample_of_series_.resize(series + std::size_t{1}, 0);
        }
        repeated = sample_of_series_[series] == sample_number_;
        sample_of_series_[series] = sample_number_;
    } else {
        // The search covers values_, which holds the current sample alone.
        repeated = std::any_of(values_.begin(), values_.end(),
                               [series](const series_value_t& entry) { return entry.series == series; });
    }
    if (!repeated) {
        values_.push_back({series, value});
    }
    return !repeated;
}

// For custom counters, where a repeated series is an error rather than a shared slot as in
// decode_sample_record().
void record_codec_t::add_value(std::uint32_t series, std::uint64_t value)
{
    const bool added = try_add_value(series, value);
    VANTOR_ASSERT_MSG(added, "inserted");
}

record_sample_t record_codec_t::sample(std::uint64_t time, std::uint64_t pc, std::uint32_t core, std::uint32_t task_id,
                                       context_switch_reason_t reason) const
{
    return {values_, time, pc, core, task_id, reason};
}

// The body holds the task id, the custom counter count and the pc, each if present, then one raw
// value per counter slot, then the custom pairs. core needs an entry in the header, since its
// slots give the number of raw values.
record_sample_t record_codec_t::decode_sample_record(std::uint64_t time, std::uint32_t core,
                                                     byte_buffer_reader_t& reader, bool with_pc)
{
    std::vector<pmu_slot_t>& slots = at_subscript(described_cores_, core).slots;
    const std::uint32_t task_id = read_task(reader);
    const std::uint32_t custom_count = header_.has_series() ? reader.read_u32() : 0;
    const std::uint64_t pc = with_pc ? reader.read_pointer() : 0;
    const context_switch_reason_t reason = note_task(core, task_id);

    // Numbers start at 1, so that the table's zeros match no sample.
    ++sample_number_;
    values_.clear();
    for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        const std::uint64_t raw = reader.read_u64();
        pmu_slot_t& state = slots[slot];
        // A raw value below the previous one means the counter started
        // again: its new value is what it counted since.
        const std::uint64_t delta = raw >= state.previous ? raw - state.previous : raw;
        // Stored even if the delta is dropped below as a repeat, so that the slot's next delta
        // starts from here. Raw values 100, 250 and 40 in turn give deltas of 150 and 40 for the
        // last two.
        state.previous = raw;
        // The series id is looked up on the first sample and then kept with the slot.
        if (!state.series) {
            state.series = series_.pmu_series_id(core, slot);
        }
        // Slots of a core that count the same event share a series: the
        // first slot's value stands for them all.
        try_add_value(*state.series, delta);
    }
    // The count is not trusted for a reservation: each pair is read first.
    for (std::uint32_t i = 0; i < custom_count; ++i) {
        const std::uint32_t number = reader.read_u32();
        const std::uint64_t value = reader.read_u64();
        add_value(series_.custom_series_id(number), value);
    }
    return sample(time, pc, core, task_id, reason);
}

// Yields a sample with one value and a pc of 0. The value is taken as it is, without a delta, and
// no counter slots are touched, so the core needs no header entry.
record_sample_t record_codec_t::decode_custom_counter_sample_record(std::uint64_t time, std::uint32_t core,
                                                                    byte_buffer_reader_t& reader)
{
    const std::uint32_t task_id = read_task(reader);
    const std::uint32_t number = reader.read_u32();
    const std::uint64_t value = reader.read_u64();
    const context_switch_reason_t reason = note_task(core, task_id);
    ++sample_number_;
    values_.clear();
    add_value(series_.custom_series_id(number), value);
    return sample(time, 0, core, task_id, reason);
}

record_context_switch_t record_codec_t::decode_context_switch_record(std::uint64_t time, std::uint32_t core,
                                                                     byte_buffer_reader_t& reader)
{
    // Read directly and not through read_task(): this record carries a task id even if the header
    // has no task table.
    const std::uint32_t task_id = reader.read_u32();
    const std::uint8_t code = reader.read_u8();
    context_switch_reason_t reason = context_switch_reason_t::scheduled;
    switch (code) {
    case 0:
        reason = context_switch_reason_t::scheduled;
        break;
    case 1:
        reason = context_switch_reason_t::wait_io;
        break;
    default:
        VANTOR_FAIL("Invalid context switch reason code");
    }
    // Replaces the reason even if the task is unchanged, so later samples of this task report the
    // new one.
    state_of(core, task_id) = {task_id, reason};
    return {time, core, task_id, reason};
}

record_annotation_t record_codec_t::decode_annotation_record(std::uint64_t time, std::uint32_t,
                                                             byte_buffer_reader_t& reader)
{
    record_annotation_t annotation;
    annotation.time = time;
    annotation.task_id = read_task(reader);
    // The length has the width of a pointer and comes before the other fields, while the text it
    // measures comes last.
    const std::uint64_t length = reader.read_pointer();
    annotation.channel = reader.read_u32();
    annotation.group = reader.read_u32();
    annotation.color = reader.read_u32();
    annotation.type = reader.read_u8();
    annotation.text = without_trailing_zeros(reader.bytes(static_cast<std::size_t>(length)));
    return annotation;
}

// A nonzero byte means the core goes idle, reported under the default task. The stored state is
// left alone, so when a zero byte ends the idle time, a core that ran task 5 before reports task 5
// again.
record_idle_t record_codec_t::decode_idle_record(std::uint64_t time, std::uint32_t core, byte_buffer_reader_t& reader)
{
    if (reader.read_u8() != 0) {
        return {time, core, static_cast<std::uint32_t>(hoskel_task_id_t::dflt), context_switch_reason_t::scheduled,
                true};
    }
    const core_state_t state = current_state(core);
    return {time, core, state.task_id, state.reason, false};
}

record_pc_sample_t record_codec_t::decode_pc_sample_record(std::uint64_t time, std::uint32_t core,
                                                           byte_buffer_reader_t& reader)
{
    const std::uint64_t pc = reader.read_pointer();
    const core_state_t state = current_state(core);
    return {time, pc, core, state.task_id, state.reason};
}

// The series is found by event number instead of slot, and the value is passed on without a delta
// or any change to the slots' previous values.
record_counter_t record_codec_t::decode_counter_record(std::uint64_t time, std::uint32_t core,
                                                       byte_buffer_reader_t& reader)
{
    const std::uint32_t event = reader.read_u32();
    const std::uint64_t value = reader.read_u64();
    return {time, core, series_.pmu_series_id_for_event(core, event), value};
}

record_warning_t record_codec_t::decode_warning_record(std::uint64_t time, std::uint32_t core,
                                                       byte_buffer_reader_t& reader)
{
    return {time, core, reader.read_u32()};
}

} // namespace vantor::hoskel::codec::v1
