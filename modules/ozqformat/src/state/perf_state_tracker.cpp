/*
 * Keeps the perf event attributes of a capture by key and finds the key that a record's id belongs
 * to. The first attribute settles how ids are placed in samples, and each later one must agree,
 * since a record's id has to be read before its attribute is known. Metric events are kept beside
 * them, with the metrics that share each event. Contradictory input ends in a codec exception.
 */
#include "ozqformat/state/perf_state_tracker.hpp"

#include "core/codec_error.hpp"
#include "data-source/perf/perf_abi.hpp"

namespace vantor::ozqformat::state {

using namespace ds::perf;

namespace {

[[noreturn]] void fail_attribute(const char* text)
{
    throw codec_exception_t(codec_error_t::invalid_perf_event_attr, text);
}

// The flags that ask for side-band records, whose time and id only a
// sample_id trailer can carry.
bool asks_for_side_band(const perf_event_attr_t& attr)
{
    for (const unsigned flag : {perf_attr_flag::mmap, perf_attr_flag::comm, perf_attr_flag::task,
                                perf_attr_flag::mmap_data, perf_attr_flag::mmap2, perf_attr_flag::context_switch}) {
        if (has_perf_attr_flag(attr.flag_bits, flag)) {
            return true;
        }
    }
    // A watermark for aux data counts as such a request too, though it is a field and not a flag.
    return attr.aux_watermark != 0;
}

} // namespace

// An explicit mapping wins, even for id 0. Otherwise id 0 falls back to the default key, which may
// itself be empty, and other unknown ids give nothing.
std::optional<std::uint32_t> perf_state_tracker_t::attr_index_for_id(std::uint64_t id) const
{
    const auto found = key_for_id.find(id);
    if (found != key_for_id.end()) {
        return found->second;
    }
    return id == 0 ? default_key : std::nullopt;
}

const perf_event_attr_t* perf_state_tracker_t::find_attribute(std::uint32_t key) const
{
    const auto found = attributes.find(key);
    return found == attributes.end() ? nullptr : &found->second;
}

// Registers an attribute under its key, or throws if it cannot be decoded alongside those already
// stored. Repeating a key with an equal attribute changes nothing.
void check_perf_attr_key(perf_state_tracker_t& tracker, std::uint32_t key, const perf_event_attr_t& attr)
{
    if (!has_perf_attr_flag(attr.flag_bits, perf_attr_flag::sample_id_all) && asks_for_side_band(attr)) {
        fail_attribute("no sample_id_all");
    }
    // Taken before the insertion, which would otherwise make the first attribute look like a later
    // one.
    const std::size_t stored_before = tracker.attributes.size();
    const auto [entry, inserted] = tracker.attributes.try_emplace(key, attr);
    if (!inserted) {
        if (!(entry->second == attr)) {
            fail_attribute("key reused for different attribs");
        }
        return;
    }
    const std::uint64_t placement = attr.sample_type & perf_sample_id_placement_bits;
    if (stored_before > 0) {
        // Two ways to agree: both use the identifier bit, which puts the id at a fixed place
        // whatever else is sampled, or both carry the plain id with identical placement bits. If
        // the first attribute had neither, a second key is therefore refused.
        const bool both_identifier =
            (attr.sample_type & perf_sample_identifier) != 0 && tracker.id_bits == perf_sample_identifier;
        const bool same_id_place = placement == tracker.id_bits && (attr.sample_type & perf_sample_id) != 0 &&
                                   (tracker.id_bits & perf_sample_id) != 0;
        if (!both_identifier && !same_id_place) {
            fail_attribute("invalid sample_type combination for id bits");
        }
        tracker.default_key.reset();
    } else if ((attr.sample_type & perf_sample_identifier) != 0) {
        tracker.id_bits = perf_sample_identifier;
    } else {
        if ((attr.sample_type & perf_sample_id) == 0) {
            // Samples of this attribute carry no id, so it becomes the answer for id 0. That is
            // unambiguous because no second key can join it.
            tracker.default_key = key;
        }
        tracker.id_bits = placement;
    }
    if (has_perf_attr_flag(attr.flag_bits, perf_attr_flag::context_switch)) {
        tracker.has_context_switch = true;
    }
}

// Several metrics may share one event key: the first call sets the code and type, and later calls
// must repeat both and just add their metric key.
void add_metric_event_key(perf_state_tracker_t& tracker, std::uint32_t metric_key, std::uint64_t event_code,
                          std::uint32_t event_key, std::uint32_t type)
{
    const auto [entry, inserted] = tracker.metric_event_keys.try_emplace(event_key);
    metric_event_t& event = entry->second;
    if (inserted) {
        event.event_code = event_code;
        event.type = type;
    } else if (event.event_code != event_code || event.type != type) {
        fail_attribute("metric event key mismatched");
    }
    event.metric_keys.insert(metric_key);
}

std::optional<std::uint32_t> attr_index_for_id(const perf_state_tracker_t& tracker, std::uint64_t id)
{
    return tracker.attr_index_for_id(id);
}

const metric_event_t* find_metric_event(const perf_state_tracker_t& tracker, std::uint32_t event_key)
{
    const auto found = tracker.metric_event_keys.find(event_key);
    return found == tracker.metric_event_keys.end() ? nullptr : &found->second;
}

std::set<std::uint32_t> sampled_thread_keys(const perf_state_tracker_t& tracker)
{
    std::set<std::uint32_t> keys;
    for (const auto& [key, attr] : tracker.attributes) {
        // Attributes with inherit but not inherit_stat are left out even when they sample the
        // thread id; with both flags, or without inherit, the thread id bit decides.
        const bool inherits_without_stat = has_perf_attr_flag(attr.flag_bits, perf_attr_flag::inherit) &&
                                           !has_perf_attr_flag(attr.flag_bits, perf_attr_flag::inherit_stat);
        if ((attr.sample_type & perf_sample_tid) != 0 && !inherits_without_stat) {
            keys.insert(key);
        }
    }
    return keys;
}

} // namespace vantor::ozqformat::state
