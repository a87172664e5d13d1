/*
 * Builds the set of counter series that a capture can produce and numbers them from 0 in the order
 * they are added: PMU events core by core, then CPU activity per cluster, then the header's custom
 * charts. The constructor does all of this, and the later calls only read. A cluster stands for
 * one distinct CPU id, and cores with that id share its series. Callers turn a slot, an event
 * number or a custom index into a series id, and find_series turns the id into full attributes.
 * Those are either stored or, for unrecognized events, built on request.
 */
#include "hoskel/capture/v1/counter_map.hpp"

#include <bit>
#include <sstream>
#include <unordered_map>

#include "core/assertion_failure.hpp"
#include "core/string_printf.hpp"

namespace vantor::hoskel::capture::v1 {
namespace {

constexpr std::uint32_t cycle_counter_event = 0xFFFFFFFF;
constexpr std::uint32_t activity_colour = 0x003adf43;

bool is_cycle_counter(std::string_view counter_name) noexcept
{
    return counter_name.size() >= 5 && counter_name.ends_with("_ccnt");
}

// Common base for the PMU and activity series. The cluster stays unset only for the single
// activity series that is made when no core has a cluster.
capture_counter_attributes_t per_core_attributes(std::optional<std::uint32_t> cluster)
{
    capture_counter_attributes_t attributes;
    attributes.common.mode = counter_mode_t::per_core;
    attributes.common.basic_properties.device_type.basic_device_type = basic_device_type_t::cpu;
    if (cluster) {
        attributes.cluster_no = cluster_no_t{*cluster};
    }
    return attributes;
}

capture_counter_attributes_t known_event_attributes(const ::vantor::analysis::profile::event_description_t& event,
                                                    std::uint32_t cluster)
{
    capture_counter_attributes_t attributes = per_core_attributes(cluster);
    counter_basic_properties_t& basic = attributes.common.basic_properties;
    basic.title = event.title;
    basic.name = event.name;
    basic.description = event.description;
    basic.units = event.units;
    basic.multiplier = event.multiplier;
    basic.counter_class = event.counter_class;
    basic.counter_display = event.display;
    basic.graph_rendering_type = event.rendering_type;
    basic.series_composition = event.series_composition;
    basic.colour = event.colour;
    basic.is_process_counter = static_cast<is_process_counter_t>(event.proc);
    basic.average_cores = event.average_cores;
    basic.average_selection = event.average_selection;
    basic.percentage = event.percentage;
    attributes.common.counter_name = event.counter_name;
    // An event without a code can get here only through the cycle counter's name, since the
    // constructor's other matches require has_code.
    if (event.has_code) {
        attributes.common.event_code = event_code_t{event.event_code};
    }
    return attributes;
}

// Runs each time find_series is asked for such a series, which then adds the core count and the
// key. Event 0x1b is named "Event # 0x001b"; numbers longer than four digits are printed in full.
capture_counter_attributes_t unrecognized_event_attributes(std::uint32_t event, std::uint32_t cluster)
{
    capture_counter_attributes_t attributes = per_core_attributes(cluster);
    counter_basic_properties_t& basic = attributes.common.basic_properties;
    basic.title = "Unrecognized Events";
    basic.name = string_printf("Event # 0x%04x", event);
    basic.is_process_counter = is_process_counter_t::maybe;
    attributes.common.event_code = event_code_t{event};
    return attributes;
}

capture_counter_attributes_t activity_attributes(std::string counter_prefix, std::optional<std::uint32_t> cluster)
{
    capture_counter_attributes_t attributes = per_core_attributes(cluster);
    counter_basic_properties_t& basic = attributes.common.basic_properties;
    basic.title = "CPU Activity";
    basic.name = "User";
    basic.description = "Task CPU activity";
    basic.multiplier = 0.0001;
    // Replaces the CPU device type set by per_core_attributes. The mode stays per core, so
    // add_series still gives the series the full core count.
    basic.device_type.basic_device_type = basic_device_type_t::system_wide;
    basic.counter_class = counter_class_t::activity;
    basic.counter_display = counter_display_t::average;
    basic.graph_rendering_type = graph_rendering_type_t::bar;
    basic.series_composition = series_composition_t::stacked;
    basic.colour = activity_colour;
    basic.is_process_counter = is_process_counter_t::maybe;
    basic.average_cores = true;
    basic.average_selection = true;
    basic.percentage = true;
    // A cluster named "Hoskel" gives the counter name "Hoskel_user".
    attributes.common.counter_name = std::move(counter_prefix) + "_user";
    attributes.common.derived = true;
    return attributes;
}

// A chart's or series' text from the string table, cut to
// max_custom_series_text bytes: every series copies its chart's name and its
// own texts, and any number of them may name one long string.
std::string series_text(std::string_view text, bool& cut)
{
    if (text.size() > max_custom_series_text) {
        // The flag is set but never cleared, so one flag passed along for all series tells at the
        // end whether any text was shortened.
        cut = true;
        text = text.substr(0, max_custom_series_text);
    }
    return std::string(text);
}

// Does not start from per_core_attributes: a custom series has no cluster, even when its chart is
// per core, so one series covers all cores.
capture_counter_attributes_t custom_attributes(const codec::v1::chart_description_t& chart,
                                               const codec::v1::series_description_t& series, bool& cut)
{
    using codec::v1::chart_flag_t;
    const bool per_core = chart.flag(chart_flag_t::per_core);
    capture_counter_attributes_t attributes;
    counter_basic_properties_t& basic = attributes.common.basic_properties;
    basic.title = series_text(chart.name, cut);
    basic.name = series_text(series.name, cut);
    basic.description = series_text(series.description, cut);
    basic.units = series_text(series.units, cut);
    // The header carries the multiplier as the bits of a double, so they are reinterpreted and not
    // converted: 0x3FF0000000000000 becomes 1.0.
    basic.multiplier = std::bit_cast<double>(series.series_value_2);
    basic.device_type.basic_device_type = per_core ? basic_device_type_t::cpu : basic_device_type_t::system_wide;
    // The header's numbers are taken as enum values directly, here and in the three casts below,
    // so the enumerators must keep the numbering that the capture format uses.
    basic.counter_class = static_cast<counter_class_t>(series.counter_class);
    basic.counter_display = static_cast<counter_display_t>(series.counter_display);
    basic.graph_rendering_type = static_cast<graph_rendering_type_t>(chart.rendering_type);
    basic.series_composition = static_cast<series_composition_t>(chart.series_composition);
    basic.colour = series.series_value_1;
    basic.is_process_counter = per_core ? is_process_counter_t::yes : is_process_counter_t::no;
    basic.average_cores = chart.flag(chart_flag_t::average_cores);
    basic.average_selection = chart.flag(chart_flag_t::average_selection);
    basic.percentage = chart.flag(chart_flag_t::percentage);
    attributes.common.mode = per_core ? counter_mode_t::per_core : counter_mode_t::system_wide;
    return attributes;
}

// Looks up the core and then the key, and gives null when either is absent. The pointer leads into
// the map itself, so it lasts only as long as that entry.
template <class map_t>
const std::uint32_t* find_in(const map_t& by_core, std::uint32_t core_no, std::uint64_t key) noexcept
{
    const auto core = by_core.find(core_no);
    if (core == by_core.end()) {
        return nullptr;
    }
    const auto found = core->second.find(key);
    return found != core->second.end() ? &found->second : nullptr;
}

} // namespace

// With no cores in the header the count is taken as 1, so a per core series never reports zero
// cores.
counter_map_t::counter_map_t(const codec::v1::header_data_t& header)
    : core_count_(header.cores.empty() ? 1 : static_cast<std::uint32_t>(header.cores.size()))
{
    for (std::uint32_t core_no = 0; core_no < header.cores.size(); ++core_no) {
        const codec::v1::core_description_t& core = header.cores[core_no];
        // A core skipped here gets no cluster and no PMU series, so it is also absent from
        // make_device_cores and max_core_no.
        if (core.midr == 0) {
            continue;
        }
        const std::uint32_t cpuid = cpuid_of_midr(core.midr);
        const row_t* row = ::vantor::analysis::profile::find_processor_model_by_cpuid(cpuid);
        const std::span<const event_t> events =
            row != nullptr && row->counter_set != nullptr ? row->counter_set->events : std::span<const event_t>();
        // With a known model but no listed events, each coded event of the model becomes a series.
        // Slot 0 is only a filler, as add_known_event_series reads the slot just for cores that
        // list events. These cores have no slot table, so their series are found by event number
        // and not by slot.
        if (row != nullptr && core.pmu_events.empty()) {
            for (const event_t& event : events) {
                if (event.has_code) {
                    add_known_event_series(core_no, core, 0, cpuid, *row, event);
                }
            }
            continue;
        }
        for (std::size_t slot = 0; slot < core.pmu_events.size(); ++slot) {
            const std::uint32_t e = core.pmu_events[slot];
            const event_t* match = nullptr;
            for (const event_t& event : events) {
                // The first match in table order wins. The cycle counter is found by its name's
                // ending, whatever code the table gives it. For other numbers has_code is tested
                // first, so the code field of an event without a code is never compared.
                if ((e == cycle_counter_event && is_cycle_counter(event.counter_name)) ||
                    (event.has_code && event.event_code == e)) {
                    match = &event;
                    break;
                }
            }
            if (match != nullptr) {
                add_known_event_series(core_no, core, slot, cpuid, *row, *match);
            } else {
                add_unrecognized_event_series(core_no, core, slot, cpuid, row);
            }
        }
    }

    // This has to follow the loop over the cores, because cluster_names_ is filled as their series
    // are added. A core that produced no series has no cluster and so no activity series of its
    // own.
    if (cluster_names_.empty()) {
        add_series(activity_attributes("Hoskel", std::nullopt));
    } else {
        for (const auto& [cluster, name] : cluster_names_) {
            add_series(activity_attributes(name, static_cast<std::uint32_t>(cluster)));
        }
    }

    // The index runs on across charts in header order: with charts of two and three series, index
    // 3 is the second series of the second chart.
    for (const codec::v1::chart_description_t& chart : header.charts) {
        for (const codec::v1::series_description_t& series : chart.series) {
            custom_series_.push_back(add_series(custom_attributes(chart, series, texts_cut_)));
        }
    }
}

std::uint32_t counter_map_t::cluster_of(std::uint32_t core_no, std::uint32_t cpuid, const row_t* row)
{
    // The size is read before the insertion, so new CPU ids are numbered 0, 1, 2 as they first
    // appear and a known one keeps its number. Cores with ids A, B, A get clusters 0, 1, 0.
    const auto [entry, added] =
        cluster_of_cpuid_.try_emplace(cpuid, static_cast<std::uint32_t>(cluster_of_cpuid_.size()));
    const std::uint32_t cluster = entry->second;
    cluster_of_core_[core_no] = cluster;
    // A model's display name replaces any entry, while the placeholder only fills an empty one.
    // CPU id 0xd03 without a model reads "Unknown (0x00d03)".
    if (row != nullptr) {
        cluster_names_[cluster_no_t{cluster}] = std::string(row->display_name);
    } else {
        cluster_names_.try_emplace(cluster_no_t{cluster}, string_printf("Unknown (0x%05x)", cpuid));
    }
    return cluster;
}

void counter_map_t::add_known_event_series(std::uint32_t core_no, const codec::v1::core_description_t& core,
                                           std::size_t slot, std::uint32_t cpuid, const row_t& row,
                                           const event_t& event)
{
    const std::uint32_t cluster = cluster_of(core_no, cpuid, &row);
    auto& known = series_of_cpuid_[cpuid];
    // Sharing goes by the model's event code within one CPU id, so a second core of the same kind
    // reuses the series that the first one added.
    const std::uint64_t code = event.event_code;
    std::uint32_t id = 0;
    if (const auto found = known.find(code); found != known.end()) {
        id = found->second;
    } else {
        id = add_series(known_event_attributes(event, cluster));
        known.emplace(code, id);
    }
    if (!core.pmu_events.empty()) {
        // Filed under the number that the header lists, not the model's code, so that a cycle
        // counter listed as 0xFFFFFFFF is found by that number in pmu_series_id_for_event.
        pmu_series_by_event_[core_no][core.pmu_events[slot]] = id;
        set_slot_series(core_no, core, slot, id);
    } else {
        pmu_series_by_event_[core_no][code] = id;
    }
}

void counter_map_t::add_unrecognized_event_series(std::uint32_t core_no, const codec::v1::core_description_t& core,
                                                  std::size_t slot, std::uint32_t cpuid, const row_t* row)
{
    const std::uint32_t cluster = cluster_of(core_no, cpuid, row);
    const std::uint32_t e = core.pmu_events[slot];
    auto& known = series_of_cpuid_[cpuid];
    std::uint32_t id = 0;
    if (const auto found = known.find(e); found != known.end()) {
        id = found->second;
    } else {
        // Just the code and the cluster are kept and nothing goes into held_; find_series makes
        // the attributes from these two. The id is read before the push, so it equals the new
        // entry's index.
        id = static_cast<std::uint32_t>(series_.size());
        series_.push_back({.code = e, .cluster = cluster});
        known.emplace(e, id);
    }
    pmu_series_by_event_[core_no][e] = id;
    set_slot_series(core_no, core, slot, id);
}

void counter_map_t::set_slot_series(std::uint32_t core_no, const codec::v1::core_description_t& core,
                                    std::size_t slot, std::uint32_t id)
{
    std::vector<std::uint32_t>& slots = pmu_series_by_slot_[core_no];
    // The table is sized once, on the core's first slot, to its full event count. Slots not yet
    // assigned hold no_series, which pmu_series_id refuses.
    if (slots.empty()) {
        slots.resize(core.pmu_events.size(), no_series);
    }
    slots[slot] = id;
}

std::uint32_t counter_map_t::add_series(capture_counter_attributes_t attributes)
{
    // The id is both the index into series_ and the counter key, so entries must never be removed
    // or reordered. The held index likewise is the size of held_ before its push.
    const auto id = static_cast<std::uint32_t>(series_.size());
    attributes.common.basic_properties.core_count =
        attributes.common.mode == counter_mode_t::per_core ? core_count_ : 1;
    attributes.key = counter_key_t{id};
    series_.push_back({.held = static_cast<std::uint32_t>(held_.size())});
    held_.push_back(std::move(attributes));
    return id;
}

std::uint32_t counter_map_t::custom_series_id(std::uint32_t index) const
{
    if (index >= custom_series_.size()) {
        VANTOR_FAIL("Invalid custom series id");
    }
    return custom_series_[index];
}

std::uint32_t counter_map_t::pmu_series_id(std::uint32_t core_no, std::uint64_t slot) const
{
    const auto core = pmu_series_by_slot_.find(core_no);
    // Fails for a core without a slot table, a slot past its end and a slot that was never
    // assigned. The return below relies on VANTOR_FAIL not coming back.
    if (core == pmu_series_by_slot_.end() || slot >= core->second.size() || core->second[slot] == no_series) {
        VANTOR_FAIL("Invalid pmu series id");
    }
    return core->second[slot];
}

std::uint32_t counter_map_t::pmu_series_id_for_event(std::uint32_t core_no, std::uint32_t event) const
{
    const std::uint32_t* id = find_in(pmu_series_by_event_, core_no, event);
    if (id == nullptr) {
        std::ostringstream text;
        text << "Invalid pmu series type: " << std::hex << event << " / " << std::dec << core_no;
        VANTOR_FAIL(text.str());
    }
    return *id;
}

std::optional<capture_counter_attributes_t> counter_map_t::find_series(std::uint32_t id) const
{
    // An unknown id is no error here, unlike in the lookups above: the event consumer takes the
    // empty result and drops the values of that series.
    if (id >= series_.size()) {
        return std::nullopt;
    }
    const series_entry_t& entry = series_[id];
    if (entry.held != series_entry_t::not_held) {
        return held_[entry.held];
    }
    capture_counter_attributes_t attributes = unrecognized_event_attributes(entry.code, entry.cluster);
    // Stored series got their core count and key in add_series; a series built here needs the same
    // two. It is always per core, so the full count applies.
    attributes.common.basic_properties.core_count = core_count_;
    attributes.key = counter_key_t{id};
    return attributes;
}

std::uint32_t counter_map_t::max_core_no() const noexcept
{
    // The map is ordered by core number, so its last key is the highest. The result is 0 both for
    // no cores and for core 0 alone.
    return cluster_of_core_.empty() ? 0 : cluster_of_core_.rbegin()->first;
}

::vantor::analysis::db::device_cpus_t counter_map_t::make_device_cores(vm_uid_t vm_uid) const
{
    // By cluster, numbered here from 0.
    std::unordered_map<std::uint32_t, std::uint32_t> cpuid_of_cluster;
    // Inverts the numbering made by cluster_of. Each cluster number was given to just one CPU id,
    // so no insertion can meet an existing entry.
    for (const auto& [cpuid, cluster] : cluster_of_cpuid_) {
        const auto [entry, inserted] = cpuid_of_cluster.emplace(cluster, cpuid);
        VANTOR_ASSERT(inserted);
    }
    ::vantor::analysis::db::device_cpus_t cpus;
    auto& cores = cpus[vm_uid];
    for (const auto& [core_no, cluster] : cluster_of_core_) {
        const auto name = cluster_names_.find(cluster_no_t{cluster});
        const auto cpuid = cpuid_of_cluster.find(cluster);
        // cluster_of fills all three tables together, so a miss would mean that they no longer
        // agree.
        if (name == cluster_names_.end() || cpuid == cpuid_of_cluster.end()) {
            throw std::out_of_range("invalid unordered_map<K, T> key");
        }
        ::vantor::analysis::db::device_cpu_t cpu;
        cpu.cluster = cluster_no_t{cluster};
        cpu.record.name = name->second;
        cpu.record.cpuid = cpuid->second;
        cpu.record.relativecoreid = ::vantor::analysis::db::no_relative_core_id;
        const auto [entry, inserted] = cores.emplace(core_no, std::move(cpu));
        VANTOR_ASSERT(inserted);
    }
    return cpus;
}

} // namespace vantor::hoskel::capture::v1
