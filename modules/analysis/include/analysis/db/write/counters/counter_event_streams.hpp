#pragma once

// The counter streams of one VM of a capture database: one consumer per
// counter, chosen from the counter's definition on first use, the two
// scheduler monitors that attribute CPU counters to threads, and the
// listener lists through which the owner passes scheduling events on.
//
// Placement: the static counters' value streams under root key 8 and their
// activity streams under root key 1; below it a directory keyed by the
// counter key (its signed 32-bit value widened to 64 bits), in it the stream
// keyed by the VM. Series of other kinds (annotation, atrace and metric
// counters) keep their own maps under their own root keys; their owner
// chooses their consumers and directory keys.
//
// One thread makes every call; nothing is locked.

#include "analysis/db/write/counters/activity_counter_event_stream_consumer.hpp"
#include "analysis/db/write/counters/activity_event_stream.hpp"
#include "analysis/db/write/counters/basic_core_thread_counter_event_stream_consumer.hpp"
#include "analysis/db/write/counters/basic_thread_counter_event_stream_consumer.hpp"
#include "analysis/db/write/counters/counter_consumer_description.hpp"
#include "analysis/db/write/counters/counter_split_budget.hpp"
#include "analysis/db/write/counters/cpu_attributable_counter_scheduler_monitor.hpp"
#include "analysis/db/write/counters/cpu_attributable_delta_counter_event_stream_consumer.hpp"
#include "analysis/db/write/counters/cpu_attributable_incident_counter_event_stream_consumer.hpp"
#include "analysis/db/write/counters/cpu_thread_delta_counter_scheduler_monitor.hpp"
#include "analysis/db/write/counters/event_stream_consumer.hpp"
#include "analysis/db/write/counters/thread_exit_watchers.hpp"

#include "core/types/input_hash.hpp"
#include "core/types/input_owner_map.hpp"
#include "core/types/sorted_entries.hpp"
#include "db/db_format.hpp"

#include "core/assertion_failure.hpp"
#include "core/types/ids.hpp"
#include "core/types/ids.hpp"
#include "core/xml/counter_attributes.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vantor::analysis::db::write {

using ::vantor::db::db_root_type_key_t;

// Opens the stream of a counter under one root key: root key / counter key /
// VM key, creating the directories on first use.
template <class root_t, db_root_type_key_t root_key>
class counter_key_directory_allocator_t {
public:
    using stream_type = typename root_t::stream_writer_type;

    explicit counter_key_directory_allocator_t(root_t& root) noexcept : root_(&root) {}

    std::unique_ptr<stream_type> open_counter_stream(counter_key_t key, vm_uid_t vm) const
    {
        const auto top = root_->get_or_add_directory(root_key);
        const auto counter = root_->get_or_add_directory(top, ::vantor::db::db_key_of(static_cast<std::int32_t>(key)));
        return root_->create_stream(counter, ::vantor::db::db_key_of(vm));
    }

private:
    root_t* root_;
};

template <class root_t>
using db_activity_directory_allocator_t = counter_key_directory_allocator_t<root_t, db_root_type_key_t::activity>;
template <class root_t>
using db_counter_directory_allocator_t = counter_key_directory_allocator_t<root_t, db_root_type_key_t::counter_values>;

using counter_definitions_t = input_map_t<counter_key_t, capture_counter_attributes_t>;

template <class root_t>
class db_counter_event_streams_t;

// Chooses and builds the consumer of a counter from its definition.
struct db_counter_event_stream_consumer_factory_t {
    // The counter's consumer, created on the key's first call; null when the
    // counter has no definition, which stays so. A definition that cannot
    // be used (an ftrace expression that does not compile, an unknown device
    // kind) throws, and throws again on every later call for the key rather
    // than leave the counter silently without values.
    template <class root_t>
    static counter_event_stream_consumer_t* get_or_create(db_counter_event_streams_t<root_t>& streams,
                                                          counter_key_t key, const counter_definitions_t& definitions);
    // With the definition already compiled; null: the counter has none.
    template <class root_t>
    static counter_event_stream_consumer_t* get_or_create(db_counter_event_streams_t<root_t>& streams,
                                                          counter_key_t key,
                                                          const counter_consumer_description_t* description);
};

