// The tracepoints of kernel code that annotates itself ("dovek_") and of
// the GPU kernel driver ("dulra_"), as perf samples give them.

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/assertion_failure.hpp"
#include "ozqformat/db/db_writer_event_consumer.hpp"
#include "ozqformat/pass_two/ftrace_data_processor.hpp"
#include "tracepoint_field_values.hpp"

namespace vantor::ozqformat::pass_two {
namespace {

using detail::field_value;
using detail::signed_value;
using detail::small_value;
using detail::unsigned_value;
using ds::ftrace::tracepoint_format_t;
using raw_t = std::span<const std::uint8_t>;

// Shared by all processors in the program, so ids drawn by different processors do not collide.
// Both sequences start at 0 and are independent of each other.
std::atomic<std::uint64_t> channel_ids{0};
std::atomic<std::uint64_t> custom_counter_ids{0};

// The record's thread: an integer of 8, 16 or 32 bits, sign-extended.
std::int32_t read_tid(const tracepoint_format_t& format, raw_t raw)
{
    const auto tid = std::visit(
        [](const auto& v) -> std::optional<std::int32_t> {
            using v_t = std::decay_t<decltype(v)>;
            // The type decides, not the value: a 64-bit field is refused even when its number
            // would fit. A signed 8-bit 0xFF becomes -1, an unsigned one 255.
            if constexpr (detail::is_integer_v<v_t> && sizeof(v_t) <= 4) {
                return static_cast<std::int32_t>(v);
            } else {
                return std::nullopt;
            }
        },
        field_value(format, "tid", raw));
    VANTOR_ASSERT_MSG(tid.has_value(), "tracepoint field \"tid\" is not an integer of at most 32 bits");
    return *tid;
}

std::uint32_t read_colour(const tracepoint_format_t& format, raw_t raw)
{
    // The field is required; a value that small_value cannot give as 32 bits stops processing at
    // the assertion.
    const auto colour = small_value(field_value(format, "color", raw));
    VANTOR_ASSERT_MSG(colour.has_value(), "tracepoint field \"color\" is not an integer of at most 32 bits");
    return *colour;
}

std::string read_string_field(const tracepoint_format_t& format, std::string_view name, raw_t raw)
{
    auto value = field_value(format, name, raw);
    auto* text = std::get_if<std::string>(&value);
    VANTOR_ASSERT_MSG(text != nullptr, "tracepoint field \"" + std::string(name) + "\" is not a string");
    // The string is moved out of the local variant, which is not used again.
    return std::move(*text);
}

std::uint64_t read_required_unsigned(const tracepoint_format_t& format, std::string_view name, raw_t raw)
{
    // Fails by assertion when no integer can be read, so callers use the result unchecked. Fields
    // that may be absent, such as gpu_id, do not go through here.
    const auto value = unsigned_value(field_value(format, name, raw));
    VANTOR_ASSERT_MSG(value.has_value(), "tracepoint field \"" + std::string(name) + "\" is not an integer");
    return *value;
}

std::int64_t read_required_signed(const tracepoint_format_t& format, std::string_view name, raw_t raw)
{
    const auto value = signed_value(field_value(format, name, raw));
    VANTOR_ASSERT_MSG(value.has_value(), "tracepoint field \"" + std::string(name) + "\" is not an integer");
    return *value;
}

std::optional<task_id_t> task_unless_negative(std::int32_t tid)
{
    // Only negative tids mean "no task"; 0 is kept as a task of its own.
    return tid < 0 ? std::nullopt : std::optional<task_id_t>(task_id_t{std::nullopt, static_cast<std::uint32_t>(tid)});
}

// Builds the definition under which a counter made by kernel code is shown. The delta flag drives
// three settings together: a delta counter is accumulated and its selection averaged, an absolute
// one is displayed as an average with average_selection off.
capture_counter_attributes_t custom_counter_definition(std::uint32_t id, std::string title, std::string name,
                                                       std::string units, bool is_delta)
{
    capture_counter_attributes_t counter;
    // The id doubles as the key, so it has to be the same id that the counter events carry.
    counter.key = static_cast<counter_key_t>(id);
    counter_basic_properties_t& basic = counter.common.basic_properties;
    basic.title = std::move(title);
    basic.name = std::move(name);
    basic.description = "A custom user-generated kernel counter";
    basic.units = std::move(units);
    basic.multiplier = 1.0;
    basic.device_type = counter_device_type_t{basic_device_type_t::system_wide, {}};
    basic.counter_class = is_delta ? counter_class_t::delta : counter_class_t::absolute;
    basic.counter_display = is_delta ? counter_display_t::accumulate : counter_display_t::average;
    basic.graph_rendering_type = graph_rendering_type_t::filled;
    basic.series_composition = series_composition_t::stacked;
    basic.colour = events::default_annotation_colour;
    basic.is_process_counter = is_process_counter_t::yes;
    basic.core_count = 0;
    basic.average_cores = false;
    basic.average_selection = is_delta;
    basic.percentage = false;
    return counter;
}

// Power states: a value of 100 or 0 for every bit that changed and has a
// counter.
template <class bits_t>
void queue_power_bits(vm_event_enqueuer_t& enqueuer, std::int64_t timestamp, std::uint32_t device,
                      std::span<const std::optional<counter_key_t>> keys, bits_t value, bits_t& last)
{
    // XOR leaves a 1 for each bit that differs from the previous status. With last 0b0101 and
    // value 0b0110, changed is 0b0011: bit 0 reports 0, bit 1 reports 100, and bit 2, set both
    // times, reports nothing.
    const bits_t changed = value ^ last;
    // Stored whole, including bits without a counter, so the next status is compared with this one
    // and not with an older one.
    last = value;
    // Bits past the end of keys are ignored, so the span's length limits which bits count.
    for (std::size_t bit = 0; bit < keys.size(); ++bit) {
        if (keys[bit] && ((changed >> bit) & 1) != 0) {
            enqueuer.enqueue_mapped(timestamp,
                                    events::counter_event_t{device, std::nullopt, static_cast<std::int32_t>(*keys[bit]),
                                                            events::counter_key_kind_t::static_counter,
                                                            ((value >> bit) & 1) != 0 ? 100 : 0});
        }
    }
}

} // namespace

std::uint32_t next_kernel_annotation_channel_id() noexcept
{
    // Relaxed order is enough because only the uniqueness of the number matters, not its order
    // against other memory. The cast keeps the low 32 bits, so ids would repeat after 2^32 draws.
    return static_cast<std::uint32_t>(channel_ids.fetch_add(1, std::memory_order_relaxed));
}

std::uint32_t next_custom_kernel_counter_id() noexcept
{
    return static_cast<std::uint32_t>(custom_counter_ids.fetch_add(1, std::memory_order_relaxed));
}

// Handles three tracepoint names and ignores others. Channels and counters are announced once, the
// first time their names are seen, and later records refer to them by id.
void ftrace_data_processor_t::on_custom_tracepoint(std::int64_t timestamp, std::uint32_t cpu,
                                                   const tracepoint_format_t& format, raw_t raw)
{
    const std::string_view name = format.name;
    if (name == "dovek_text") {
        // The text event needs a task, so a negative tid is turned into 0 here, while the other
        // two branches leave the task out.
        const task_id_t task{std::nullopt, static_cast<std::uint32_t>(std::max(read_tid(format, raw), 0))};
        std::string channel = read_string_field(format, "channel", raw);
        // Channels are known by name alone: two threads writing to the same channel share one id,
        // and the name event carries the task that used it first.
        auto found = channel_ids_.find(channel);
        if (found == channel_ids_.end()) {
            // The map takes a copy of the name, which must happen before the event below moves the
            // string away.
            found = channel_ids_.emplace(channel, next_kernel_annotation_channel_id()).first;
            // Queued before the text that refers to it, so the id has a name by the time it is
            // first used.
            enqueuer_->enqueue_mapped(timestamp,
                                      events::annotation_text_name_channel_event_t{
                                          task, 0, 0, static_cast<std::int32_t>(found->second), std::move(channel)});
        }
        const std::uint32_t colour = read_colour(format, raw);
        enqueuer_->enqueue_mapped(timestamp,
                                  events::annotation_text_event_t{task, 0, static_cast<std::int32_t>(found->second),
                                                                  colour, read_string_field(format, "label", raw)});
    } else if (name == "dovek_bookmark") {
        const std::int32_t tid = read_tid(format, raw);
        const std::uint32_t colour = read_colour(format, raw);
        // A bookmark has no channel, so nothing needs to be announced before it.
        enqueuer_->enqueue_mapped(timestamp,
                                  events::annotation_bookmark_event_t{task_unless_negative(tid), colour,
                                                                      read_string_field(format, "label", raw)});
    } else if (name == "dovek_counter") {
        const std::int32_t tid = read_tid(format, raw);
        std::pair<std::string, std::string> title_and_name{read_string_field(format, "title", raw),
                                                           read_string_field(format, "name", raw)};
        // Title and name together identify a counter: the same name under two titles gives two
        // counters.
        auto found = custom_counter_ids_.find(title_and_name);
        if (found == custom_counter_ids_.end()) {
            const std::uint32_t id = next_custom_kernel_counter_id();
            found = custom_counter_ids_.emplace(title_and_name, id).first;
            // The delta flag and the units are read only for the first record of a counter. Later
            // records with other settings keep the first definition.
            const ds::ftrace::tracepoint_field_t* delta_field = ds::ftrace::find_field(format, "isdelta");
            const auto is_delta = delta_field == nullptr
                                      ? std::nullopt
                                      : ds::ftrace::read_tracepoint_field_as_bool(*delta_field, raw, true);
            VANTOR_ASSERT_MSG(is_delta.has_value(), "tracepoint field \"isdelta\" is not a flag");
            std::string units = read_string_field(format, "units", raw);
            // The definition is registered before the first value is queued. The key pairs the id
            // with its kind, so an id equal to a static counter's key does not clash with it. The
            // strings can be moved from here because the id map already has its own copy.
            enqueuer_->writer().counter_key_registry().dynamic_counter_definitions.try_emplace(
                {static_cast<std::int32_t>(id), events::counter_key_kind_t::kernel_annotation_counter},
                custom_counter_definition(id, std::move(title_and_name.first), std::move(title_and_name.second),
                                          std::move(units), *is_delta));
        }
        // The value is read as signed, so negative samples and deltas survive. The device is the
        // CPU that recorded the sample.
        enqueuer_->enqueue_mapped(
            timestamp, events::counter_event_t{cpu, task_unless_negative(tid), static_cast<std::int32_t>(found->second),
                                               events::counter_key_kind_t::kernel_annotation_counter,
                                               read_required_signed(format, "value", raw)});
    }
}

// Turns GPU driver tracepoints into counter and activity events. gpu_keys_ holds an optional key
// for each slot; a slot without a key yields no event, and unknown names are ignored.
void ftrace_data_processor_t::on_gpu_tracepoint(std::int64_t timestamp, std::uint32_t cpu,
                                                const tracepoint_format_t& format, raw_t raw)
{
    const std::string_view name = format.name;
    const auto keys = [this](gpu_counter_slot_t first, std::size_t count) {
        // Relies on related slots having consecutive numbers, so that bit n of a status word lines
        // up with entry n of the span.
        return std::span<const std::optional<counter_key_t>>(gpu_keys_).subspan(gpu_counter_slot(first), count);
    };
    const auto gpu_id = [&] {
        // Without a readable gpu_id the event goes to device 0, so the field is optional.
        return static_cast<std::uint32_t>(unsigned_value(field_value(format, "gpu_id", raw)).value_or(0));
    };
    const auto queue_value = [&](std::uint32_t device, counter_key_t key, std::int64_t value) {
        enqueuer_->enqueue_mapped(timestamp,
                                  events::counter_event_t{device, std::nullopt, static_cast<std::int32_t>(key),
                                                          events::counter_key_kind_t::static_counter, value});
    };

    if (name == "dulra_pm_status") {
        constexpr std::uint64_t shader_cores = 0x100;
        constexpr std::uint64_t tiler = 0x110;
        constexpr std::uint64_t l2 = 0x120;
        const std::uint64_t event_id = read_required_unsigned(format, "event_id", raw);
        // event_id tells which block the status word describes. Each block keeps its own last
        // word, so a change in one is not compared with the state of another.
        if (event_id == shader_cores) {
            queue_power_bits(*enqueuer_, timestamp, cpu, keys(gpu_counter_slot_t::shader_core_0, 8),
                             read_required_unsigned(format, "value", raw), last_shader_bits_);
        } else if (event_id == tiler) {
            // queue_power_bits deduces one type from both the value and the stored word, so the
            // value is narrowed to the 32 bits of last_tiler_bits_.
            queue_power_bits(*enqueuer_, timestamp, cpu, keys(gpu_counter_slot_t::tiler, 1),
                             static_cast<std::uint32_t>(read_required_unsigned(format, "value", raw)),
                             last_tiler_bits_);
        } else if (event_id == l2) {
            queue_power_bits(*enqueuer_, timestamp, cpu, keys(gpu_counter_slot_t::l2_bit_0, 5),
                             read_required_unsigned(format, "value", raw), last_l2_bits_);
        }
    } else if (name == "dulra_mmu_as_in_use" || name == "dulra_mmu_as_released") {
        const std::uint64_t address_space = read_required_unsigned(format, "event_id", raw);
        // Four address spaces have slots, 0 to 3. The test comes before the lookup because the
        // number is used to compute the index.
        if (address_space <= 3) {
            if (const auto key = gpu_keys_[gpu_counter_slot(gpu_counter_slot_t::address_space_0, address_space)]) {
                // In use and released share one counter that switches between 100 and 0.
                queue_value(gpu_id(), *key, name == "dulra_mmu_as_in_use" ? 100 : 0);
            }
        }
    } else if (name == "dulra_page_fault_insert_pages") {
        const std::uint64_t address_space = read_required_unsigned(format, "event_id", raw);
        // The same limit of four address spaces applies, but here the record's own value is
        // reported.
        if (address_space <= 3) {
            if (const auto key = gpu_keys_[gpu_counter_slot(gpu_counter_slot_t::page_fault_0, address_space)]) {
                queue_value(gpu_id(), *key, read_required_signed(format, "value", raw));
            }
        }
    } else if (name == "dulra_total_alloc_pages_change") {
        // Checked before any field is read, so records are not required to have valid fields when
        // the counter is off.
        const auto key = gpu_keys_[gpu_counter_slot(gpu_counter_slot_t::total_allocated_pages)];
        if (!key) {
            return;
        }
        // Each value is the total that held until this change.
        const auto total = static_cast<std::int64_t>(read_required_unsigned(format, "event_id", raw));
        // The remembered total is kept by counter key. For totals of 10 and then 25, the second
        // record reports 10; the 25 is reported only when a further change arrives.
        auto& previous = page_totals_[*key];
        const std::int64_t held = previous;
        previous = total;
        queue_value(gpu_id(), *key, held);
    } else if (name == "dulra_job_slots_event") {
        const std::array<std::optional<counter_key_t>, 3> slot_keys = {
            gpu_keys_[gpu_counter_slot(gpu_counter_slot_t::job_slot_0)],
            gpu_keys_[gpu_counter_slot(gpu_counter_slot_t::job_slot_1)],
            gpu_keys_[gpu_counter_slot(gpu_counter_slot_t::job_slot_2)]};
        // With no job slot counter set up there is nothing to report, so the fields are not even
        // read.
        if (!slot_keys[0] && !slot_keys[1] && !slot_keys[2]) {
            return;
        }
        // Only a 32- or 64-bit event_id carries a slot; a narrower one reads 0.
        const auto event_id = std::visit(
            [](const auto& v) -> std::optional<std::uint64_t> {
                using v_t = std::decay_t<decltype(v)>;
                if constexpr (detail::is_integer_v<v_t>) {
                    return sizeof(v_t) >= 4 ? static_cast<std::uint64_t>(static_cast<std::make_unsigned_t<v_t>>(v)) : 0;
                } else {
                    return std::nullopt;
                }
            },
            field_value(format, "event_id", raw));
        VANTOR_ASSERT_MSG(event_id.has_value(), "tracepoint field \"event_id\" is not an integer");
        // Both ids are read, and have to be integers, before the slot is checked; a bad field
        // stops processing even for a slot without a counter.
        const std::uint64_t tgid = read_required_unsigned(format, "tgid", raw);
        const std::uint64_t pid = read_required_unsigned(format, "pid", raw);
        // Bits 16 to 23 hold the job slot and bits 24 to 27 the state. For event_id 0x01020000
        // that gives slot 2 and state 1.
        const std::uint64_t slot = (*event_id >> 16) & 0xFF;
        // The range test has to come first: the slot can be as high as 255 and slot_keys has three
        // entries.
        if (slot > 2 || !slot_keys[slot]) {
            return;
        }
        const std::uint64_t state = (*event_id >> 24) & 0xF;
        events::activity_switch_event_t event;
        event.device_no = gpu_id();
        // A pid of 0 names no thread, so the process id stands in for it.
        event.task = task_id_t{std::nullopt, static_cast<std::uint32_t>(pid != 0 ? pid : tgid)};
        event.key = static_cast<std::int32_t>(*slot_keys[slot]);
        event.key_kind = events::counter_key_kind_t::static_counter;
        // This is not the job slot, which is expressed by the key. It is 1 for states 1 and 4 and
        // 0 for the other states.
        event.slot = state == 1 || state == 4 ? 1 : 0;
        event.value = 0;
        enqueuer_->enqueue_mapped(timestamp, std::move(event));
    }
}

} // namespace vantor::ozqformat::pass_two
