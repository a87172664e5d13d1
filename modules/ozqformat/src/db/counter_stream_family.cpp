/*
 * Routes counter, activity and idle events to database streams and creates a counter's stream when
 * it is first needed. Two switches map a counter kind to the root directory of its values and of
 * its activity. For a series that does not exist yet, the class hands the shared stream set a
 * factory that consults the registry's definitions; a factory returning null means there is
 * nothing to write to. The factories also note the keys they accept in the registry, so looking up
 * a stream can change the registry as well.
 */
#include "ozqformat/db/counter_stream_family.hpp"

#include <tuple>

#include "analysis/db/write/stream_record.hpp"
#include "core/assertion_failure.hpp"
#include "core/types/input_hash.hpp"

namespace vantor::ozqformat::db {

using events::counter_key_kind_t;

// There is no default case, so a compiler can warn when a new kind is missing. A value outside the
// enumeration falls through to the throw.
db_root_type_key_t counter_values_root_key(counter_key_kind_t kind)
{
    switch (kind) {
    case counter_key_kind_t::userspace_annotation_counter:
        return db_root_type_key_t::userspace_annotation_counter_values;
    case counter_key_kind_t::atrace_counter:
        return db_root_type_key_t::atrace_counter_values;
    case counter_key_kind_t::static_counter:
        return db_root_type_key_t::counter_values;
    case counter_key_kind_t::metric:
        return db_root_type_key_t::metric_counter_values;
    case counter_key_kind_t::kernel_annotation_counter:
        return db_root_type_key_t::kernel_annotation_counter_values;
    }
    throw assertion_failure_t("unexpected counter_key_kind_t", VANTOR_CURRENT_LOCATION());
}

// An empty result means the kind has no activity directory, which holds for atrace counters and
// metrics. A value outside the enumeration also ends up empty here, where counter_values_root_key
// would throw.
std::optional<db_root_type_key_t> activity_root_key(counter_key_kind_t kind)
{
    switch (kind) {
    case counter_key_kind_t::userspace_annotation_counter:
        return db_root_type_key_t::userspace_annotation_activity;
    case counter_key_kind_t::static_counter:
        return db_root_type_key_t::activity;
    case counter_key_kind_t::kernel_annotation_counter:
        return db_root_type_key_t::kernel_annotation_activity;
    case counter_key_kind_t::atrace_counter:
    case counter_key_kind_t::metric:
        break;
    }
    return std::nullopt;
}

namespace {

using consumer_t = analysis::db::write::counter_event_stream_consumer_t;
using activity_stream_t = counter_stream_set_t::activity_stream_type;

// The two ways of widening differ only for negative keys: -1 is passed on as -1 for a static
// counter or metric, but as 4294967295 for the other kinds. Changing a kind's choice changes the
// directory its negative keys lead to.
std::uint64_t directory_key(counter_key_kind_t kind, std::int32_t key)
{
    const bool with_sign = kind == counter_key_kind_t::static_counter || kind == counter_key_kind_t::metric;
    return with_sign ? ::vantor::db::db_key_of(key) : ::vantor::db::db_key_of(static_cast<std::uint32_t>(key));
}

class db_counter_stream_family_t final : public counter_stream_family_t {
public:
    explicit db_counter_stream_family_t(db_writer_event_consumer_t& consumer)
        : counters_(&consumer.stream_sets().counters), idle_(&consumer.stream_sets().idle),
          registry_(&consumer.counter_key_registry())
    {}

    // The returned consumer is ignored. The call is made for its side effects: the consumer exists
    // and the key is registered even if no value ever arrives.
    void preregister_static_counter(counter_key_t key) override { static_consumer(static_cast<std::int32_t>(key)); }

    // Creates the stream if it is missing and the counter's definition allows one.
    // write_activity_switch and write_activity_stop use the stream without a null test, so a
    // caller must first have received a value here for the same kind and key.
    std::optional<std::uint64_t> find_activity_stream(counter_key_kind_t key_kind, std::int32_t key) override
    {
        const activity_stream_t* stream = activity_stream(key_kind, key);
        if (stream == nullptr) {
            return std::nullopt;
        }
        return stream->core_count();
    }

