/*
 * Turns perf samples into counter events and into the values returned with each sample. A sample
 * with READ data goes through running totals, from which deltas are taken against per-series
 * state; other samples contribute their period. Both paths map sample ids to attribute keys and
 * treat metric groups apart from static counters. Throttle records feed the same state, either as
 * per-CPU windows that suppress metric values or as a mark that discards the next read sample.
 * Results depend on earlier records, so samples and throttles must be handed over in order.
 */
#include "ozqformat/pass_two/perf_counter_values.hpp"

#include <algorithm>
#include <sstream>
#include <string_view>
#include <utility>

#include "analysis/profile/frame_registers.hpp"
#include "core/assertion_failure.hpp"
#include "core/logging/logging.hpp"
#include "core/types/number_text.hpp"
#include "data-source/perf/perf_abi.hpp"

namespace vantor::ozqformat::pass_two {

using namespace ds::perf;
using events::counter_key_kind_t;
using events::perf_counter_value_t;

namespace {

// A group whose kind is "return" is never throttled.
constexpr std::uint32_t return_group_kind = 2;

bool starts_with(std::string_view text, std::string_view prefix) noexcept
{
    // substr clamps its length to the text, so a text shorter than the prefix compares unequal
    // instead of failing: "dul" does not start with "dulra_".
    return text.substr(0, prefix.size()) == prefix;
}

void log_discarded_sample(std::string_view reason, const perf_record_place_t& place, bool metric)
{
    // Checked first so that the line is not formatted when trace logging is off.
    if (!logging::is_enabled(logging::log_level_t::trace)) {
        return;
    }
    std::ostringstream line;
    line << "Discarding sample due to " << reason << " { T=";
    print_seconds(line, place.time);
    line << ", CPU=" << place.cpu << ", TASK=";
    if (place.task) {
        line << '{';
        print_process_thread_id(line, *place.task);
        line << '}';
    } else {
        line << "{}";
    }
    line << ", IS_METRIC=" << (metric ? 1 : 0) << " }";
    VANTOR_LOG(trace) << line.str();
}

} // namespace

// A true answer makes both period_values and read_values leave the tracepoint out. With a known
// format the name decides; without one, the sample id is traced back to its attribute and static
// counter, and an id that leads nowhere gives false.
bool is_tracepoint_counted(const vm_capture_context_t& capture, const ds::ftrace::tracepoint_format_t* format,
                           std::uint64_t sample_id)
{
    if (format != nullptr) {
        const std::string_view name = format->name;
        if (name == "cpu_idle" || name == "sched_switch") {
            return false;
        }
        if (name == "cpu_frequency" || starts_with(name, "dulra_") || starts_with(name, "dovek_")) {
            return true;
        }
        // A counter registered under this name is not enough: it must also name a tracepoint
        // field.
        const auto* counter = capture.tracepoint_counters.find(name);
        return counter != nullptr && !counter->counter.common.ftrace_tracepoint_field.empty();
    }
    const std::optional<std::uint32_t> key = capture.perf_state.attr_index_for_id(sample_id);
    if (!key) {
        return false;
    }
    const auto* counter = capture.static_counters.find(static_cast<counter_key_t>(*key));
    if (counter == nullptr) {
        return false;
    }
    // With no format to judge by, a counter on a GPU device also qualifies, even without a
    // tracepoint field.
    return !counter->counter.common.ftrace_tracepoint_field.empty() ||
           counter->counter.common.basic_properties.device_type.basic_device_type == basic_device_type_t::gpu;
}

// Gives each stream a lasting number, handed out on first sight. Threads that inherit a counter
// keep separate totals, so those streams are numbered per tid: stream 7 on tids 10 and 11 gets two
// numbers when inherited, but one otherwise. Inherited samples without a task share tid 0.
std::uint64_t perf_counter_values_t::series_index(std::uint64_t stream_id, const std::optional<task_id_t>& task,
                                                  bool inherited)
{
    auto& series = inherited ? inherited_series_[task ? task->tid : 0] : global_series_;
    // try_emplace leaves an existing number alone, so the next number is used up only when the
    // stream is new.
    const auto [entry, inserted] = series.try_emplace(stream_id, next_series_);
    if (inserted) {
        ++next_series_;
    }
    return entry->second;
}

// Creates the record when it is missing; find_throttle_record looks without adding anything.
throttle_record_t& perf_counter_values_t::throttle_record(std::uint32_t cpu, std::uint32_t metric_key)
{
    return throttle_records_[cpu][metric_key];
}

const throttle_record_t* perf_counter_values_t::find_throttle_record(std::uint32_t cpu, std::uint32_t metric_key) const
{
    const auto on_cpu = throttle_records_.find(cpu);
    if (on_cpu == throttle_records_.end()) {
        return nullptr;
    }
    const auto found = on_cpu->second.find(metric_key);
    return found == on_cpu->second.end() ? nullptr : &found->second;
}

// Tells whether a metric sample must be suppressed, and also advances the release count, so call
// it exactly once per sample. With a throttle at 100 and no unthrottle, a sample at 150 is marked
// as seen and suppressed. One at 200 releases the key and is itself accepted, unless another key
// is still throttled.
bool perf_counter_values_t::in_throttle_window(std::uint32_t cpu, std::int64_t time, const state::metric_event_t& group,
                                               std::uint32_t key)
{
    if (group.type == return_group_kind) {
        return false;
    }
    bool inside = false;
    // No early exit once inside is true: every member's record must see this sample, or their
    // release counts would drift apart.
    for (const std::uint32_t member : group.metric_keys) {
        throttle_record_t& record = throttle_record(cpu, member);
        const auto throttled = record.throttled_keys.find(key);
        if (throttled != record.throttled_keys.end() && throttled->second < time &&
            record.latest_release_time <= time) {
            // A key is released by the second sample after its throttle.
            if (record.keys_seen_again.erase(key) != 0) {
                record.throttled_keys.erase(throttled);
                record.latest_release_time = std::max(record.latest_release_time, time);
            } else {
                record.keys_seen_again.insert(key);
            }
        }
        // A sample older than the latest release still counts as inside: after a release at 200,
        // one at 180 is suppressed.
        inside = inside || !record.throttled_keys.empty() || record.latest_release_time > time;
    }
    return inside;
}

const state::metric_event_t* perf_counter_values_t::counter_group(std::uint32_t attribute_key) const
{
    return state::find_metric_event(vm_->perf_state, attribute_key);
}

void perf_counter_values_t::enqueue_counter(const perf_record_place_t& place, counter_key_kind_t kind,
                                            std::uint32_t key, std::int64_t value)
{
    events::counter_event_t event;
    event.device_no = place.cpu;
    event.task = place.task;
    event.key = static_cast<std::int32_t>(key);
    event.key_kind = kind;
    event.value = value;
    enqueuer_->enqueue_mapped(place.time, std::move(event));
}

sample_counter_values_t perf_counter_values_t::empty_result() noexcept
{
    // Takes over the spare vector's storage to save an allocation. clear() drops old elements but
    // keeps the capacity.
    sample_counter_values_t result;
    result.values = std::move(spare_values_);
    result.values.clear();
    return result;
}

sample_counter_values_t perf_counter_values_t::on_sample(const perf_sample_t& sample, const perf_record_place_t& place,
                                                         const tracepoint_result_t& tracepoint,
                                                         std::optional<std::int64_t> data_loss_mark)
{
    // A period is complete in itself, but a read delta spans everything since the previous sample.
    // That is why only the read path needs the data loss mark.
    if (sample.has(perf_sample_read)) {
        return read_values(sample, place, data_loss_mark);
    }
    return period_values(sample, place, tracepoint);
}

sample_counter_values_t perf_counter_values_t::period_values(const perf_sample_t& sample,
                                                             const perf_record_place_t& place,
                                                             const tracepoint_result_t& tracepoint)
{
    const perf_event_attr_t& attribute = *sample.attribute;
    if (attribute.type == perf_type_tracepoint) {
        const auto format = vm_->tracepoint_formats.find(attribute.config);
        // This comes before count_key is looked at, so a counted tracepoint yields nothing here
        // even when a key was supplied.
        if (is_tracepoint_counted(enqueuer_->capture(),
                                  format == vm_->tracepoint_formats.end() ? nullptr : &format->second, sample.id)) {
            return {};
        }
    }

    // Checked only where a value is written: a sample that counts nothing
    // may come from a frequency-sampled attribute without PERIOD.
    const auto sample_value = [&] {
        if (sample.has(perf_sample_period)) {
            return sample.period;
        }
        // In perf's ABI the period field shares its storage with the sampling frequency. With freq
        // set, 4000 would mean samples per second, not events, and must not be used as a count.
        VANTOR_ASSERT_MSG(!has_perf_attr_flag(attribute.flag_bits, perf_attr_flag::freq),
                          "!(attribute.flag_bits & ds::perf::perf_attrib_flags_t::freq)");
        return attribute.sample_period;
    };

    std::uint32_t key = 0;
    // A supplied key skips the id lookup and the metric group check, and is written as a static
    // counter.
    if (tracepoint.count_key) {
        key = *tracepoint.count_key;
    } else {
        const std::optional<std::uint32_t> attribute_key = vm_->perf_state.attr_index_for_id(sample.id);
        if (!attribute_key) {
            return {};
        }
        if (const state::metric_event_t* group = counter_group(*attribute_key)) {
            sample_counter_values_t result = empty_result();
            // Set before the throttle check, so a suppressed sample still comes back marked as a
            // metric, just without values.
            result.metric_sample = true;
            if (!in_throttle_window(place.cpu, place.time, *group, *attribute_key)) {
                enqueue_counter(place, counter_key_kind_t::metric, *attribute_key,
                                static_cast<std::int64_t>(sample_value()));
                result.values.push_back({*attribute_key, attribute.sample_period});
            }
            return result;
        }
        const auto* series = enqueuer_->capture().static_counters.find(static_cast<counter_key_t>(*attribute_key));
        if (series == nullptr) {
            return {};
        }
        // Metrics have already left through the group branch, so finding one here means the group
        // lookup and the counter table disagree.
        VANTOR_ASSERT_MSG(!series->counter.common.metric, "!series->get_counter().common.metric");
        key = static_cast<std::uint32_t>(series->counter.key);
    }

    sample_counter_values_t result = empty_result();
    // A zero value writes no event and returns no entry.
    if (const std::uint64_t value = sample_value(); value != 0) {
        enqueue_counter(place, counter_key_kind_t::static_counter, key, static_cast<std::int64_t>(value));
        result.values.push_back({key, value});
    }
    return result;
}

sample_counter_values_t perf_counter_values_t::read_values(const perf_sample_t& sample,
                                                           const perf_record_place_t& place,
                                                           std::optional<std::int64_t> data_loss_mark)
{
    const auto& entries = sample.read_values.values;
    // Returns before any series state changes, so an empty read does not count as the stream's
    // latest sample.
    if (entries.empty()) {
        return {};
    }
    const perf_event_attr_t& attribute = *sample.attribute;
    const bool group_read = (attribute.read_format & perf_format_group) != 0;
    VANTOR_ASSERT_MSG(entries.size() < 2 || group_read, "(read_format.values.size() < 2) || is_format_group");

    const bool inherited = has_perf_attr_flag(attribute.flag_bits, perf_attr_flag::inherit);
    // Falls back to the sample id when there is no stream id. The inherited flag has to agree with
    // the one on_throttle computes, or its unthrottle mark would land in another series.
    series_state_t& stream =
        series_[series_index(sample.stream_id != 0 ? sample.stream_id : sample.id, place.task, inherited)];
    // The first sample after a loss is discarded because its delta spans the gap. With a mark at
    // 500, a stream last seen at 400 is lost now, but its next sample is not, as the last time has
    // moved past the mark. The test must therefore run before that time is updated.
    const bool lost = data_loss_mark && (!stream.last_sample_time || *stream.last_sample_time < *data_loss_mark);
    stream.last_sample_time = place.time;
    const bool unthrottled = stream.unthrottle_time && *stream.unthrottle_time <= place.time;
    // The mark works once: the first sample at or after the unthrottle time uses it up, while an
    // earlier sample leaves it in place.
    if (unthrottled) {
        stream.unthrottle_time.reset();
    }

    // These flags cover the whole read, so one bad counted entry discards its siblings as well.
    bool negative = false;
    bool lost_grew = false;
    std::vector<perf_counter_value_t> counter_list;
    std::vector<perf_counter_value_t> metric_list;
    for (const perf_read_value_t& entry : entries) {
        const std::optional<std::uint32_t> key = vm_->perf_state.attr_index_for_id(entry.id);
        if (!key) {
            continue;
        }
        series_state_t& member = series_[series_index(entry.id, place.task, inherited)];
        // Entries hold running totals. Going from 1000 to 1500 gives 500; going back to 1400 wraps
        // in unsigned arithmetic and becomes -100 once signed.
        const auto delta = static_cast<std::int64_t>(entry.value - member.previous_value);
        // Stored even if the entry is skipped or the sample discarded later, so that the next
        // delta covers only the time since this read.
        member.previous_value = entry.value;
        // The lost count is a running total too, so only growth matters: 3 then 3 reports nothing
        // new, 3 then 5 does.
        if (entry.lost != 0) {
            lost_grew = lost_grew || member.previous_lost < entry.lost;
            member.previous_lost = entry.lost;
        }

        if (const state::metric_event_t* group = counter_group(*key)) {
            // A metric read on its own leaves here, past the discard rules below. It relies on the
            // throttle window instead, and a falling total is written as 0.
            if (!group_read) {
                sample_counter_values_t result;
                result.metric_sample = true;
                if (!in_throttle_window(place.cpu, place.time, *group, *key)) {
                    enqueue_counter(place, counter_key_kind_t::metric, *key, std::max<std::int64_t>(delta, 0));
                    result.values.push_back({*key, attribute.sample_period});
                }
                return result;
            }
            negative = negative || delta < 0;
            metric_list.push_back({*key, static_cast<std::uint64_t>(delta)});
            continue;
        }

        const perf_event_attr_t* member_attribute = vm_->perf_state.find_attribute(*key);
        if (member_attribute != nullptr && member_attribute->type == perf_type_tracepoint) {
            const auto format = vm_->tracepoint_formats.find(member_attribute->config);
            if (is_tracepoint_counted(enqueuer_->capture(),
                                      format == vm_->tracepoint_formats.end() ? nullptr : &format->second, entry.id)) {
                continue;
            }
        }
        const auto* series = enqueuer_->capture().static_counters.find(static_cast<counter_key_t>(*key));
        if (series == nullptr) {
            continue;
        }
        negative = negative || delta < 0;
        VANTOR_ASSERT_MSG(!series->counter.common.metric, "!series->get_counter().common.metric");
        // Read deltas are attributed to the CPU's series, so a per-thread counter must not turn up
        // here.
        VANTOR_ASSERT_MSG(!capture::detail::is_thread_counter(*series), "!series->is_thread_counter()");
        counter_list.push_back({*key, static_cast<std::uint64_t>(delta)});
    }

    // The result has a single metric_sample flag, so one read cannot mix counters and metrics.
    VANTOR_ASSERT_MSG(counter_list.empty() || metric_list.empty(),
                      "result.values.empty() || result_metrics.values.empty()");
    sample_counter_values_t result;
    result.metric_sample = counter_list.empty() && !metric_list.empty();
    result.values = counter_list.empty() ? std::move(metric_list) : std::move(counter_list);

    // An unthrottled sample is dropped without a log line; loss is reported in preference to a
    // negative delta.
    const bool discard = lost || unthrottled || negative || lost_grew;
    if (lost || lost_grew) {
        log_discarded_sample("data lost", place, result.metric_sample);
    } else if (negative) {
        log_discarded_sample("negative value", place, result.metric_sample);
    }
    // A discarded sample still writes its events, with 0 in place of each delta. Metrics pass
    // through here as static counters first and are written again as metrics below.
    for (const perf_counter_value_t& value : result.values) {
        enqueue_counter(place, counter_key_kind_t::static_counter, value.key,
                        discard ? 0 : static_cast<std::int64_t>(value.value));
    }
    // A metric's deltas follow the same decision as the counters'.
    if (result.metric_sample) {
        for (const perf_counter_value_t& value : result.values) {
            enqueue_counter(place, counter_key_kind_t::metric, value.key,
                            discard ? 0 : static_cast<std::int64_t>(value.value));
        }
    }
    // Cleared only now, because the loops above need the keys to write their zeros.
    if (discard) {
        result.values.clear();
    }
    return result;
}

// Routes a throttle change to one of two places. Metrics not read as a group update the per-CPU
// records that in_throttle_window consults. For everything else only an unthrottle matters, and it
// marks the series for read_values.
void perf_counter_values_t::on_throttle(const codec::perf_throttle_record_t& record, const perf_event_attr_t* attribute,
                                        const perf_record_place_t& place)
{
    VANTOR_ASSERT_MSG(attribute != nullptr, "attribute != nullptr");
    const bool reads = (attribute->sample_type & perf_sample_read) != 0;
    // Inheritance counts only for attributes that sample READ data, since read_values is what
    // looks the series up again.
    const bool inherited = reads && has_perf_attr_flag(attribute->flag_bits, perf_attr_flag::inherit);
    const std::uint64_t series = series_index(record.stream_id, place.task, inherited);

    if (!(reads && (attribute->read_format & perf_format_group) != 0)) {
        const std::optional<std::uint32_t> key = vm_->perf_state.attr_index_for_id(record.id);
        const state::metric_event_t* group = key ? counter_group(*key) : nullptr;
        if (group != nullptr) {
            // Leaves before the series is marked, so these groups are untouched by either kind of
            // record.
            if (group->type == return_group_kind) {
                return;
            }
            for (const std::uint32_t member : group->metric_keys) {
                throttle_record_t& throttle = throttle_record(place.cpu, member);
                const auto throttled = throttle.throttled_keys.find(*key);
                if (!record.unthrottle) {
                    if (throttled == throttle.throttled_keys.end()) {
                        throttle.throttled_keys.emplace(*key, place.time);
                    } else {
                        // The later time wins, so a record arriving out of order cannot move the
                        // throttle back.
                        throttled->second = std::max(throttled->second, place.time);
                    }
                    // Restarts the count to two: after a throttle at 100, a sample at 150 and
                    // another throttle at 160, two samples later than 160 are needed again.
                    throttle.keys_seen_again.erase(*key);
                } else if (throttled != throttle.throttled_keys.end() && throttled->second <= place.time) {
                    throttle.throttled_keys.erase(throttled);
                    throttle.keys_seen_again.erase(*key);
                    throttle.latest_release_time = std::max(throttle.latest_release_time, place.time);
                }
            }
            return;
        }
    }
    if (record.unthrottle) {
        series_[series].unthrottle_time = place.time;
    }
}

// Previous totals, series numbers and throttle windows live in the returned object, so one
// instance has to serve the VM's whole record stream; a new one would start without that history.
std::unique_ptr<perf_counter_steps_t> make_perf_counter_steps(vm_event_enqueuer_t& enqueuer,
                                                              const state::per_vm_state_trackers_t& vm)
{
    return std::make_unique<perf_counter_values_t>(enqueuer, vm);
}

} // namespace vantor::ozqformat::pass_two