template <class root_t>
class db_counter_event_streams_t {
public:
    using stream_type = typename root_t::stream_writer_type;
    using activity_stream_type = activity_event_stream_t<stream_type>;
    using thread_delta_monitor_type = cpu_thread_delta_counter_scheduler_monitor_t<stream_type>;
    using attributable_monitor_type = cpu_attributable_counter_scheduler_monitor_t;

    // Freed in ascending key: a consumer or activity stream completes its
    // stream as it goes, and data.db and index.db follow that order.
    using consumer_map_type = input_owner_map_t<counter_key_t, std::unique_ptr<counter_event_stream_consumer_t>>;
    using activity_map_type = input_owner_map_t<counter_key_t, std::unique_ptr<activity_stream_type>>;

    // idle_mode: see counter_scheduler_monitor_t. split_budget: the run's
    // budget of the stretches the CPU counter consumers keep, made from the
    // capture's size and the run's warning path. per_thread_counter_keys:
    // CPU counters that the owner knows to be counted per thread.
    db_counter_event_streams_t(root_t& root, vm_uid_t vm, bool idle_mode, counter_split_budget_t split_budget,
                               input_set_t<counter_key_t> per_thread_counter_keys = {})
        : root_(&root), split_budget_(std::move(split_budget)), thread_delta_monitor_(idle_mode, &split_budget_),
          attributable_monitor_(idle_mode, &split_budget_), scheduler_listeners_{&thread_delta_monitor_, &attributable_monitor_},
          idle_listeners_{&thread_delta_monitor_, &attributable_monitor_}, vm_(vm), activity_allocator_(root),
          counter_allocator_(root), per_thread_counter_keys_(std::move(per_thread_counter_keys))
    {}

    db_counter_event_streams_t(const db_counter_event_streams_t&) = delete;
    db_counter_event_streams_t& operator=(const db_counter_event_streams_t&) = delete;

    counter_event_stream_consumer_t* get_or_create(counter_key_t key, const counter_definitions_t& definitions)
    {
        return db_counter_event_stream_consumer_factory_t::get_or_create(*this, key, definitions);
    }

    // The same with the definition already looked up (null: none).
    counter_event_stream_consumer_t* get_or_create(counter_key_t key, const counter_consumer_description_t* description)
    {
        return db_counter_event_stream_consumer_factory_t::get_or_create(*this, key, description);
    }

    // A series of another kind, by the root key of its value streams: its
    // consumer, made by create on the key's first call. create may return
    // null, a series without definition, which stays so.
    template <class create_t>
    counter_event_stream_consumer_t* get_or_create_series(db_root_type_key_t root_key, counter_key_t key,
                                                          create_t&& create)
    {
        return get_or_create_entry(series_consumers_[root_key], key, create);
    }

    // The activity stream of a series by the root key of its activity
    // streams (1 for the static counters), made by create on the key's
    // first call; null stays null.
    template <class create_t>
    activity_stream_type* get_or_create_activity_series(db_root_type_key_t root_key, counter_key_t key,
                                                        create_t&& create)
    {
        auto& streams = root_key == db_root_type_key_t::activity ? activity_streams_ : series_activity_[root_key];
        return get_or_create_entry(streams, key, create);
    }

    // The consumers create functions build for series of other kinds. A
    // per-process thread counter, told of thread exits:
    std::unique_ptr<counter_event_stream_consumer_t>
    make_thread_series(db_root_type_key_t root_key, std::uint64_t directory_key, counter_class_t counter_class)
    {
        auto consumer = std::make_unique<basic_thread_counter_event_stream_consumer_t<stream_type>>(
            open_series_stream(root_key, directory_key), true, counter_class, exit_watchers_);
        return consumer;
    }

    // A per-CPU delta counter split between the threads the scheduler
    // monitor saw running:
    std::unique_ptr<counter_event_stream_consumer_t> make_thread_delta_series(db_root_type_key_t root_key,
                                                                              std::uint64_t directory_key)
    {
        auto consumer = std::make_unique<cpu_thread_delta_counter_event_stream_consumer_t<stream_type>>(
            open_series_stream(root_key, directory_key), split_budget_);
        replay_threads_to_scheduler_monitor(thread_delta_monitor_, consumer.get());
        return consumer;
    }