    void write_activity_switch(std::int64_t timestamp, const events::activity_switch_event_t& event, device_no_t device,
                               std::optional<unique_thread_id_t> thread) override
    {
        activity_stream(event.key_kind, event.key)
            ->write_activity_switch(timestamp, event.slot, device, thread, static_cast<std::uint32_t>(event.value));
    }

    void write_activity_stop(std::int64_t timestamp, const events::activity_stop_event_t& event,
                             std::optional<unique_thread_id_t> thread) override
    {
        activity_stream_t& stream = *activity_stream(event.key_kind, event.key);
        // An event that names no device counts for device 0, and one without a thread for
        // system_wide. The stream's highest device number is raised before the stop is written.
        const device_no_t device = event.device_no.value_or(0);
        stream.raise_max_device_no(device);
        stream.write_activity_stop(timestamp, stream.activity_index(event.slot), device,
                                   thread.value_or(unique_thread_id_t::system_wide));
    }

    void write_counter(std::int64_t timestamp, const events::counter_event_t& event,
                       std::optional<unique_thread_id_t> thread) override
    {
        // Null for a counter without a usable definition, whose value is then dropped silently.
        consumer_t* consumer = series_consumer(event.key_kind, event.key);
        if (consumer != nullptr) {
            // The thread is passed on only if event.task is set; otherwise the value is recorded
            // without one, even when the caller supplied it.
            consumer->on_counter_value(timestamp, event.device_no, event.task ? thread : std::nullopt, event.value);
        }
    }

    void write_idle(std::int64_t timestamp, const events::idle_event_t& event) override
    {
        // Each idle record takes the next sequence number, so two records with the same timestamp
        // still differ.
        analysis::db::write::write_stream_record(*idle_->stream, timestamp, idle_->sequence++,
                                                 std::tuple<std::uint32_t, bool>(event.core, event.online));
    }

    void finish(std::int64_t last_timestamp) override { counters_->finish(last_timestamp); }

private:
    // Returns null both when the registry has no static table and when the table lacks the key. A
    // description found here must not be a metric, since metrics have a kind and a lookup of their
    // own.
    const analysis::db::write::counter_consumer_description_t* static_definition(std::int32_t key) const
    {
        if (registry_->static_counters == nullptr) {
            return nullptr;
        }
        const auto* description = registry_->static_counters->find(static_cast<counter_key_t>(key));
        VANTOR_ASSERT_MSG(description == nullptr || !description->counter.common.metric,
                          "!series->get_counter().common.metric");
        return description;
    }

    // The kind is part of the lookup key, so a userspace and a kernel annotation counter with the
    // same number have separate definitions. The result points into the registry's map and is not
    // owned by the caller.
    const capture_counter_attributes_t* dynamic_definition(counter_key_kind_t kind, std::int32_t key) const
    {
        const auto& definitions = registry_->dynamic_counter_definitions;
        const auto found = definitions.find(counter_series_key_t{key, kind});
        return found == definitions.end() ? nullptr : &found->second;
    }

    // Meant for the two annotation kinds. Any other kind would land in the kernel set, so both
    // callers deal with the others before they get here.
    input_set_t<std::int32_t>& annotation_keys(counter_key_kind_t kind) const
    {
        return kind == counter_key_kind_t::userspace_annotation_counter ? registry_->userspace_annotation_keys
                                                                        : registry_->kernel_annotation_keys;
    }

    consumer_t* static_consumer(std::int32_t key)
    {
        const auto ckey = static_cast<counter_key_t>(key);
        if (const auto found = counters_->consumers().find(ckey); found != counters_->consumers().end()) {
            return found->second.get();
        }
        const auto* description = static_definition(key);
        // An undescribed static counter still gets a consumer, made from a null description, but
        // its key is not noted in the registry.
        if (description != nullptr) {
            registry_->static_keys.insert(key);
        }
        return counters_->get_or_create(ckey, description);
    }