    std::unique_ptr<activity_stream_type> make_activity_stream(db_root_type_key_t root_key, std::uint64_t directory_key,
                                                               std::uint64_t activity_count, std::uint64_t core_count)
    {
        return std::make_unique<activity_stream_type>(open_series_stream(root_key, directory_key), activity_count,
                                                      core_count);
    }

    // The activity stream of a counter key, opened on first use.
    activity_stream_type& get_or_add_activity_stream(counter_key_t key, std::uint64_t activity_count,
                                                     std::uint64_t core_count)
    {
        if (const auto found = activity_streams_.find(key); found != activity_streams_.end()) {
            VANTOR_ASSERT_MSG(found->second != nullptr, "activity_stream != nullptr");
            return *found->second;
        }
        auto stream = std::make_unique<activity_stream_type>(activity_allocator_.open_counter_stream(key, vm_),
                                                             activity_count, core_count);
        const auto [entry, inserted] = activity_streams_.emplace(key, std::move(stream));
        VANTOR_ASSERT(inserted);
        return *entry->second;
    }

    // The owner's scheduling events, passed on in listener order.
    void on_context_switch(std::int64_t timestamp, device_no_t core, unique_thread_id_t thread, std::uint32_t state)
    {
        for (auto* listener : scheduler_listeners_) {
            listener->on_context_switch(timestamp, core, thread, state);
        }
    }

    void on_thread_exit(std::int64_t timestamp, unique_thread_id_t thread)
    {
        for (auto* listener : scheduler_listeners_) {
            listener->on_thread_exit(timestamp, thread);
        }
        exit_watchers_.on_thread_exit(timestamp, thread);
    }

    void on_idle(std::int64_t timestamp, device_no_t core, bool leaves_idle)
    {
        for (auto* listener : idle_listeners_) {
            listener->on_idle(timestamp, core, leaves_idle);
        }
    }

    // After the last event: every consumer writes what it still holds, by
    // series kind: userspace annotation, atrace, static, metric, then kernel
    // annotation counters.
    void finish(std::int64_t timestamp)
    {
        // In ascending key: what they write lands in data.db in this order.
        const auto finish_all = [timestamp](consumer_map_type& consumers) {
            for (const auto* entry : sorted_entries(consumers)) {
                if (entry->second) {
                    entry->second->finish(timestamp);
                }
            }
        };
        finish_all(series_consumers_[db_root_type_key_t::userspace_annotation_counter_values]);
        finish_all(series_consumers_[db_root_type_key_t::atrace_counter_values]);
        finish_all(consumers_);
        finish_all(series_consumers_[db_root_type_key_t::metric_counter_values]);
        finish_all(series_consumers_[db_root_type_key_t::kernel_annotation_counter_values]);
    }

    // The static counters' consumers and activity streams.
    const consumer_map_type& consumers() const noexcept { return consumers_; }
    const activity_map_type& activity_streams() const noexcept { return activity_streams_; }
    // A series of another kind by the root key of its value or activity
    // streams; null when none was asked for.
    counter_event_stream_consumer_t* find_series(db_root_type_key_t root_key, counter_key_t key) const
    {
        return find_entry(series_consumers_, root_key, key);
    }
    activity_stream_type* find_activity_series(db_root_type_key_t root_key, counter_key_t key) const
    {
        if (root_key == db_root_type_key_t::activity) {
            const auto found = activity_streams_.find(key);
            return found == activity_streams_.end() ? nullptr : found->second.get();
        }
        return find_entry(series_activity_, root_key, key);
    }
    thread_delta_monitor_type& thread_delta_monitor() noexcept { return thread_delta_monitor_; }
    attributable_monitor_type& attributable_monitor() noexcept { return attributable_monitor_; }
    const std::vector<scheduler_trace_event_stream_consumer_t*>& scheduler_listeners() const noexcept
    {
        return scheduler_listeners_;
    }
    // The consumers told of the exits of the threads they keep state of.
    const thread_exit_watchers_t& exit_watchers() const noexcept { return exit_watchers_; }
    const std::vector<idle_event_stream_consumer_t*>& idle_listeners() const noexcept { return idle_listeners_; }
    vm_uid_t vm() const noexcept { return vm_; }
    const counter_split_budget_t& split_budget() const noexcept { return split_budget_; }
    // The owner may add keys until their counters' first use.
    input_set_t<counter_key_t>& per_thread_counter_keys() noexcept { return per_thread_counter_keys_; }

private:
    friend struct db_counter_event_stream_consumer_factory_t;