    consumer_t* series_consumer(counter_key_kind_t kind, std::int32_t key)
    {
        if (kind == counter_key_kind_t::static_counter) {
            return static_consumer(key);
        }
        const db_root_type_key_t root = counter_values_root_key(kind);
        const std::uint64_t directory = directory_key(kind, key);
        // The factory captures by reference and must not be kept beyond this call. Where it can
        // return null, it tests before inserting the key, so rejected keys leave no trace in the
        // registry.
        return counters_->get_or_create_series(
            root, static_cast<counter_key_t>(key), [&]() -> std::unique_ptr<consumer_t> {
                switch (kind) {
                case counter_key_kind_t::atrace_counter:
                    // Atrace counters have no definition to look up, so any key is accepted and
                    // the class is fixed to activity.
                    registry_->atrace_keys.insert(key);
                    return counters_->make_thread_series(root, directory, counter_class_t::activity);
                case counter_key_kind_t::metric:
                    // A metric is accepted only if the perf state is present and knows its event.
                    // The key is read as an unsigned event id here, although its directory is
                    // formed with the sign.
                    if (registry_->perf_state == nullptr ||
                        state::find_metric_event(*registry_->perf_state, static_cast<std::uint32_t>(key)) == nullptr) {
                        return nullptr;
                    }
                    registry_->metric_keys.insert(key);
                    return counters_->make_thread_delta_series(root, directory);
                // Reached by the annotation kinds alone, since static counters have returned
                // above. Their class comes from the definition.
                default: {
                    const capture_counter_attributes_t* definition = dynamic_definition(kind, key);
                    if (definition == nullptr) {
                        return nullptr;
                    }
                    annotation_keys(kind).insert(key);
                    return counters_->make_thread_series(root, directory,
                                                         definition->common.basic_properties.counter_class);
                }
                }
            });
    }

    activity_stream_t* activity_stream(counter_key_kind_t kind, std::int32_t key)
    {
        const std::optional<db_root_type_key_t> root = activity_root_key(kind);
        // Atrace counters and metrics stop here, so the factory below sees only static and
        // annotation counters.
        if (!root) {
            return nullptr;
        }
        const std::uint64_t directory = directory_key(kind, key);
        return counters_->get_or_create_activity_series(
            *root, static_cast<counter_key_t>(key), [&]() -> std::unique_ptr<activity_stream_t> {
                const capture_counter_attributes_t* definition = nullptr;
                if (kind == counter_key_kind_t::static_counter) {
                    const auto* description = static_definition(key);
                    if (description != nullptr) {
                        registry_->static_keys.insert(key);
                        // Points into the static table's description, just as the other branch
                        // points into the dynamic map, so the checks below serve both sources.
                        definition = &description->counter;
                    }
                } else {
                    definition = dynamic_definition(kind, key);
                    if (definition != nullptr) {
                        annotation_keys(kind).insert(key);
                    }
                }
                if (definition == nullptr) {
                    return nullptr;
                }
                const auto& properties = definition->common.basic_properties;
                // Tested after the key has been noted, so a defined counter of another class is in
                // the registry even though it gets no activity stream.
                if (properties.counter_class != counter_class_t::activity) {
                    return nullptr;
                }
                // The stream is sized from the definition, by its number of activities and its
                // core count, not from the events that arrive.
                return counters_->make_activity_stream(*root, directory, properties.activities.size(),
                                                       properties.core_count);
            });
    }

    // All three pointers are borrowed from the consumer, which has to outlive the family.
    counter_stream_set_t* counters_;
    vm_stream_set_t* idle_;
    counter_key_registry_t* registry_;
};

} // namespace

std::unique_ptr<counter_stream_family_t> make_counter_stream_family(db_writer_event_consumer_t& consumer)
{
    return std::make_unique<db_counter_stream_family_t>(consumer);
}

} // namespace vantor::ozqformat::db