    template <class map_t, class create_t>
    static typename map_t::mapped_type::element_type* get_or_create_entry(map_t& map, counter_key_t key,
                                                                          create_t& create)
    {
        const auto [entry, inserted] = map.try_emplace(key);
        if (inserted) {
            try {
                entry->second = create();
            } catch (...) {
                map.erase(entry);
                throw;
            }
        }
        return entry->second.get();
    }

    template <class map_t>
    static typename map_t::mapped_type::mapped_type::element_type*
    find_entry(const map_t& maps, db_root_type_key_t root_key, counter_key_t key)
    {
        const auto map = maps.find(root_key);
        if (map == maps.end()) {
            return nullptr;
        }
        const auto found = map->second.find(key);
        return found == map->second.end() ? nullptr : found->second.get();
    }

    std::unique_ptr<stream_type> open_series_stream(db_root_type_key_t root_key, std::uint64_t directory_key)
    {
        const auto top = root_->get_or_add_directory(root_key);
        return root_->create_stream(root_->get_or_add_directory(top, directory_key), ::vantor::db::db_key_of(vm_));
    }

    root_t* root_;
    // Declared before the consumers, which point to it.
    counter_split_budget_t split_budget_;
    thread_exit_watchers_t exit_watchers_;
    // Destroyed in reverse: the monitors before the consumers, the consumers
    // before the activity streams they point to.
    activity_map_type activity_streams_;
    std::map<db_root_type_key_t, activity_map_type> series_activity_;
    consumer_map_type consumers_;
    std::map<db_root_type_key_t, consumer_map_type> series_consumers_;
    thread_delta_monitor_type thread_delta_monitor_;
    attributable_monitor_type attributable_monitor_;
    std::vector<scheduler_trace_event_stream_consumer_t*> scheduler_listeners_;
    std::vector<idle_event_stream_consumer_t*> idle_listeners_;
    vm_uid_t vm_;
    db_activity_directory_allocator_t<root_t> activity_allocator_;
    db_counter_directory_allocator_t<root_t> counter_allocator_;
    input_set_t<counter_key_t> per_thread_counter_keys_;
};

namespace detail {

enum class counter_consumer_kind_t {
    activity,
    cpu_thread_delta,
    basic_core_thread,
    cpu_attributable_delta,
    cpu_attributable_incident,
    basic_thread,
};

// Which consumer a counter gets and how it is built.
struct counter_consumer_choice_t {
    counter_consumer_kind_t kind;
    std::uint32_t core_count = 0;
    bool per_thread = false;
    bool delta = false;
};

inline counter_consumer_choice_t choose_counter_consumer(const capture_counter_attributes_t& counter,
                                                         const input_set_t<counter_key_t>& per_thread_keys)
{
    using kind_t = counter_consumer_kind_t;
    const auto& properties = counter.common.basic_properties;
    const auto counter_class = properties.counter_class;
    const bool delta = counter_class == counter_class_t::delta;
    const bool process = properties.is_process_counter == is_process_counter_t::yes;

    if (counter_class == counter_class_t::activity) {
        return {kind_t::activity};
    }
    switch (properties.device_type.basic_device_type) {
    case basic_device_type_t::cpu: {
        if (process) {
            return delta ? counter_consumer_choice_t{kind_t::cpu_thread_delta}
                         : counter_consumer_choice_t{kind_t::basic_core_thread, 0, true, false};
        }
        if (!counter.common.event_code &&
            (counter_class == counter_class_t::absolute || properties.is_process_counter == is_process_counter_t::no)) {
            return {kind_t::basic_core_thread, 0, false, delta};
        }
        if (per_thread_keys.contains(counter.key)) {
            return delta ? counter_consumer_choice_t{kind_t::cpu_thread_delta}
                         : counter_consumer_choice_t{kind_t::basic_core_thread, 0, true, false};
        }
        return {delta ? kind_t::cpu_attributable_delta : kind_t::cpu_attributable_incident};
    }
    case basic_device_type_t::display:
    case basic_device_type_t::system_wide:
        return {kind_t::basic_thread, 0, process, delta};
    case basic_device_type_t::gpu:
    case basic_device_type_t::video:
        return {kind_t::basic_core_thread, properties.core_count, process, delta};
    }
    throw assertion_failure_t("unexpected basic_device_type_t", VANTOR_CURRENT_LOCATION());
}

} // namespace detail

template <class root_t>
counter_event_stream_consumer_t*
db_counter_event_stream_consumer_factory_t::get_or_create(db_counter_event_streams_t<root_t>& streams,
                                                          counter_key_t key, const counter_definitions_t& definitions)
{
    if (const auto found = streams.consumers_.find(key); found != streams.consumers_.end()) {
        return found->second.get();
    }
    const auto definition = definitions.find(key);
    if (definition == definitions.end()) {
        streams.consumers_.try_emplace(key);
        return nullptr;
    }
    const counter_consumer_description_t description = copy_counter_consumer_description(definition->second);
    return get_or_create(streams, key, &description);
}

template <class root_t>
counter_event_stream_consumer_t* db_counter_event_stream_consumer_factory_t::get_or_create(
    db_counter_event_streams_t<root_t>& streams, counter_key_t key, const counter_consumer_description_t* description)
{
    using stream_t = typename root_t::stream_writer_type;
    using kind_t = detail::counter_consumer_kind_t;

    const auto [entry, inserted] = streams.consumers_.try_emplace(key);
    if (!inserted || description == nullptr) {
        return entry->second.get();
    }

    detail::counter_consumer_choice_t choice;
    try {
        choice = detail::choose_counter_consumer(description->counter, streams.per_thread_counter_keys_);
    } catch (...) {
        streams.consumers_.erase(key);
        throw;
    }

    const auto& counter = description->counter;
    const auto counter_key = counter.key;
    const auto open_counter_stream = [&] {
        return streams.counter_allocator_.open_counter_stream(counter_key, streams.vm_);
    };

    std::unique_ptr<counter_event_stream_consumer_t> consumer;
    switch (choice.kind) {
    case kind_t::activity: {
        auto& activity_stream = streams.get_or_add_activity_stream(
            counter_key, counter.common.basic_properties.activities.size(), counter.common.basic_properties.core_count);
        consumer = std::make_unique<activity_counter_event_stream_consumer_t<stream_t>>(activity_stream);
        break;
    }
    case kind_t::cpu_thread_delta: {
        auto created = std::make_unique<cpu_thread_delta_counter_event_stream_consumer_t<stream_t>>(
            open_counter_stream(), streams.split_budget_);
        replay_threads_to_scheduler_monitor(streams.thread_delta_monitor_, created.get());
        consumer = std::move(created);
        break;
    }
    case kind_t::basic_core_thread:
        consumer = std::make_unique<basic_core_thread_counter_event_stream_consumer_t<stream_t>>(
            open_counter_stream(), choice.core_count, choice.per_thread, choice.delta, streams.exit_watchers_);
        break;
    case kind_t::basic_thread:
        consumer = std::make_unique<basic_thread_counter_event_stream_consumer_t<stream_t>>(
            open_counter_stream(), choice.per_thread, counter.common.basic_properties.counter_class,
            streams.exit_watchers_);
        break;
    case kind_t::cpu_attributable_delta: {
        auto created = std::make_unique<cpu_attributable_delta_counter_event_stream_consumer_t<stream_t>>(
            open_counter_stream(), streams.attributable_monitor_, counter.common.event_code.has_value(),
            streams.split_budget_);
        replay_threads_to_scheduler_monitor<cpu_attributable_counter_event_stream_consumer_t>(
            streams.attributable_monitor_, created.get());
        consumer = std::move(created);
        break;
    }
    case kind_t::cpu_attributable_incident: {
        auto created = std::make_unique<cpu_attributable_incident_counter_event_stream_consumer_t<stream_t>>(
            open_counter_stream(), streams.attributable_monitor_);
        replay_threads_to_scheduler_monitor<cpu_attributable_counter_event_stream_consumer_t>(
            streams.attributable_monitor_, created.get());
        consumer = std::move(created);
        break;
    }
    }
    auto* result = consumer.get();
    streams.consumers_[key] = std::move(consumer);
    return result;
}

} // namespace vantor::analysis::db::write
